// Sample FIFO: a fixed ring of PCM16 samples over the shared ring moves.
#include "dravikmacaudio/sample_queue.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "common/pcm16_ring.h"

// Holds samples in a fixed ring with read and write positions and a fill count, which the shared
// ring functions work on. The queue_ functions wrap the fifo_ ones and accept a null queue.
// Nothing here locks, so callers sharing a queue between threads must hold its region.
struct SampleQueue {
    int32_t readPos;
    int32_t writePos;
    int32_t capacity;
    int32_t fill;
    int16_t *samples;
};

namespace dravik::sound {

void fifo_store(SampleQueue &queue, const int16_t *samples, int32_t count) {
    if (count <= 0) return;
    ring_store(queue.samples, queue.capacity, queue.writePos, queue.fill, samples, count);
}

void fifo_take(SampleQueue &queue, int16_t *out, int32_t count) {
    if (count <= 0) return;
    const int32_t taken =
        ring_take_into(queue.samples, queue.capacity, queue.readPos, queue.fill, out, count);
    // A short read is completed with silence: if 512 samples are asked for and 200 taken, the last
    // 312 become zero.
    if (taken < count) memset(out + taken, 0, sizeof(int16_t) * static_cast<size_t>(count - taken));
}

int32_t fifo_length(const SampleQueue &queue) { return queue.fill; }

}  // namespace dravik::sound

using dravik::sound::fifo_length;
using dravik::sound::fifo_store;
using dravik::sound::fifo_take;

extern "C" {

SampleQueue *queue_create(int32_t capacity) {
    if (capacity < 0) return nullptr;
    SampleQueue *queue = new (std::nothrow) SampleQueue{0, 0, capacity, 0, nullptr};
    if (!queue) return nullptr;
    // The ring must come from malloc or its kin, because queue_delete releases it with free.
    queue->samples = dravik::ring_allocate(capacity);
    if (!queue->samples) {
        delete queue;
        return nullptr;
    }
    return queue;
}

void queue_delete(SampleQueue *queue) {
    if (!queue) return;
    free(queue->samples);
    delete queue;
}

void queue_enqueue(SampleQueue *queue, const int16_t *samples, int32_t count) {
    if (queue) fifo_store(*queue, samples, count);
}

void queue_dequeue(SampleQueue *queue, int16_t *out, int32_t count) {
    // A null queue reads as silence. The count test matters because a negative count would become
    // a huge size_t.
    if (queue)
        fifo_take(*queue, out, count);
    else if (count > 0)
        memset(out, 0, sizeof(int16_t) * static_cast<size_t>(count));
}

int32_t queue_getLength(SampleQueue *queue) { return queue ? fifo_length(*queue) : 0; }

}  // extern "C"
