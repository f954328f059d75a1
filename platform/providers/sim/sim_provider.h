// The simulated device provider: declared devices, fed and recorded in
// memory, clocked by a thread per stream or stepped by hand.
#ifndef DRAVIK_PLATFORM_SIM_PROVIDER_H
#define DRAVIK_PLATFORM_SIM_PROVIDER_H

#include <atomic>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "dravikplatform/simulation.h"
#include "providers/provider.h"
#include "providers/spsc_ring.h"
#include "providers/stream_counters.h"

namespace dravik::platform {

// Declares a device provider whose devices are plain records in memory, which callers add, feed
// and read back. Streams copy a device's settings when they start, but share its counters and its
// playback ring while they run. One mutex guards the device and stream lists and the clock
// settings; the counters and the ring are updated by the period code without it.
class SimStream;

enum class Feed { Silence, Signal, Loopback };

// A declared device. Its description, period sizes and feed are guarded by
// the provider's mutex; streams copy what they need at start. The counters
// and the playback ring are lock-free.
struct SimDevice {
    DeviceDescription description;
    uint32_t periodFrames[2] = {kDefaultPeriodFrames, kDefaultPeriodFrames};  // [isInput]
    Feed feed = Feed::Silence;
    // Replaced as a whole by setFeed and never modified in place, so a running stream can read its
    // samples without a lock.
    std::shared_ptr<const std::vector<int16_t>> signal;
    bool loop = false;
    PlatDeviceId loopbackSource = 0;
    // Stays null for a device added without outputs, which setFeed then refuses as a loopback
    // source.
    std::unique_ptr<SpscRing> played;  // playback devices only
    std::atomic<uint64_t> framesCaptured{0};
    std::atomic<uint64_t> framesPlayed{0};
    std::atomic<uint64_t> playbackDropped{0};
};

class SimProvider final : public DeviceProvider {
   public:
    static SimProvider &instance();

    // Readable without the mutex; true from the first successful addDevice until reset().
    bool hasDevices() const { return hasDevices_.load(std::memory_order_acquire); }

    const char *name() const override { return "simulated"; }
    StreamStats stats() const override { return counters_.snapshot(); }
    StreamCounters &counters() { return counters_; }

    void listDevices(std::vector<DeviceDescription> &out) override;
    bool findDevice(PlatDeviceId id, DeviceDescription &out) override;
    PlatStatus setPeriodFrames(PlatDeviceId id, bool isInput, uint32_t frames) override;
    PlatStatus getPeriodFrames(PlatDeviceId id, bool isInput, uint32_t &frames) override;
    PlatStatus startStream(const StreamConfig &config, PeriodHandler &handler,
                           std::unique_ptr<ProviderStream> &out) override;

    PlatStatus addDevice(const char *name, const char *uid, PlatDeviceId id, uint32_t inputs,
                         uint32_t outputs);
    PlatStatus removeDevice(PlatDeviceId id);
    PlatStatus setStreamBuffers(PlatDeviceId id, bool isInput, uint32_t buffers);
    PlatStatus reset();
    void setClock(DravikSimClock clock, uint32_t multiple);
    PlatStatus setClockDrift(double ppm);
    PlatStatus lastPeriod(PlatDeviceId id, bool isInput, uint64_t &framesBefore, uint64_t &monotonicNs);
    PlatStatus step(PlatDeviceId id, bool isInput, uint32_t frames);
    PlatStatus setFeed(PlatDeviceId id, Feed feed, const int16_t *samples, size_t count, bool loop,
                       PlatDeviceId source);
    size_t readPlayback(PlatDeviceId id, int16_t *out, size_t max);
    PlatStatus streamFormat(PlatDeviceId id, bool isInput, PlatStreamFormat &out);
    uint64_t counter(PlatDeviceId id, std::atomic<uint64_t> SimDevice::*which);

    void forget(SimStream *stream) DRAVIK_EXCLUDES(mutex_);

   private:
    SimDevice *find(PlatDeviceId id) DRAVIK_REQUIRES(mutex_);

    // Held by every control call and through each manual step, so that a
    // stop (which takes it to forget its stream) waits for a running step.
    Mutex mutex_;
    std::vector<std::unique_ptr<SimDevice>> devices_ DRAVIK_GUARDED_BY(mutex_);
    // Removed devices, kept until reset: streams that ran on them still refer to them.
    std::vector<std::unique_ptr<SimDevice>> removed_ DRAVIK_GUARDED_BY(mutex_);
    std::vector<SimStream *> streams_ DRAVIK_GUARDED_BY(mutex_);
    DravikSimClock clock_ DRAVIK_GUARDED_BY(mutex_) = DRAVIK_SIM_CLOCK_MANUAL;
    uint32_t multiple_ DRAVIK_GUARDED_BY(mutex_) = 1;
    double driftPpm_ DRAVIK_GUARDED_BY(mutex_) = 0.0;
    std::atomic<bool> hasDevices_{false};
    StreamCounters counters_;
};

}  // namespace dravik::platform

#endif
