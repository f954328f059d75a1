package dravik;

import java.nio.ShortBuffer;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * A mixing queue (dravikclient/audioqueue.h): one ring of {@code capacity} samples per
 * speaker, read as one mix saturated after each speaker (newest speaker first). Closing the
 * queue removes its speakers first, then releases it; their {@link Speaker} objects are
 * closed with it. Calls on a queue and its speakers are serialised by one lock.
 */
public final class MixingQueue extends NativeResource {
    static final class QueueState extends State {
        private final long handle;
        final Map<Long, Speaker.SpeakerState> speakers = new LinkedHashMap<>();

        QueueState(long handle) {
            super(new Object());
            this.handle = handle;
        }

        long handle() {
            return handle;
        }

        @Override
        void release() {
            for (Map.Entry<Long, Speaker.SpeakerState> e : speakers.entrySet()) {
                e.getValue().forget();
                Native.client().audioqueue_userRemove(handle, e.getKey());
            }
            speakers.clear();
            Native.client().audioqueue_delete(handle);
        }
    }

    final QueueState state;
    private final int capacity;

    public MixingQueue(int capacity) {
        this(create(capacity), capacity);
    }

    private MixingQueue(QueueState state, int capacity) {
        super(state, "mixing queue");
        this.state = state;
        this.capacity = capacity;
    }

    private static QueueState create(int capacity) {
        if (capacity < 0) throw new IllegalArgumentException("capacity must be 0 or more");
        long h = Native.client().audioqueue_create(capacity);
        if (h == 0) throw new OutOfMemoryError("audioqueue_create failed");
        return new QueueState(h);
    }

    public int capacity() {
        return capacity;
    }

    /** A new speaker, mixed before the speakers added earlier. */
    public Speaker addSpeaker(int userId) {
        synchronized (lock()) {
            check();
            long h = Native.client().audioqueue_userAdd(state.handle, userId);
            if (h == 0) throw new OutOfMemoryError("audioqueue_userAdd failed");
            return new Speaker(this, h, userId);
        }
    }

    /** Number of speakers on the queue. */
    public int speakers() {
        synchronized (lock()) {
            return state.speakers.size();
        }
    }

    /** The next {@code count} mixed samples. */
    public short[] dequeue(int count) {
        short[] out = new short[count];
        dequeue(ShortBuffer.wrap(out));
        return out;
    }

    /** Fills the buffer's remaining room with mixed samples (no copy for a direct buffer). */
    public void dequeue(ShortBuffer out) {
        synchronized (lock()) {
            check();
            Native.client().audioqueue_dequeue(state.handle, out, out.remaining());
        }
    }

    /** Package-private, for the tests: the native handle. */
    long handleForTests() {
        return state.handle;
    }
}
