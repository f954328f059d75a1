package dravik;

import java.nio.ShortBuffer;

/** A running capture stream of a {@link Sound}; closing it stops recording. */
public final class CaptureStream extends NativeResource {
    private final Sound sound; // keeps the Sound reachable while the stream is

    CaptureStream(Sound sound, Sound.StreamState state) {
        super(state, "capture stream");
        this.sound = sound;
    }

    /** Captured samples waiting. */
    public int available() {
        synchronized (lock()) {
            check();
            return Native.macaudio().sound_getRecordBufferlen();
        }
    }

    /** The oldest count captured samples (zeros where too few were captured). */
    public short[] read(int count) {
        short[] out = new short[count];
        read(ShortBuffer.wrap(out));
        return out;
    }

    /** Fills the buffer's remaining room (no copy for a direct buffer). */
    public void read(ShortBuffer out) {
        synchronized (lock()) {
            check();
            Native.macaudio().sound_inputData(out, out.remaining());
        }
    }

    public Sound sound() {
        return sound;
    }
}
