package dravik;

import java.util.HashSet;
import java.util.Set;
import java.util.function.BooleanSupplier;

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

    /** A claimed instance: releasing it runs the C API's exit call, then gives up the claim. */
    static final class Instance extends NativeResource.State {
        private final String kind;
        private final Runnable exit;

        Instance(String kind, Runnable exit) {
            super(new Object());
            this.kind = kind;
            this.exit = exit;
        }

        @Override
        void release() {
            exit.run();
            ProcessWide.release(kind);
        }
    }

    /**
     * Claims {@code kind} and runs {@code init}; when it reports failure the claim is given up
     * and {@code failure} is thrown as an OutOfMemoryError.
     */
    static Instance open(String kind, String busyMessage, BooleanSupplier init, Runnable exit, String failure) {
        claim(kind, busyMessage);
        if (!init.getAsBoolean()) {
            release(kind);
            throw new OutOfMemoryError(failure);
        }
        return new Instance(kind, exit);
    }
}
