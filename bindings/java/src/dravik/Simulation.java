package dravik;

import dravik.jna.DravikSimFault;
import dravik.jna.PlatStreamFormat;
import dravik.jna.PlatformLibrary;
import java.nio.ShortBuffer;
import java.util.Arrays;
import java.util.Optional;

/**
 * Simulated sound devices (dravikplatform/simulation.h). Declaring a device makes the
 * platform serve simulated devices only; {@link #reset()} removes them. Declarations take
 * effect at the next enumeration ({@code new Sound()} or {@link Sound#refresh()}).
 */
public final class Simulation {
    private Simulation() {}

    public static final int CLOCK_MANUAL = 0;
    public static final int CLOCK_THREAD = 1;

    private static void check(String call, int status) {
        if (status != 0) {
            PlatformLibrary p = Native.platform();
            throw new PlatformException(call + " failed with status " + status + " (" + p.plat_status_error_string(status)
                    + ": " + p.plat_status_comment_string(status) + ")");
        }
    }

    public static void addDevice(String name, String uid, int deviceId, int inputs, int outputs) {
        check("dravik_sim_add_device", Native.platform().dravik_sim_add_device(name, uid, deviceId, inputs, outputs));
    }

    /** Removes every simulated device, fault, feed and recording; PlatformException while a stream runs. */
    public static void reset() {
        check("dravik_sim_reset", Native.platform().dravik_sim_reset());
    }

    public static void setClock(int clock, int multiple) {
        Native.platform().dravik_sim_set_clock(clock, multiple);
    }

    public static void step(int deviceId, boolean capture, int frames) {
        check("dravik_sim_step", Native.platform().dravik_sim_step(deviceId, (byte) (capture ? 1 : 0), frames));
    }

    public static void feedSilence(int deviceId) {
        check("dravik_sim_feed_silence", Native.platform().dravik_sim_feed_silence(deviceId));
    }

    public static void feedSignal(int deviceId, short[] samples, boolean loop) {
        check("dravik_sim_feed_signal",
                Native.platform().dravik_sim_feed_signal(deviceId, ShortBuffer.wrap(samples), samples.length, (byte) (loop ? 1 : 0)));
    }

    public static void feedLoopback(int deviceId, int source) {
        check("dravik_sim_feed_loopback", Native.platform().dravik_sim_feed_loopback(deviceId, source));
    }

    /** Takes up to max samples of what the playback device received. */
    public static short[] readPlayback(int deviceId, int max) {
        short[] out = new short[max];
        long n = Native.platform().dravik_sim_read_playback(deviceId, ShortBuffer.wrap(out), max);
        return Arrays.copyOf(out, CInt.narrow(n, "dravik_sim_read_playback's count"));
    }

    /** The sample rate of the running stream, or empty when none runs. */
    public static Optional<Double> streamRate(int deviceId, boolean capture) {
        PlatStreamFormat f = new PlatStreamFormat();
        int status = Native.platform().dravik_sim_stream_format(deviceId, (byte) (capture ? 1 : 0), f.getPointer());
        if (status != 0) return Optional.empty();
        f.read();
        return Optional.of(f.mSampleRate);
    }

    public static long framesCaptured(int deviceId) {
        return Native.platform().dravik_sim_frames_captured(deviceId);
    }

    public static long framesPlayed(int deviceId) {
        return Native.platform().dravik_sim_frames_played(deviceId);
    }

    public static void injectFault(String call, int status, int skip, int times) {
        DravikSimFault f = new DravikSimFault();
        f.call = call;
        f.status = status;
        f.skip = skip;
        f.times = times;
        f.write();
        check("dravik_sim_inject_fault", Native.platform().dravik_sim_inject_fault(f.getPointer()));
    }

    public static void clearFaults() {
        Native.platform().dravik_sim_clear_faults();
    }

}
