package dravik;

import java.nio.ShortBuffer;

/**
 * The library's one noise suppressor (speexdsp's preprocessor), for frames of
 * {@code frameSize} samples at {@code sampleRate}. One per process, as {@link EchoCanceller}.
 */
public final class NoiseSuppressor extends NativeResource {
    private static final String KIND = "noise suppressor";
    private final int frameSize;

    public NoiseSuppressor(int frameSize, int sampleRate) {
        super(create(frameSize, sampleRate), KIND);
        this.frameSize = frameSize;
    }

    private static ProcessWide.Instance create(int frameSize, int sampleRate) {
        if (frameSize <= 0 || sampleRate <= 0) throw new IllegalArgumentException("arguments must be positive");
        dravik.jna.ClientLibrary lib = Native.client(); // loaded before the claim
        return ProcessWide.open(KIND,
                "libdravikclient has one noise suppressor per process and another object owns it",
                () -> lib.init_denoise(frameSize, sampleRate) == 0, lib::exit_denoise,
                "speexdsp made no noise suppressor");
    }

    /** A denoised copy of the frame. */
    public short[] process(short[] frame) {
        short[] copy = frame.clone();
        processInPlace(copy);
        return copy;
    }

    /** Denoises the frame in place. */
    public void processInPlace(short[] frame) {
        if (frame.length != frameSize) throw new IllegalArgumentException("frames must hold exactly " + frameSize + " samples");
        synchronized (lock()) {
            check();
            Native.client().denoise(ShortBuffer.wrap(frame));
        }
    }
}
