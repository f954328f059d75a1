package dravik;

import java.nio.ShortBuffer;

/**
 * The library's one echo canceller (speexdsp), for frames of {@code frameSize} samples and
 * an echo tail of {@code filterLength} samples. The C API keeps a single canceller per
 * process; this object owns it, and opening a second while it is open throws
 * {@link BusyException}.
 */
public final class EchoCanceller extends NativeResource {
    private static final String KIND = "echo canceller";
    private final int frameSize;

    public EchoCanceller(int frameSize, int filterLength) {
        super(create(frameSize, filterLength), KIND);
        this.frameSize = frameSize;
    }

    private static ProcessWide.Instance create(int frameSize, int filterLength) {
        if (frameSize <= 0 || filterLength <= 0) throw new IllegalArgumentException("sizes must be positive");
        dravik.jna.ClientLibrary lib = Native.client(); // loaded before the claim
        return ProcessWide.open(KIND,
                "libdravikclient has one echo canceller per process and another object owns it",
                () -> lib.init_echocancellation(filterLength, frameSize) == 1, lib::exit_echocancellation,
                "speexdsp made no echo canceller");
    }

    public int frameSize() {
        return frameSize;
    }

    /** The captured frame with the echo of the played frame removed. */
    public short[] cancel(short[] played, short[] captured) {
        if (played.length != frameSize || captured.length != frameSize)
            throw new IllegalArgumentException("frames must hold exactly " + frameSize + " samples");
        short[] out = new short[frameSize];
        synchronized (lock()) {
            check();
            Native.client().echo_cancel(ShortBuffer.wrap(played), ShortBuffer.wrap(captured), ShortBuffer.wrap(out));
        }
        return out;
    }
}
