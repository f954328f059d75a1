package dravik;

import com.sun.jna.Pointer;
import dravik.jna.DeviceInfo;
import dravik.jna.MacaudioLibrary;
import java.nio.IntBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Optional;

/**
 * The sound library (libdravikmacaudio), from sound_init to sound_cleanup. Opening
 * enumerates the devices; {@link #captureDevices()} and {@link #playbackDevices()} list them
 * in the platform's order (the library's own index 0 is the platform's last device; this
 * class hides that). {@link #openCapture} / {@link #openPlayback} open, set up (mono PCM16)
 * and start a stream. Closing stops the streams and ends the library. The library keeps
 * one registry per process, so one Sound may be open at a time.
 */
public final class Sound extends NativeResource {
    private static final String KIND = "sound library";

    static final class SoundState extends State {
        final List<StreamState> streams = new ArrayList<>();

        SoundState() {
            super(new Object());
        }

        @Override
        void release() {
            for (StreamState s : new ArrayList<>(streams)) s.run();
            streams.clear();
            Native.macaudio().sound_cleanup();
            ProcessWide.release(KIND);
        }
    }

    /** A running stream; stopping it is its release. */
    static final class StreamState extends State {
        final boolean capture;
        private final SoundState sound;

        StreamState(SoundState sound, boolean capture) {
            super(sound.lock);
            this.sound = sound;
            this.capture = capture;
        }

        @Override
        void release() {
            if (capture) Native.macaudio().sound_exitRecord();
            else Native.macaudio().sound_exitPlayback();
            sound.streams.remove(this);
        }
    }

    final SoundState state;
    private List<Device> capture = List.of();
    private List<Device> playback = List.of();

    public Sound() {
        this(create());
    }

    private Sound(SoundState state) {
        super(state, KIND);
        this.state = state;
        refresh();
    }

    private static SoundState create() {
        MacaudioLibrary lib = Native.macaudio(); // loaded before the claim
        ProcessWide.claim(KIND, "the sound library is process-wide and another Sound is open; close it first");
        try {
            lib.sound_init();
        } catch (RuntimeException | Error e) {
            ProcessWide.release(KIND);
            throw e;
        }
        return new SoundState();
    }

    /** Enumerates the platform's devices again. */
    public void refresh() {
        synchronized (lock()) {
            check();
            MacaudioLibrary lib = Native.macaudio();
            int beforeIn = lib.sound_getRecordDeviceCount(), beforeOut = lib.sound_getPlaybackDeviceCount();
            lib.sound_enumerateDevices();
            capture = read(true, lib.sound_getRecordDeviceCount() - beforeIn);
            playback = read(false, lib.sound_getPlaybackDeviceCount() - beforeOut);
        }
    }

    private static String text(byte[] field) {
        int n = 0;
        while (n < field.length && field[n] != 0) n++;
        return new String(field, 0, n, StandardCharsets.UTF_8);
    }

    // The newest `count` records, at indices 0..count-1, run from the platform's last device to its first.
    private static List<Device> read(boolean isCapture, int count) {
        MacaudioLibrary lib = Native.macaudio();
        List<Device> out = new ArrayList<>();
        byte[] name = new byte[DeviceInfo.TEXT_FIELD_BYTES];
        byte[] uid = new byte[DeviceInfo.TEXT_FIELD_BYTES];
        for (int i = 0; i < count; i++) {
            name[0] = 0;
            uid[0] = 0;
            if (isCapture) lib.sound_getRecordDeviceName(name, uid, i);
            else lib.sound_getPlaybackDeviceName(name, uid, i);
            out.add(new Device(text(name), text(uid)));
        }
        Collections.reverse(out);
        return List.copyOf(out);
    }

    public List<Device> captureDevices() {
        synchronized (lock()) {
            check();
            return capture;
        }
    }

    public List<Device> playbackDevices() {
        synchronized (lock()) {
            check();
            return playback;
        }
    }

    /**
     * sound_getDeviceInfo for one platform device and direction (empty when the device has no
     * channels that way). The record is released here: uidRef through libdravikplatform's
     * plat_release, the record with free().
     */
    public Optional<DeviceRecord> deviceInfo(int deviceId, boolean isCapture) {
        synchronized (lock()) {
            check();
            Pointer p = Native.macaudio().sound_getDeviceInfo(deviceId, (byte) (isCapture ? 1 : 0));
            if (p == null) return Optional.empty();
            DeviceInfo info = null;
            try {
                info = new DeviceInfo(p);
                return Optional.of(new DeviceRecord(info.deviceId, text(info.name), text(info.uid)));
            } finally {
                Native.platform().plat_release(info != null ? info.uidRef : p.getPointer(DeviceInfo.fieldOffsetOfUidRef()));
                com.sun.jna.Native.free(Pointer.nativeValue(p));
            }
        }
    }

    /** The platform's device ids, in the platform's order. */
    public static List<Integer> platformDeviceIds() {
        int prop = ('d' << 24) | ('e' << 16) | ('v' << 8) | '#';
        IntBuffer size = IntBuffer.allocate(1);
        if (Native.platform().plat_hardware_get_property_info(prop, size, null) != 0) return List.of();
        int count = size.get(0) / 4;
        com.sun.jna.Memory ids = new com.sun.jna.Memory(Math.max(count, 1) * 4L);
        size.put(0, count * 4);
        if (Native.platform().plat_hardware_get_property(prop, size, ids) != 0) return List.of();
        List<Integer> out = new ArrayList<>();
        for (int i = 0; i < size.get(0) / 4; i++) out.add(ids.getInt(4L * i));
        return out;
    }

    /** Opens the capture device by UID, sets it up for mono PCM16 at sampleRate and starts recording. */
    public CaptureStream openCapture(String uid, int sampleRate) {
        return new CaptureStream(this, start(uid, sampleRate, true));
    }

    public CaptureStream openCapture(Device device, int sampleRate) {
        return openCapture(device.uid(), sampleRate);
    }

    /** Opens the playback device by UID, sets it up for mono PCM16 at sampleRate and starts playing. */
    public PlaybackStream openPlayback(String uid, int sampleRate) {
        return new PlaybackStream(this, start(uid, sampleRate, false));
    }

    public PlaybackStream openPlayback(Device device, int sampleRate) {
        return openPlayback(device.uid(), sampleRate);
    }

    private StreamState start(String uid, int sampleRate, boolean isCapture) {
        if (sampleRate <= 0) throw new IllegalArgumentException("sampleRate must be positive");
        String direction = isCapture ? "capture" : "playback";
        synchronized (lock()) {
            check();
            for (StreamState s : state.streams)
                if (s.capture == isCapture) throw new BusyException("a " + direction + " stream is open; close it first");
            List<Device> devices = isCapture ? capture : playback;
            if (devices.stream().noneMatch(d -> d.uid().equals(uid)))
                throw new SoundException("no " + direction + " device with UID '" + uid + "'");
            MacaudioLibrary lib = Native.macaudio();
            boolean ok;
            if (isCapture) {
                ok = lib.sound_initRecord(uid) != 0 && lib.sound_setupRecordDevice(sampleRate, 16, 1) != 0
                        && lib.sound_record() != 0;
                if (!ok) lib.sound_exitRecord();
            } else {
                ok = lib.sound_initPlayback(uid) != 0 && lib.sound_setupPlaybackDevice(sampleRate, 16, 1) != 0
                        && lib.sound_play() != 0;
                if (!ok) lib.sound_exitPlayback();
            }
            if (!ok) throw new SoundException("cannot start the " + direction + " stream on '" + uid + "' (see standard output)");
            StreamState s = new StreamState(state, isCapture);
            state.streams.add(s);
            return s;
        }
    }
}
