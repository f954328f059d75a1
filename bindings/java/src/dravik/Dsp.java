package dravik;

import java.nio.FloatBuffer;
import java.nio.ShortBuffer;

/** Stateless sample utilities of libdravikclient (dravikclient/dsp.h, filter.h, fft.h). */
public final class Dsp {
    private Dsp() {}

    /** dest[i] += src[i] with saturation, for src.length samples. */
    public static void mixInto(short[] dest, short[] src) {
        if (dest.length < src.length) throw new IllegalArgumentException("dest is shorter than src");
        Native.client().mix(ShortBuffer.wrap(dest), ShortBuffer.wrap(src), src.length);
    }

    public static float averageAmplitude(short[] samples) {
        return Native.client().get_average_amp(ShortBuffer.wrap(samples), samples.length);
    }

    public static float maximumAmplitude(short[] samples) {
        return Native.client().get_maximum_amp(ShortBuffer.wrap(samples), samples.length);
    }

    /** samples *= factor in place, clamped and truncated. */
    public static void adjustVolume(short[] samples, float factor) {
        Native.client().adjust_volume(ShortBuffer.wrap(samples), factor, samples.length);
    }

    /** PCM16 to float with 32767 as 1.0. */
    public static float[] toFloat(short[] samples) {
        float[] out = new float[samples.length];
        Native.client().filter_toFloat(ShortBuffer.wrap(samples), FloatBuffer.wrap(out), samples.length);
        return out;
    }

    /** float to PCM16 with 32767 as 1.0. */
    public static short[] toInt16(float[] samples) {
        short[] out = new short[samples.length];
        Native.client().filter_toInt(FloatBuffer.wrap(samples), ShortBuffer.wrap(out), samples.length);
        return out;
    }

    /** In-place FFT of points = data.length / 2 complex values (re, im pairs); a power of two. */
    public static void fft(float[] data, boolean inverse) {
        int points = data.length / 2;
        if (data.length % 2 != 0 || points < 2 || (points & (points - 1)) != 0)
            throw new IllegalArgumentException("data must hold a power of two (2 or more) of (re, im) pairs");
        Native.client().fft(FloatBuffer.wrap(data), points, inverse ? 1 : -1);
    }
}
