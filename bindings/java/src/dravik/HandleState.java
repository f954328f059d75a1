package dravik;

import java.util.function.LongConsumer;

/** A single native handle released by one function. */
final class HandleState extends NativeResource.State {
    final long handle;
    private final LongConsumer release;

    HandleState(long handle, LongConsumer release) {
        super(new Object());
        this.handle = handle;
        this.release = release;
    }

    @Override
    void release() {
        release.accept(handle);
    }
}
