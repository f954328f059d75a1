package dravik;

import java.nio.ShortBuffer;

/**
 * One speaker of a {@link MixingQueue}. Closing it removes it from the queue; a closed
 * speaker (or one whose queue is closed) throws {@link ClosedException} instead of touching
 * freed memory.
 */
public final class Speaker extends NativeResource {
    static final class SpeakerState extends State {
        private final MixingQueue.QueueState queue;
        private final long handle;

        SpeakerState(MixingQueue.QueueState queue, long handle) {
            super(queue.lock);
            this.queue = queue;
            this.handle = handle;
        }

        @Override
        void release() {
            if (queue.isOpen() && queue.speakers.remove(handle) != null)
                Native.client().audioqueue_userRemove(queue.handle(), handle);
        }
    }

    private final SpeakerState state;
    private final MixingQueue queue; // keeps the queue reachable while the speaker is
    private final int userId;

    Speaker(MixingQueue queue, long handle, int userId) {
        this(queue, new SpeakerState(queue.state, handle), userId);
    }

    private Speaker(MixingQueue queue, SpeakerState state, int userId) {
        super(state, "speaker");
        this.state = state;
        this.queue = queue;
        this.userId = userId;
        queue.state.speakers.put(state.handle, state);
    }

    public int userId() {
        return userId;
    }

    public MixingQueue queue() {
        return queue;
    }

    /** Appends samples; what exceeds the ring's room is dropped. */
    public void enqueue(short[] samples) {
        enqueue(ShortBuffer.wrap(samples));
    }

    /** Appends the buffer's remaining samples (no copy for a direct buffer). */
    public void enqueue(ShortBuffer samples) {
        synchronized (lock()) {
            check();
            Native.client().audioqueue_enqueue(queue.state.handle(), state.handle, samples, samples.remaining());
        }
    }

    long handleForTests() {
        return state.handle;
    }
}
