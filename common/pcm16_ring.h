// Ring-buffer moves shared by the mixing queue and the sample FIFO.
//
// Both rings keep (readPos, writePos, fill) over `capacity` PCM16 samples with
// writePos == (readPos + fill) % capacity. A store never overwrites held
// samples (excess input is dropped) and a take never reads more than `fill`.
// Each move is done as at most two contiguous runs, split at the end of the
// array, which gives the same result as the per-sample wrap of the ring.
#ifndef DRAVIK_COMMON_PCM16_RING_H
#define DRAVIK_COMMON_PCM16_RING_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace dravik {

// The ring's samples, released with free(). A ring is never read before it is
// written, so it is left uncleared; a zero-sample ring still gets a valid
// one-byte block so that release is uniform. NULL when memory is exhausted.
inline int16_t *ring_allocate(int32_t capacity) {
    return static_cast<int16_t *>(malloc(capacity > 0 ? sizeof(int16_t) * static_cast<size_t>(capacity) : 1));
}

// Appends up to `count` samples; returns how many were stored.
inline int32_t ring_store(int16_t *ring, int32_t capacity, int32_t &writePos, int32_t &fill,
                          const int16_t *src, int32_t count) {
    const int32_t stored = std::min(count, capacity - fill);
    if (stored <= 0) return 0;
    const int32_t first = std::min(stored, capacity - writePos);
    memcpy(ring + writePos, src, sizeof(int16_t) * static_cast<size_t>(first));
    if (stored > first) memcpy(ring, src + first, sizeof(int16_t) * static_cast<size_t>(stored - first));
    writePos += stored;
    if (writePos >= capacity) writePos -= capacity;
    fill += stored;
    return stored;
}

// Hands the oldest min(count, fill) samples to `consume(run, offset, length)`
// in order, as one or two runs, and removes them; returns how many were taken.
// `offset` is the position of the run within the taken samples.
template <class Consume>
inline int32_t ring_take(const int16_t *ring, int32_t capacity, int32_t &readPos, int32_t &fill,
                         int32_t count, Consume &&consume) {
    const int32_t taken = std::min(count, fill);
    if (taken <= 0) return 0;
    const int32_t first = std::min(taken, capacity - readPos);
    consume(ring + readPos, 0, first);
    if (taken > first) consume(ring, first, taken - first);
    readPos += taken;
    if (readPos >= capacity) readPos -= capacity;
    fill -= taken;
    return taken;
}

// ring_take that copies the samples to out[0 ..]; returns how many were taken.
inline int32_t ring_take_into(const int16_t *ring, int32_t capacity, int32_t &readPos, int32_t &fill,
                              int16_t *out, int32_t count) {
    return ring_take(ring, capacity, readPos, fill, count,
                     [out](const int16_t *run, int32_t offset, int32_t length) {
                         memcpy(out + offset, run, sizeof(int16_t) * static_cast<size_t>(length));
                     });
}

}  // namespace dravik

#endif
