package dravik;

import java.nio.IntBuffer;
import java.nio.ShortBuffer;

/** Converts mono PCM16 frames from one rate to another (dravikclient/resampler.h). */
public final class Resampler extends NativeResource {
    private final HandleState state;
    private final int inRate;
    private final int outRate;

    public Resampler(int inRate, int outRate) {
        this(create(inRate, outRate), inRate, outRate);
    }

    private Resampler(HandleState state, int inRate, int outRate) {
        super(state, "resampler");
        this.state = state;
        this.inRate = inRate;
        this.outRate = outRate;
    }

    private static HandleState create(int inRate, int outRate) {
        if (inRate <= 0 || outRate <= 0) throw new IllegalArgumentException("rates must be positive");
        long h = Native.client().resampler_create(inRate, 0, outRate, 0);
        if (h == 0) throw new IllegalArgumentException("no resampler from " + inRate + " to " + outRate + " Hz");
        return new HandleState(h, x -> Native.client().resampler_delete(x));
    }

    /**
     * inputCount * outRate / inRate, in exact integer arithmetic; IllegalArgumentException when
     * it exceeds the C int the library takes.
     */
    public int outputCount(int inputCount) {
        return CInt.narrow((long) inputCount * outRate / inRate, "output count for " + inputCount + " input samples");
    }

    /** One frame resampled into {@link #outputCount} samples. */
    public short[] process(short[] frame) {
        return process(frame, outputCount(frame.length));
    }

    /** One frame resampled into {@code count} samples. */
    public short[] process(short[] frame, int count) {
        if (count < 0) throw new IllegalArgumentException("count must be 0 or more");
        short[] out = new short[count];
        if (count == 0) return out;
        IntBuffer written = IntBuffer.allocate(1).put(0, count);
        synchronized (lock()) {
            check();
            Native.client().resampler_process(state.handle, ShortBuffer.wrap(frame), frame.length, ShortBuffer.wrap(out), written);
        }
        if (written.get(0) != count) throw new OutOfMemoryError("resampler_process wrote nothing");
        return out;
    }
}
