// Lock-free single-producer single-consumer ring of PCM16 samples.
#ifndef DRAVIK_PLATFORM_SPSC_RING_H
#define DRAVIK_PLATFORM_SPSC_RING_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace dravik::platform {

class SpscRing {
   public:
    explicit SpscRing(size_t capacity) : capacity_(capacity), data_(new int16_t[capacity]) {}

    // Producer: appends sample 0 of each of `frames` frames of `stride`
    // samples; returns how many fit.
    size_t pushStrided(const int16_t *frames, size_t count, size_t stride) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        const size_t room = capacity_ - static_cast<size_t>(head - tail);
        const size_t n = std::min(count, room);
        for (size_t i = 0; i < n; ++i) data_[(head + i) % capacity_] = frames[i * stride];
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Consumer: takes up to `max` samples in order; returns how many.
    size_t pop(int16_t *out, size_t max) {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t head = head_.load(std::memory_order_acquire);
        const size_t n = std::min(max, static_cast<size_t>(head - tail));
        for (size_t i = 0; i < n; ++i) out[i] = data_[(tail + i) % capacity_];
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

   private:
    const size_t capacity_;
    std::unique_ptr<int16_t[]> data_;
    std::atomic<uint64_t> head_{0};
    std::atomic<uint64_t> tail_{0};
};

}  // namespace dravik::platform

#endif
