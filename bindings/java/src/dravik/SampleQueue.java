package dravik;

import com.sun.jna.Pointer;
import java.nio.ShortBuffer;

/**
 * A fixed ring of PCM16 samples (dravikmacaudio/sample_queue.h): a full queue drops what
 * does not fit, a short read is padded with zeros. Calls are serialised by the object's lock.
 */
public final class SampleQueue extends NativeResource {
    private static final class QueueState extends State {
        final Pointer queue;

        QueueState(Pointer queue) {
            super(new Object());
            this.queue = queue;
        }

        @Override
        void release() {
            Native.macaudio().queue_delete(queue);
        }
    }

    private final QueueState state;

    public SampleQueue(int capacity) {
        this(create(capacity));
    }

    private SampleQueue(QueueState state) {
        super(state, "sample queue");
        this.state = state;
    }

    private static QueueState create(int capacity) {
        if (capacity < 0) throw new IllegalArgumentException("capacity must be 0 or more");
        Pointer q = Native.macaudio().queue_create(capacity);
        if (q == null) throw new OutOfMemoryError("queue_create failed");
        return new QueueState(q);
    }

    public void enqueue(short[] samples) {
        enqueue(ShortBuffer.wrap(samples));
    }

    public void enqueue(ShortBuffer samples) {
        synchronized (lock()) {
            check();
            Native.macaudio().queue_enqueue(state.queue, samples, samples.remaining());
        }
    }

    public short[] dequeue(int count) {
        short[] out = new short[count];
        dequeue(ShortBuffer.wrap(out));
        return out;
    }

    public void dequeue(ShortBuffer out) {
        synchronized (lock()) {
            check();
            Native.macaudio().queue_dequeue(state.queue, out, out.remaining());
        }
    }

    public int length() {
        synchronized (lock()) {
            check();
            return Native.macaudio().queue_getLength(state.queue);
        }
    }
}
