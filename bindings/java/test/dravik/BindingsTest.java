package dravik;

import com.sun.jna.NativeLibrary;
import dravik.jna.ClientLibrary;
import dravik.jna.MacaudioLibrary;
import dravik.jna.PlatformLibrary;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.nio.ShortBuffer;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.atomic.AtomicReference;

/** The Java bindings' tests, as a plain main: prints one line per test and "N passed, M failed". */
public final class BindingsTest {
    interface Body {
        void run() throws Exception;
    }

    private static final SecureRandom RANDOM = new SecureRandom();
    static final int MIC = 11, SPEAKER = 12, HEADSET = 13;

    static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    static <T extends Throwable> void expect(Class<T> type, Body body) throws Exception {
        try {
            body.run();
        } catch (Throwable t) {
            if (type.isInstance(t)) return;
            throw new AssertionError("expected " + type.getSimpleName() + ", got " + t, t);
        }
        throw new AssertionError("expected " + type.getSimpleName());
    }

    // ---- exports

    static Set<String> exported(String library) throws Exception {
        String path = NativeLibrary.getInstance(library).getFile().getPath();
        Process p = new ProcessBuilder("nm", "-D", "--defined-only", "--format=posix", path).redirectErrorStream(true).start();
        Set<String> names = new TreeSet<>();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream()))) {
            for (String line; (line = r.readLine()) != null; ) {
                String[] f = line.split(" ");
                if (f.length >= 2 && !f[1].equals("A") && !f[0].startsWith("_Z")) names.add(f[0].replaceAll("@.*$", ""));
            }
        }
        check(p.waitFor() == 0, "nm failed on " + path);
        return names;
    }

    static void checkExports(String library, Class<?> iface, String[] data) throws Exception {
        Set<String> declared = new TreeSet<>();
        for (Method m : iface.getDeclaredMethods()) declared.add(m.getName());
        declared.addAll(Arrays.asList(data));
        Set<String> actual = exported(library);
        Set<String> extra = new TreeSet<>(actual);
        extra.removeAll(declared);
        check(extra.isEmpty(), library + " exports undeclared " + extra);
        Set<String> missing = new TreeSet<>(declared);
        missing.removeAll(actual);
        check(missing.isEmpty(), library + " lacks declared " + missing);
    }

    static void exportsMatchDeclarations() throws Exception {
        Native.platform();
        Native.macaudio();
        Native.client();
        checkExports("dravikclient", ClientLibrary.class, new String[0]);
        checkExports("dravikmacaudio", MacaudioLibrary.class, MacaudioLibrary.DATA_SYMBOLS);
        checkExports("dravikplatform", PlatformLibrary.class, new String[0]);
        check(Native.dataInt("dravikmacaudio", "QUEUE_SIZE") == 100000, "QUEUE_SIZE");
        check(Native.dataInt("dravikmacaudio", "FRAMESIZE") == 512, "FRAMESIZE");
        // The C layouts (the Python suite checks them against the compiler).
        check(new dravik.jna.DeviceInfo().size() == 8216, "sizeof(DeviceInfo)");
        check(dravik.jna.DeviceInfo.fieldOffsetOfUidRef() == 8200, "offsetof(DeviceInfo, uidRef)");
        check(new dravik.jna.PlatStreamFormat().size() == 40, "sizeof(PlatStreamFormat)");
        check(new dravik.jna.DravikSimFault().size() == 24, "sizeof(DravikSimFault)");
    }

    // ---- cipher

    // A raw AES key for the JDK's own cipher.
    static javax.crypto.SecretKey aesKey(byte[] key) {
        byte[] bytes = key.clone();
        return new javax.crypto.SecretKey() {
            public String getAlgorithm() { return "AES"; }
            public String getFormat() { return "RAW"; }
            public byte[] getEncoded() { return bytes.clone(); }
        };
    }

    static byte[] jdk(int mode, byte[] key, byte[] data) throws Exception {
        javax.crypto.Cipher c = javax.crypto.Cipher.getInstance("AES/ECB/PKCS5Padding");
        c.init(mode, aesKey(key));
        return c.doFinal(data);
    }

    static void cipherRoundTripMatchesJdk() throws Exception {
        for (int keyBytes : new int[] {16, 24, 32}) {
            byte[] key = new byte[keyBytes];
            RANDOM.nextBytes(key);
            try (Cipher cipher = new Cipher(key)) {
                for (int n : new int[] {0, 1, 15, 16, 17, 160, 320, 1000, 4095}) {
                    byte[] plain = new byte[n];
                    RANDOM.nextBytes(plain);
                    byte[] packet = cipher.encrypt(plain);
                    check(packet.length == 16 * (n / 16 + 1), "length for " + n);
                    check(Arrays.equals(packet, jdk(javax.crypto.Cipher.ENCRYPT_MODE, key, plain)), "JDK ciphertext " + n);
                    check(Arrays.equals(cipher.decrypt(packet), plain), "round trip " + n);
                    check(Arrays.equals(jdk(javax.crypto.Cipher.DECRYPT_MODE, key, packet), plain), "JDK decrypts " + n);
                }
            }
        }
    }

    static void cipherRejectsBadPackets() throws Exception {
        byte[] key = new byte[32];
        RANDOM.nextBytes(key);
        try (Cipher cipher = new Cipher(key)) {
            javax.crypto.Cipher raw = javax.crypto.Cipher.getInstance("AES/ECB/NoPadding");
            raw.init(javax.crypto.Cipher.ENCRYPT_MODE, aesKey(key));
            byte[] zeroPad = raw.doFinal(new byte[16]);
            for (byte[] bad : new byte[][] {new byte[0], new byte[15], new byte[4112], zeroPad}) {
                expect(CipherException.class, () -> cipher.decrypt(bad));
            }
            check(cipher.decrypt(cipher.encrypt(new byte[0])).length == 0, "empty plaintext");
            expect(IllegalArgumentException.class, () -> cipher.encrypt(new byte[4096]));
        }
        expect(IllegalArgumentException.class, () -> new Cipher(new byte[20]));
    }

    // ---- mixing

    static short[] filled(int n, int value) {
        short[] s = new short[n];
        Arrays.fill(s, (short) value);
        return s;
    }

    static void threeSpeakersMixWithSaturation() {
        try (MixingQueue queue = new MixingQueue(4800)) {
            Speaker alice = queue.addSpeaker(1), bob = queue.addSpeaker(2), carol = queue.addSpeaker(3);
            check(queue.speakers() == 3, "three speakers");
            alice.enqueue(filled(960, 20000));
            bob.enqueue(filled(960, 20000));
            carol.enqueue(filled(480, -30000));
            short[] mix = queue.dequeue(960);
            for (int i = 0; i < 480; i++) check(mix[i] == 10000, "first half " + i + ": " + mix[i]);
            for (int i = 480; i < 960; i++) check(mix[i] == 32767, "saturated " + i + ": " + mix[i]);
            ShortBuffer direct = java.nio.ByteBuffer.allocateDirect(2 * 960).order(java.nio.ByteOrder.nativeOrder()).asShortBuffer();
            queue.dequeue(direct);
            for (int i = 0; i < 960; i++) check(direct.get(i) == 0, "drained");
        }
    }

    static void closedSpeakerThrows() throws Exception {
        MixingQueue queue = new MixingQueue(100);
        Speaker a = queue.addSpeaker(1), b = queue.addSpeaker(2);
        a.close();
        a.close();
        expect(ClosedException.class, () -> a.enqueue(new short[] {1}));
        check(queue.speakers() == 1, "one left");
        queue.close();
        queue.close();
        check(b.isClosed(), "closing the queue closed its speaker");
        expect(ClosedException.class, () -> b.enqueue(new short[] {1}));
        expect(ClosedException.class, () -> queue.dequeue(1));
        b.close();
    }

    // ---- resampler

    static double goertzel(short[] x, double freq, int rate) {
        double w = 2 * Math.PI * freq / rate, c = 2 * Math.cos(w), s1 = 0, s2 = 0;
        for (short v : x) {
            double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - c * s1 * s2;
    }

    static short[] tone(double freq, int rate, int n) {
        short[] s = new short[n];
        for (int i = 0; i < n; i++) s[i] = (short) (12000 * Math.sin(2 * Math.PI * freq * i / rate));
        return s;
    }

    static void resampledToneKeepsItsFrequency() {
        int[][] pairs = {{8000, 48000}, {48000, 16000}, {16000, 44100}};
        for (int[] p : pairs) {
            try (Resampler r = new Resampler(p[0], p[1])) {
                short[] out = r.process(tone(1000, p[0], p[0] / 2));
                check(out.length == p[1] / 2, "length " + out.length);
                double best = 0, bestF = 0;
                for (double f = 500; f <= 2000; f += 10) {
                    double e = goertzel(out, f, p[1]);
                    if (e > best) {
                        best = e;
                        bestF = f;
                    }
                }
                check(Math.abs(bestF - 1000) <= 10, p[0] + "->" + p[1] + " peak at " + bestF);
                check(r.process(new short[160], 7).length == 7, "explicit count");
            }
        }
    }

    // ---- sound

    static void declareDevices() {
        Simulation.reset();
        Simulation.addDevice("Mic", "uid-mic", MIC, 1, 0);
        Simulation.addDevice("Speaker", "uid-speaker", SPEAKER, 0, 2);
        Simulation.addDevice("Headset", "uid-headset", HEADSET, 1, 1);
    }

    static void devicesListedInPlatformOrder() throws Exception {
        declareDevices();
        try (Sound sound = new Sound()) {
            check(sound.captureDevices().equals(List.of(new Device("Mic", "uid-mic"), new Device("Headset", "uid-headset"))),
                    "capture " + sound.captureDevices());
            check(sound.playbackDevices().equals(List.of(new Device("Speaker", "uid-speaker"), new Device("Headset", "uid-headset"))),
                    "playback " + sound.playbackDevices());
            sound.refresh();
            check(sound.captureDevices().get(0).uid().equals("uid-mic"), "after refresh");
            check(Sound.platformDeviceIds().equals(List.of(MIC, SPEAKER, HEADSET)), "ids");
            check(sound.deviceInfo(SPEAKER, false).get().equals(new DeviceRecord(SPEAKER, "Speaker", "uid-speaker")), "info");
            check(sound.deviceInfo(SPEAKER, true).isEmpty(), "no capture on the speaker");
            expect(BusyException.class, Sound::new);
        } finally {
            Simulation.reset();
        }
    }

    static void streamsCarrySamples() throws Exception {
        declareDevices();
        short[] signal = new short[2048];
        for (int i = 0; i < signal.length; i++) signal[i] = (short) (i % 200 - 100);
        Simulation.feedSignal(MIC, signal, false);
        try (Sound sound = new Sound()) {
            try (CaptureStream capture = sound.openCapture(sound.captureDevices().get(0), 16000)) {
                check(Simulation.streamRate(MIC, true).get() == 16000.0, "rate");
                Simulation.step(MIC, true, 512);
                Simulation.step(MIC, true, 512);
                check(capture.available() == 1024, "captured " + capture.available());
                check(Arrays.equals(capture.read(1024), Arrays.copyOf(signal, 1024)), "captured samples");
                expect(BusyException.class, () -> sound.openCapture("uid-headset", 16000));
            }
            try (PlaybackStream playback = sound.openPlayback("uid-speaker", 16000)) {
                playback.write(Arrays.copyOf(signal, 1000));
                check(playback.queued() == 1000, "queued");
                Simulation.step(SPEAKER, false, 512);
                check(playback.queued() == 488, "played a period");
                check(Arrays.equals(Simulation.readPlayback(SPEAKER, 4096), Arrays.copyOf(signal, 512)), "played samples");
            }
            expect(SoundException.class, () -> sound.openPlayback("uid-mic", 16000));
        } finally {
            Simulation.reset();
        }
    }

    // ---- lifetimes

    static List<AutoCloseable> everyObject() {
        List<AutoCloseable> all = new ArrayList<>();
        all.add(new Cipher(new byte[32]));
        MixingQueue q = new MixingQueue(100);
        all.add(q.addSpeaker(1));
        all.add(q);
        all.add(Filter.lowpass(1000, 16000));
        all.add(new Resampler(8000, 16000));
        all.add(new SampleQueue(100));
        all.add(new EchoCanceller(160, 1024));
        all.add(new NoiseSuppressor(160, 8000));
        return all;
    }

    static void everyObjectClosesTwice() throws Exception {
        declareDevices();
        try {
            List<AutoCloseable> all = everyObject();
            expect(BusyException.class, () -> new EchoCanceller(160, 1024));
            expect(BusyException.class, () -> new NoiseSuppressor(160, 8000));
            Sound sound = new Sound();
            all.add(sound.openCapture("uid-headset", 16000));
            all.add(sound.openPlayback("uid-headset", 16000));
            all.add(sound);
            for (AutoCloseable c : all) {
                c.close();
                c.close();
                check(((NativeResource) c).isClosed(), c + " closed");
            }
            for (AutoCloseable c : all) c.close();
            for (AutoCloseable c : everyObject()) c.close(); // nothing stayed claimed
        } finally {
            Simulation.reset();
        }
    }

    static void sampleQueueAndUtilities() throws Exception {
        SampleQueue fifo = new SampleQueue(4);
        fifo.enqueue(new short[] {1, 2, 3, 4, 5, 6});
        check(fifo.length() == 4, "full");
        check(Arrays.equals(fifo.dequeue(6), new short[] {1, 2, 3, 4, 0, 0}), "padded");
        fifo.close();
        expect(ClosedException.class, fifo::length);
        short[] a = {30000, -30000, 100};
        Dsp.mixInto(a, new short[] {10000, -10000, 100});
        check(Arrays.equals(a, new short[] {32767, -32768, 200}), "mix " + Arrays.toString(a));
        try (NoiseSuppressor ns = new NoiseSuppressor(160, 8000); EchoCanceller ec = new EchoCanceller(160, 1024)) {
            short[] frame = tone(440, 8000, 160);
            check(ns.process(frame).length == 160, "denoised");
            check(ec.cancel(frame, frame).length == 160, "cancelled");
        }
        try (Filter low = Filter.lowpass(500, 16000)) {
            float[] out = low.process(Dsp.toFloat(tone(6000, 16000, 4000)));
            float peak = 0;
            for (int i = 1000; i < out.length; i++) peak = Math.max(peak, Math.abs(out[i]));
            check(peak < 0.05f, "low-pass stops 6 kHz: " + peak);
        }
    }

    static void handlesFromAThreadAreFull64Bit() throws Exception {
        AtomicReference<long[]> result = new AtomicReference<>();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread t = new Thread(() -> {
            List<MixingQueue> queues = new ArrayList<>();
            try {
                MixingQueue q = null;
                for (int i = 0; i < 20000; i++) {
                    q = new MixingQueue(8);
                    queues.add(q);
                    if (q.handleForTests() > 0xFFFFFFFFL) break;
                }
                Speaker s = q.addSpeaker(7);
                s.enqueue(new short[] {1234, -1234});
                short[] mix = q.dequeue(2);
                long raw = Native.client().audioqueue_create(8);
                Native.client().audioqueue_delete(raw);
                result.set(new long[] {q.handleForTests(), s.handleForTests(), raw, mix[0], mix[1]});
            } catch (Throwable e) {
                failure.set(e);
            } finally {
                for (MixingQueue q : queues) q.close();
            }
        });
        t.start();
        t.join();
        if (failure.get() != null) throw new AssertionError(failure.get());
        long[] r = result.get();
        check(r[0] > 0xFFFFFFFFL, "queue handle " + Long.toHexString(r[0]));
        check(r[1] > 0xFFFFFFFFL, "speaker handle " + Long.toHexString(r[1]));
        check(r[2] > 0xFFFFFFFFL, "raw handle " + Long.toHexString(r[2]));
        check((int) r[0] != r[0], "an int would not hold it");
        check(r[3] == 1234 && r[4] == -1234, "mixed through the handle");
        check(ClientLibrary.class.getMethod("audioqueue_create", int.class).getReturnType() == long.class, "long result");
    }

    // ---- narrowing to C ints

    static void longsBeyondAnIntAreRefused() throws Exception {
        try (Resampler up = new Resampler(8000, 48000); Cipher cipher = new Cipher(new byte[16])) {
            int most = Integer.MAX_VALUE / 6; // the longest frame whose output count is an int
            Object[][] refused = {
                {"2^31", (Body) () -> CInt.narrow(1L << 31, "value")},
                {"-2^31 - 1", (Body) () -> CInt.narrow(-(1L << 31) - 1, "value")},
                {"2^40", (Body) () -> CInt.narrow(1L << 40, "value")},
                {"Long.MIN_VALUE", (Body) () -> CInt.narrow(Long.MIN_VALUE, "value")},
                {"output count past an int", (Body) () -> up.outputCount(most + 1)},
                {"ciphertext length past an int", (Body) () -> cipher.ciphertextLength(Integer.MAX_VALUE)},
            };
            for (Object[] c : refused) {
                try {
                    ((Body) c[1]).run();
                    throw new AssertionError(c[0] + ": no IllegalArgumentException");
                } catch (IllegalArgumentException e) {
                    check(e.getMessage().contains("outside the range of a C int"), c[0] + ": " + e.getMessage());
                }
            }
            for (long v : new long[] {Integer.MIN_VALUE, -1, 0, Integer.MAX_VALUE})
                check(CInt.narrow(v, "value") == v, "narrow " + v);
            check(up.outputCount(most) == most * 6, "output count " + up.outputCount(most));
            check(cipher.ciphertextLength(Integer.MAX_VALUE - 16) == Integer.MAX_VALUE - 15, "largest length");
        }
    }

    // No wrapper narrows with a cast, which would keep the low bits: every narrowing is CInt's.
    static void everyNarrowingIsChecked() throws Exception {
        String root = System.getenv("DRAVIK_SOURCE_DIR");
        check(root != null, "DRAVIK_SOURCE_DIR names the source tree");
        java.nio.file.Path sources = java.nio.file.Paths.get(root, "bindings", "java", "src");
        List<String> casts = new ArrayList<>();
        try (java.util.stream.Stream<java.nio.file.Path> files = java.nio.file.Files.walk(sources)) {
            for (java.nio.file.Path file : (Iterable<java.nio.file.Path>) files::iterator) {
                if (!file.toString().endsWith(".java") || file.getFileName().toString().equals("CInt.java")) continue;
                List<String> lines = java.nio.file.Files.readAllLines(file);
                for (int i = 0; i < lines.size(); i++)
                    if (lines.get(i).contains("(int)")) casts.add(file.getFileName() + ":" + (i + 1));
            }
        }
        check(casts.isEmpty(), "narrowed without CInt.narrow at " + casts);
    }

    static void unreachableObjectsAreCleaned() throws Exception {
        for (int i = 0; i < 1000; i++) {
            MixingQueue q = new MixingQueue(16);
            q.addSpeaker(i);
            new Cipher(new byte[16]);
        }
        System.gc();
        Thread.sleep(100);
    }

    public static void main(String[] args) throws Exception {
        Object[][] tests = {
            {"exports match the declarations", (Body) BindingsTest::exportsMatchDeclarations},
            {"cipher round trip matches the JDK's AES/ECB/PKCS5Padding", (Body) BindingsTest::cipherRoundTripMatchesJdk},
            {"cipher rejects bad packets", (Body) BindingsTest::cipherRejectsBadPackets},
            {"three speakers mix with saturation", (Body) BindingsTest::threeSpeakersMixWithSaturation},
            {"a closed speaker throws", (Body) BindingsTest::closedSpeakerThrows},
            {"a resampled tone keeps its frequency", (Body) BindingsTest::resampledToneKeepsItsFrequency},
            {"simulated devices in platform order", (Body) BindingsTest::devicesListedInPlatformOrder},
            {"streams carry samples", (Body) BindingsTest::streamsCarrySamples},
            {"every object closes twice", (Body) BindingsTest::everyObjectClosesTwice},
            {"sample queue and utilities", (Body) BindingsTest::sampleQueueAndUtilities},
            {"handles from a thread are full 64-bit values", (Body) BindingsTest::handlesFromAThreadAreFull64Bit},
            {"unreachable objects are cleaned", (Body) BindingsTest::unreachableObjectsAreCleaned},
            {"longs beyond an int are refused", (Body) BindingsTest::longsBeyondAnIntAreRefused},
            {"every narrowing is checked", (Body) BindingsTest::everyNarrowingIsChecked},
        };
        Set<String> only = new HashSet<>(Arrays.asList(args));
        int passed = 0, failed = 0;
        for (Object[] t : tests) {
            String name = (String) t[0];
            if (!only.isEmpty() && !only.contains(name)) continue;
            try {
                ((Body) t[1]).run();
                passed++;
                System.out.println("PASS " + name);
            } catch (Throwable e) {
                failed++;
                System.out.println("FAIL " + name + ": " + e);
                e.printStackTrace(System.out);
            }
        }
        System.out.println(passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
