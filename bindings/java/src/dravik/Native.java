package dravik;

import com.sun.jna.NativeLibrary;
import dravik.jna.ClientLibrary;
import dravik.jna.MacaudioLibrary;
import dravik.jna.PlatformLibrary;
import java.io.File;
import java.util.ArrayList;
import java.util.List;

/**
 * The three libraries, loaded on first use through JNA with every function declared
 * ({@link ClientLibrary}, {@link MacaudioLibrary}, {@link PlatformLibrary}).
 *
 * <p>Where from: the directories in the system property {@code dravik.library.path} or
 * the environment variable {@code DRAVIK_LIBRARY_PATH} (separated by the path separator;
 * a directory without the library is searched one level down, so a build directory works),
 * else JNA's usual search ({@code jna.library.path}, the system's loader). libdravikplatform
 * is loaded before libdravikmacaudio so that the sound library uses the very platform
 * library whose simulated devices the host declares.
 */
public final class Native {
    private Native() {}

    private static volatile ClientLibrary client;
    private static volatile MacaudioLibrary macaudio;
    private static volatile PlatformLibrary platform;

    private static String searchPath() {
        String path = System.getProperty("dravik.library.path");
        if (path == null || path.isEmpty()) path = System.getenv("DRAVIK_LIBRARY_PATH");
        return path == null ? "" : path;
    }

    private static void addSearchPath(String name) {
        String path = searchPath();
        if (path.isEmpty()) return;
        String file = "lib" + name + ".so";
        List<File> dirs = new ArrayList<>();
        for (String d : path.split(File.pathSeparator)) if (!d.isEmpty()) dirs.add(new File(d));
        for (File d : dirs) {
            if (new File(d, file).exists()) {
                NativeLibrary.addSearchPath(name, d.getAbsolutePath());
                return;
            }
        }
        for (File d : dirs) {
            File[] subs = d.listFiles(File::isDirectory);
            if (subs == null) continue;
            java.util.Arrays.sort(subs);
            for (File s : subs) {
                if (new File(s, file).exists()) {
                    NativeLibrary.addSearchPath(name, s.getAbsolutePath());
                    return;
                }
            }
        }
        throw new UnsatisfiedLinkError(file + " is in none of DRAVIK_LIBRARY_PATH=" + path + " (nor one level below)");
    }

    private static <T extends com.sun.jna.Library> T load(String name, Class<T> type) {
        addSearchPath(name);
        return com.sun.jna.Native.load(name, type);
    }

    /** libdravikplatform. */
    public static PlatformLibrary platform() {
        PlatformLibrary p = platform;
        if (p == null) {
            synchronized (Native.class) {
                if (platform == null) platform = load("dravikplatform", PlatformLibrary.class);
                p = platform;
            }
        }
        return p;
    }

    /** libdravikmacaudio (loads libdravikplatform first). */
    public static MacaudioLibrary macaudio() {
        MacaudioLibrary m = macaudio;
        if (m == null) {
            platform();
            synchronized (Native.class) {
                if (macaudio == null) macaudio = load("dravikmacaudio", MacaudioLibrary.class);
                m = macaudio;
            }
        }
        return m;
    }

    /** libdravikclient. */
    public static ClientLibrary client() {
        ClientLibrary c = client;
        if (c == null) {
            synchronized (Native.class) {
                if (client == null) client = load("dravikclient", ClientLibrary.class);
                c = client;
            }
        }
        return c;
    }

    /** The JNA library object of "dravikclient", "dravikmacaudio" or "dravikplatform" (loaded). */
    public static NativeLibrary library(String name) {
        switch (name) {
            case "dravikclient": client(); break;
            case "dravikmacaudio": macaudio(); break;
            case "dravikplatform": platform(); break;
            default: throw new IllegalArgumentException(name);
        }
        return NativeLibrary.getInstance(name);
    }

    /** An exported 32-bit data symbol, e.g. QUEUE_SIZE of libdravikmacaudio. */
    public static int dataInt(String library, String symbol) {
        return library(library).getGlobalVariableAddress(symbol).getInt(0);
    }
}
