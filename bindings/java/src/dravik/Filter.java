package dravik;

import java.nio.FloatBuffer;

/** A biquad low- or high-pass filter (dravikclient/filter.h); the history is kept between calls. */
public final class Filter extends NativeResource {
    private final HandleState state;

    /** A filter that outputs silence until {@link #update}. */
    public Filter() {
        this(create());
    }

    private Filter(HandleState state) {
        super(state, "filter");
        this.state = state;
    }

    private static HandleState create() {
        long h = Native.client().filter_create();
        if (h == 0) throw new OutOfMemoryError("filter_create failed");
        return new HandleState(h, x -> Native.client().filter_delete(x));
    }

    public static Filter lowpass(float frequency, int sampleRate) {
        Filter f = new Filter();
        f.update(frequency, sampleRate, true, 0f);
        return f;
    }

    public static Filter highpass(float frequency, int sampleRate) {
        Filter f = new Filter();
        f.update(frequency, sampleRate, false, 0f);
        return f;
    }

    /** Designs the filter (bandwidth 1 - resonance octaves). */
    public void update(float frequency, int sampleRate, boolean lowpass, float resonance) {
        if (sampleRate <= 0) throw new IllegalArgumentException("sampleRate must be positive");
        synchronized (lock()) {
            check();
            Native.client().filter_update(state.handle, frequency, resonance, lowpass ? 1 : 0, sampleRate);
        }
    }

    /** Filters the samples into a new array. */
    public float[] process(float[] in) {
        float[] out = new float[in.length];
        process(in, out, 0f);
        return out;
    }

    /** out[i] = retain * out[i] + y[i] for in.length samples. */
    public void process(float[] in, float[] out, float retain) {
        if (out.length < in.length) throw new IllegalArgumentException("out is shorter than in");
        process(FloatBuffer.wrap(in), FloatBuffer.wrap(out), retain);
    }

    /** Buffer form (no copy for direct buffers): in.remaining() samples. */
    public void process(FloatBuffer in, FloatBuffer out, float retain) {
        if (out.remaining() < in.remaining()) throw new IllegalArgumentException("out has less room than in");
        synchronized (lock()) {
            check();
            Native.client().filter_process(state.handle, in, out, retain, in.remaining());
        }
    }
}
