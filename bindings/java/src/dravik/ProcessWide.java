package dravik;

import java.util.HashSet;
import java.util.Set;

/** Claims on the instances the C API keeps once per process. */
final class ProcessWide {
    private ProcessWide() {}

    private static final Set<String> claimed = new HashSet<>();

    static synchronized void claim(String kind, String message) {
        if (!claimed.add(kind)) throw new BusyException(message);
    }

    static synchronized void release(String kind) {
        claimed.remove(kind);
    }
}
