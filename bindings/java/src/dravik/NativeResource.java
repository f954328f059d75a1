package dravik;

import java.lang.ref.Cleaner;

/**
 * Owns one native object. {@link #close()} releases it once (later calls do nothing);
 * an object that becomes unreachable is released by a {@link Cleaner} as a fallback.
 * Calls on the object synchronise on its lock, so a close never overlaps a call.
 */
public abstract class NativeResource implements AutoCloseable {
    static final Cleaner CLEANER = Cleaner.create();

    /** The native side: everything the release needs, and nothing that refers back to the owner. */
    abstract static class State implements Runnable {
        final Object lock;
        private boolean open = true;

        State(Object lock) {
            this.lock = lock;
        }

        /** Releases the native object; called once, with the lock held. */
        abstract void release();

        @Override
        public final void run() {
            synchronized (lock) {
                if (!open) return;
                open = false;
                release();
            }
        }

        final boolean isOpen() {
            synchronized (lock) {
                return open;
            }
        }

        /** Marks the state closed without releasing (its owner released it). */
        final void forget() {
            synchronized (lock) {
                open = false;
            }
        }
    }

    private final State state;
    private final Cleaner.Cleanable cleanable;
    private final String what;

    NativeResource(State state, String what) {
        this.state = state;
        this.what = what;
        this.cleanable = CLEANER.register(this, state);
    }

    final Object lock() {
        return state.lock;
    }

    /** Throws when closed; call with the lock held. */
    final void check() {
        if (!state.isOpen()) throw new ClosedException("this " + what + " is closed");
    }

    /** Whether the native object is gone. */
    public boolean isClosed() {
        return !state.isOpen();
    }

    /** Releases the native object; harmless when already closed. */
    @Override
    public void close() {
        cleanable.clean();
    }
}
