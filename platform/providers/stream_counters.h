// The counters behind DeviceProvider::stats: one set per provider, added to
// by its streams' I/O threads without locks and read from any thread.
#ifndef DRAVIK_PLATFORM_STREAM_COUNTERS_H
#define DRAVIK_PLATFORM_STREAM_COUNTERS_H

#include <stdint.h>

#include <atomic>

#include "providers/provider.h"

namespace dravik::platform {

class StreamCounters {
   public:
    void underflow() { underflows_.fetch_add(1, std::memory_order_relaxed); }
    void overflow() { overflows_.fetch_add(1, std::memory_order_relaxed); }
    // A playback stream whose device ran dry, a capture stream that lost audio.
    void xrun(bool isInput) { isInput ? overflow() : underflow(); }
    void failed() { failedStreams_.fetch_add(1, std::memory_order_relaxed); }
    void delivered(bool isInput, uint64_t frames) {
        (isInput ? framesCaptured_ : framesPlayed_).fetch_add(frames, std::memory_order_relaxed);
    }

    StreamStats snapshot() const {
        StreamStats s;
        s.underflows = underflows_.load(std::memory_order_relaxed);
        s.overflows = overflows_.load(std::memory_order_relaxed);
        s.failedStreams = failedStreams_.load(std::memory_order_relaxed);
        s.framesPlayed = framesPlayed_.load(std::memory_order_relaxed);
        s.framesCaptured = framesCaptured_.load(std::memory_order_relaxed);
        return s;
    }

   private:
    std::atomic<uint64_t> underflows_{0};
    std::atomic<uint64_t> overflows_{0};
    std::atomic<uint64_t> failedStreams_{0};
    std::atomic<uint64_t> framesPlayed_{0};
    std::atomic<uint64_t> framesCaptured_{0};
};

}  // namespace dravik::platform

#endif
