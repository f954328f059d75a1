// Lock-free single-producer single-consumer ring of PCM16 samples. One
// thread pushes, one thread pops; size and room may be read by either (the
// other side may change them at any moment, in the safe direction: the
// producer sees at least the room there is, the consumer at least the
// samples there are). No call allocates or blocks.
#ifndef DRAVIK_PLATFORM_SPSC_RING_H
#define DRAVIK_PLATFORM_SPSC_RING_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace dravik::platform {

class SpscRing {
   public:
    explicit SpscRing(size_t capacity) : capacity_(capacity), data_(new int16_t[capacity]) {}

    size_t capacity() const { return capacity_; }
    size_t size() const {
        return static_cast<size_t>(head_.load(std::memory_order_acquire) -
                                   tail_.load(std::memory_order_acquire));
    }

    // Producer: appends up to `count` samples; returns how many fit.
    size_t push(const int16_t *samples, size_t count) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        const size_t n = std::min(count, capacity_ - static_cast<size_t>(head - tail));
        if (n == 0) return 0;
        const size_t at = static_cast<size_t>(head % capacity_);
        const size_t first = std::min(n, capacity_ - at);
        memcpy(data_.get() + at, samples, sizeof(int16_t) * first);
        memcpy(data_.get(), samples + first, sizeof(int16_t) * (n - first));
        head_.store(head + n, std::memory_order_release);
        return n;
    }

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
        if (n == 0) return 0;
        const size_t at = static_cast<size_t>(tail % capacity_);
        const size_t first = std::min(n, capacity_ - at);
        memcpy(out, data_.get() + at, sizeof(int16_t) * first);
        memcpy(out + first, data_.get(), sizeof(int16_t) * (n - first));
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
