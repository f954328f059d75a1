package dravik;

import java.nio.ShortBuffer;

/** A running playback stream of a {@link Sound}; closing it stops playback. */
public final class PlaybackStream extends NativeResource {
    private final Sound sound;

    PlaybackStream(Sound sound, Sound.StreamState state) {
        super(state, "playback stream");
        this.sound = sound;
    }

    /** Samples waiting to play. */
    public int queued() {
        synchronized (lock()) {
            check();
            return Native.macaudio().sound_getPlayBufferlen();
        }
    }

    public void write(short[] samples) {
        write(ShortBuffer.wrap(samples));
    }

    /** Queues the buffer's remaining samples; what exceeds the FIFO's room is dropped. */
    public void write(ShortBuffer samples) {
        synchronized (lock()) {
            check();
            Native.macaudio().sound_outputData(samples, samples.remaining());
        }
    }

    public Sound sound() {
        return sound;
    }
}
