// Simulated devices. A stream copies its device's feed at start, so the
// period path touches only the stream's own buffers, the device's atomic
// counters and the lock-free playback rings.
#include "providers/sim/sim_provider.h"

#include <string.h>
#include <time.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "services/faults.h"

namespace dravik::platform {

constexpr size_t kPlayedRingSamples = size_t{1} << 20;
constexpr int kMaxLatePeriods = 8;  // a clock later than this skips ahead

class SimStream final : public ProviderStream {
   public:
    SimStream(SimProvider &owner, SimDevice &device, const StreamConfig &config, PeriodHandler &handler,
              SpscRing *loopSource, bool manual, uint32_t multiple, double driftPpm)
        : owner_(owner),
          device_(device),
          config_(config),
          handler_(handler),
          periodFrames_(device.periodFrames[config.isInput ? 1 : 0]),
          manual_(manual),
          multiple_(multiple ? multiple : 1),
          driftPpm_(driftPpm),
          buffer_(kMaxPeriodFrames * config.channels),
          mono_(kMaxPeriodFrames),
          feed_(device.feed),
          signal_(device.signal),
          loop_(device.loop),
          loopSource_(loopSource) {
        if (feed_ == Feed::Signal && (!signal_ || signal_->empty())) feed_ = Feed::Silence;
        if (feed_ == Feed::Loopback && !loopSource_) feed_ = Feed::Silence;
    }

    ~SimStream() override { stop(); }

    void startClock() {
        if (!manual_) thread_ = std::thread([this] { runClock(); });
    }

    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        if (thread_.joinable()) {
            {
                MutexLock lock(clockMutex_);
                stopRequested_ = true;
            }
            clockWake_.notify_all();
            thread_.join();
        }
        if (registered_) owner_.forget(this);
    }

    void markRegistered() { registered_ = true; }

    // Runs on device `id` in that direction (a stream whose device was removed runs nowhere).
    bool matches(PlatDeviceId id, bool isInput) const {
        return config_.device == id && config_.isInput == isInput && !ended();
    }
    bool manual() const { return manual_; }
    const StreamConfig &config() const { return config_; }

    // Its device was removed: no period runs any more, and the stream counts
    // as failed once. Any thread.
    void end() {
        if (!ended_.exchange(true, std::memory_order_acq_rel)) owner_.counters().failed();
    }
    bool ended() const { return ended_.load(std::memory_order_acquire); }

    PlatStatus runPeriod(uint32_t frames) {
        stampPeriod();
        if (config_.isInput) {
            fillCapture(frames);
            const PlatStatus status = handler_.onPeriod(buffer_.data(), frames);
            device_.framesCaptured.fetch_add(frames, std::memory_order_relaxed);
            owner_.counters().delivered(true, frames);
            streamFrames_ += frames;
            return status;
        }
        memset(buffer_.data(), 0, sizeof(int16_t) * frames * config_.channels);
        const PlatStatus status = handler_.onPeriod(buffer_.data(), frames);
        const size_t kept = device_.played->pushStrided(buffer_.data(), frames, config_.channels);
        device_.playbackDropped.fetch_add(frames - kept, std::memory_order_relaxed);
        device_.framesPlayed.fetch_add(frames, std::memory_order_relaxed);
        owner_.counters().delivered(false, frames);
        streamFrames_ += frames;
        return status;
    }

    // Reader side of the period stamp (a sequence lock: retried while the
    // period thread writes it).
    bool lastPeriod(uint64_t &framesBefore, uint64_t &monotonicNs) const {
        for (;;) {
            const uint32_t before = stampSeq_.load(std::memory_order_acquire);
            if (before == 0) return false;
            if (before & 1) continue;
            const uint64_t frames = stampFrames_.load(std::memory_order_relaxed);
            const uint64_t ns = stampNs_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (stampSeq_.load(std::memory_order_relaxed) == before) {
                framesBefore = frames;
                monotonicNs = ns;
                return true;
            }
        }
    }

   private:
    void stampPeriod() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint32_t seq = stampSeq_.load(std::memory_order_relaxed);
        stampSeq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        stampFrames_.store(streamFrames_, std::memory_order_relaxed);
        stampNs_.store(static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec),
                       std::memory_order_relaxed);
        stampSeq_.store(seq + 2, std::memory_order_release);
    }

    void fillCapture(uint32_t frames) {
        const uint32_t channels = config_.channels;
        int16_t *mono = channels == 1 ? buffer_.data() : mono_.data();
        size_t filled = 0;
        if (feed_ == Feed::Signal) {
            const std::vector<int16_t> &signal = *signal_;
            while (filled < frames && signalPos_ < signal.size()) {
                const size_t run = std::min<size_t>(frames - filled, signal.size() - signalPos_);
                memcpy(mono + filled, signal.data() + signalPos_, sizeof(int16_t) * run);
                filled += run;
                signalPos_ += run;
                if (signalPos_ == signal.size() && loop_) signalPos_ = 0;
            }
        } else if (feed_ == Feed::Loopback) {
            filled = loopSource_->pop(mono, frames);
        }
        memset(mono + filled, 0, sizeof(int16_t) * (frames - filled));
        if (channels == 1) return;
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c) buffer_[f * channels + c] = mono[f];
    }

    void runClock() {
        using namespace std::chrono;
        const auto period = duration_cast<steady_clock::duration>(
            duration<double>(periodFrames_ / (config_.sampleRate * multiple_ * (1.0 + driftPpm_ * 1e-6))));
        auto next = steady_clock::now();
        while (!ended()) {
            if (stopRequestedBy(next)) return;
            runPeriod(periodFrames_);
            next += period;
            const auto now = steady_clock::now();
            if (now - next > period * kMaxLatePeriods) next = now;
        }
    }

    // Sleeps until `deadline`; true as soon as a stop was asked for.
    template <class TimePoint>
    bool stopRequestedBy(const TimePoint &deadline) DRAVIK_EXCLUDES(clockMutex_) {
        MutexLock lock(clockMutex_);
        while (!stopRequested_)
            if (!clockWake_.waitUntil(clockMutex_, deadline)) return stopRequested_;
        return true;
    }

    SimProvider &owner_;
    SimDevice &device_;
    const StreamConfig config_;
    PeriodHandler &handler_;
    const uint32_t periodFrames_;
    const bool manual_;
    const uint32_t multiple_;
    const double driftPpm_;
    std::vector<int16_t> buffer_;  // one period of interleaved frames
    std::vector<int16_t> mono_;    // one period of the capture feed
    Feed feed_;
    std::shared_ptr<const std::vector<int16_t>> signal_;
    const bool loop_;
    size_t signalPos_ = 0;
    SpscRing *const loopSource_;
    uint64_t streamFrames_ = 0;          // period thread only
    std::atomic<uint32_t> stampSeq_{0};  // odd while a stamp is written; 0: no period yet
    std::atomic<uint64_t> stampFrames_{0};
    std::atomic<uint64_t> stampNs_{0};

    bool stopped_ = false;     // host thread only
    bool registered_ = false;  // listed in the provider's streams
    std::atomic<bool> ended_{false};
    std::thread thread_;
    Mutex clockMutex_;  // taken by the clock thread only while it sleeps
    ConditionVariable clockWake_;
    bool stopRequested_ DRAVIK_GUARDED_BY(clockMutex_) = false;
};

SimProvider &SimProvider::instance() {
    static SimProvider *provider = new SimProvider;  // never destroyed: streams may outlive statics
    return *provider;
}

SimDevice *SimProvider::find(PlatDeviceId id) {
    for (auto &device : devices_)
        if (device->description.id == id) return device.get();
    return nullptr;
}

void SimProvider::listDevices(std::vector<DeviceDescription> &out) {
    MutexLock lock(mutex_);
    out.clear();
    for (auto &device : devices_) out.push_back(device->description);
}

bool SimProvider::findDevice(PlatDeviceId id, DeviceDescription &out) {
    MutexLock lock(mutex_);
    SimDevice *device = find(id);
    if (device) out = device->description;
    return device != nullptr;
}

PlatStatus SimProvider::setPeriodFrames(PlatDeviceId id, bool isInput, uint32_t frames) {
    MutexLock lock(mutex_);
    SimDevice *device = find(id);
    if (!device) return PLAT_ERR_BAD_DEVICE;
    device->periodFrames[isInput ? 1 : 0] = frames;
    return PLAT_OK;
}

PlatStatus SimProvider::getPeriodFrames(PlatDeviceId id, bool isInput, uint32_t &frames) {
    MutexLock lock(mutex_);
    SimDevice *device = find(id);
    if (!device) return PLAT_ERR_BAD_DEVICE;
    frames = device->periodFrames[isInput ? 1 : 0];
    return PLAT_OK;
}

PlatStatus SimProvider::startStream(const StreamConfig &config, PeriodHandler &handler,
                                    std::unique_ptr<ProviderStream> &out) {
    MutexLock lock(mutex_);
    SimDevice *device = find(config.device);
    if (!device || device->description.channels(config.isInput) == 0) return PLAT_ERR_BAD_DEVICE;
    if (config.channels == 0 || config.channels > kMaxStreamChannels || !(config.sampleRate > 0.0))
        return PLAT_ERR_FORMAT;
    SpscRing *loopSource = nullptr;
    if (config.isInput && device->feed == Feed::Loopback) {
        SimDevice *source = find(device->loopbackSource);
        if (source) loopSource = source->played.get();
    }
    std::unique_ptr<SimStream> stream;
    try {
        stream = std::make_unique<SimStream>(*this, *device, config, handler, loopSource,
                                             clock_ == DRAVIK_SIM_CLOCK_MANUAL, multiple_, driftPpm_);
        streams_.reserve(streams_.size() + 1);
    } catch (const std::exception &) {
        return PLAT_ERR_NO_MEMORY;  // not registered yet: its destructor does not call forget
    }
    streams_.push_back(stream.get());
    try {
        stream->startClock();
    } catch (const std::exception &) {
        streams_.pop_back();
        return PLAT_ERR_NO_MEMORY;
    }
    stream->markRegistered();
    out = std::move(stream);
    return PLAT_OK;
}

void SimProvider::forget(SimStream *stream) {
    MutexLock lock(mutex_);
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
        if (*it == stream) {
            streams_.erase(it);
            return;
        }
    }
}

PlatStatus SimProvider::addDevice(const char *name, const char *uid, PlatDeviceId id, uint32_t inputs,
                                  uint32_t outputs) {
    if (!name || !uid || id == 0) return PLAT_ERR_PARAM;
    MutexLock lock(mutex_);
    if (find(id)) return PLAT_ERR_PARAM;
    try {
        auto device = std::make_unique<SimDevice>();
        device->description.id = id;
        device->description.name = name;
        device->description.uid = uid;
        if (inputs) device->description.inputBuffers.push_back(inputs);
        if (outputs) device->description.outputBuffers.push_back(outputs);
        if (outputs) device->played = std::make_unique<SpscRing>(kPlayedRingSamples);
        devices_.push_back(std::move(device));
    } catch (const std::exception &) {
        return PLAT_ERR_NO_MEMORY;
    }
    hasDevices_.store(true, std::memory_order_release);
    return PLAT_OK;
}

PlatStatus SimProvider::removeDevice(PlatDeviceId id) {
    MutexLock lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if ((*it)->description.id != id) continue;
        for (SimStream *stream : streams_)
            if (stream->config().device == id) stream->end();
        try {
            removed_.push_back(std::move(*it));
        } catch (const std::exception &) {
            return PLAT_ERR_NO_MEMORY;  // nothing moved: the device is still listed
        }
        devices_.erase(it);
        return PLAT_OK;
    }
    return PLAT_ERR_PARAM;
}

PlatStatus SimProvider::setStreamBuffers(PlatDeviceId id, bool isInput, uint32_t buffers) {
    MutexLock lock(mutex_);
    SimDevice *device = find(id);
    if (!device || buffers > 64) return PLAT_ERR_PARAM;
    const uint32_t channels = device->description.channels(isInput);
    std::vector<uint32_t> split(buffers, channels / (buffers ? buffers : 1));
    for (uint32_t i = 0; buffers && i < channels % buffers; ++i) ++split[i];
    (isInput ? device->description.inputBuffers : device->description.outputBuffers) = split;
    return PLAT_OK;
}

PlatStatus SimProvider::reset() {
    MutexLock lock(mutex_);
    if (!streams_.empty()) return PLAT_ERR_BUSY;
    devices_.clear();
    removed_.clear();
    hasDevices_.store(false, std::memory_order_release);
    clock_ = DRAVIK_SIM_CLOCK_MANUAL;
    multiple_ = 1;
    driftPpm_ = 0.0;
    clear_faults();
    return PLAT_OK;
}

void SimProvider::setClock(DravikSimClock clock, uint32_t multiple) {
    MutexLock lock(mutex_);
    clock_ = clock;
    multiple_ = multiple ? multiple : 1;
}

PlatStatus SimProvider::setClockDrift(double ppm) {
    if (!(ppm >= -10000.0 && ppm <= 10000.0)) return PLAT_ERR_PARAM;
    MutexLock lock(mutex_);
    driftPpm_ = ppm;
    return PLAT_OK;
}

PlatStatus SimProvider::lastPeriod(PlatDeviceId id, bool isInput, uint64_t &framesBefore,
                                   uint64_t &monotonicNs) {
    MutexLock lock(mutex_);
    for (SimStream *stream : streams_)
        if (stream->matches(id, isInput))
            return stream->lastPeriod(framesBefore, monotonicNs) ? PLAT_OK : PLAT_ERR_NOT_SUPPORTED;
    return PLAT_ERR_NOT_SUPPORTED;
}

PlatStatus SimProvider::step(PlatDeviceId id, bool isInput, uint32_t frames) {
    if (frames == 0 || frames > kMaxPeriodFrames) return PLAT_ERR_PARAM;
    MutexLock lock(mutex_);  // a stop waits for the step to finish
    for (SimStream *stream : streams_)
        if (stream->manual() && stream->matches(id, isInput)) return stream->runPeriod(frames);
    return PLAT_ERR_NOT_SUPPORTED;
}

PlatStatus SimProvider::setFeed(PlatDeviceId id, Feed feed, const int16_t *samples, size_t count, bool loop,
                                PlatDeviceId source) {
    if (feed == Feed::Signal && count > 0 && !samples) return PLAT_ERR_PARAM;
    std::shared_ptr<const std::vector<int16_t>> signal;
    try {
        if (feed == Feed::Signal)
            signal = std::make_shared<const std::vector<int16_t>>(samples, samples + count);
    } catch (const std::exception &) {
        return PLAT_ERR_NO_MEMORY;
    }
    MutexLock lock(mutex_);
    SimDevice *device = find(id);
    if (!device) return PLAT_ERR_PARAM;
    if (feed == Feed::Loopback) {
        SimDevice *from = find(source);
        if (!from || !from->played) return PLAT_ERR_PARAM;
    }
    device->feed = feed;
    device->signal = std::move(signal);
    device->loop = loop;
    device->loopbackSource = source;
    return PLAT_OK;
}

size_t SimProvider::readPlayback(PlatDeviceId id, int16_t *out, size_t max) {
    if (!out) return 0;
    MutexLock lock(mutex_);
    SimDevice *device = find(id);
    return device && device->played ? device->played->pop(out, max) : 0;
}

PlatStatus SimProvider::streamFormat(PlatDeviceId id, bool isInput, PlatStreamFormat &out) {
    MutexLock lock(mutex_);
    for (SimStream *stream : streams_) {
        if (stream->matches(id, isInput)) {
            out = stream->config().clientFormat;
            return PLAT_OK;
        }
    }
    return PLAT_ERR_NOT_SUPPORTED;
}

uint64_t SimProvider::counter(PlatDeviceId id, std::atomic<uint64_t> SimDevice::*which) {
    MutexLock lock(mutex_);
    SimDevice *device = find(id);
    return device ? (device->*which).load() : 0;
}

}  // namespace dravik::platform

using dravik::platform::Feed;
using dravik::platform::SimDevice;
using dravik::platform::SimProvider;

extern "C" {

PlatStatus dravik_sim_add_device(const char *name, const char *uid, PlatDeviceId id, uint32_t inputChannels,
                                 uint32_t outputChannels) {
    return SimProvider::instance().addDevice(name, uid, id, inputChannels, outputChannels);
}

PlatStatus dravik_sim_remove_device(PlatDeviceId id) { return SimProvider::instance().removeDevice(id); }

PlatStatus dravik_sim_set_stream_buffers(PlatDeviceId id, PlatBool isInput, uint32_t buffers) {
    return SimProvider::instance().setStreamBuffers(id, isInput != 0, buffers);
}

PlatStatus dravik_sim_reset(void) { return SimProvider::instance().reset(); }

PlatStatus dravik_sim_inject_fault(const DravikSimFault *fault) {
    if (!fault) return PLAT_ERR_PARAM;
    return dravik::platform::arm_fault(fault->call, fault->property, fault->status, fault->skip,
                                       fault->times);
}

void dravik_sim_clear_faults(void) { dravik::platform::clear_faults(); }

void dravik_sim_set_clock(DravikSimClock clock, uint32_t multiple) {
    SimProvider::instance().setClock(clock, multiple);
}

PlatStatus dravik_sim_set_clock_drift(double ppm) { return SimProvider::instance().setClockDrift(ppm); }

PlatStatus dravik_sim_last_period(PlatDeviceId id, PlatBool isInput, uint64_t *framesBefore,
                                  uint64_t *monotonicNs) {
    if (!framesBefore || !monotonicNs) return PLAT_ERR_PARAM;
    return SimProvider::instance().lastPeriod(id, isInput != 0, *framesBefore, *monotonicNs);
}

PlatStatus dravik_sim_step(PlatDeviceId id, PlatBool isInput, uint32_t frames) {
    return SimProvider::instance().step(id, isInput != 0, frames);
}

PlatStatus dravik_sim_feed_silence(PlatDeviceId id) {
    return SimProvider::instance().setFeed(id, Feed::Silence, nullptr, 0, false, 0);
}

PlatStatus dravik_sim_feed_signal(PlatDeviceId id, const int16_t *samples, size_t count, PlatBool loop) {
    return SimProvider::instance().setFeed(id, Feed::Signal, samples, count, loop != 0, 0);
}

PlatStatus dravik_sim_feed_loopback(PlatDeviceId id, PlatDeviceId source) {
    return SimProvider::instance().setFeed(id, Feed::Loopback, nullptr, 0, false, source);
}

size_t dravik_sim_read_playback(PlatDeviceId id, int16_t *out, size_t max) {
    return SimProvider::instance().readPlayback(id, out, max);
}

PlatStatus dravik_sim_stream_format(PlatDeviceId id, PlatBool isInput, PlatStreamFormat *format) {
    if (!format) return PLAT_ERR_PARAM;
    return SimProvider::instance().streamFormat(id, isInput != 0, *format);
}

uint64_t dravik_sim_frames_captured(PlatDeviceId id) {
    return SimProvider::instance().counter(id, &SimDevice::framesCaptured);
}

uint64_t dravik_sim_frames_played(PlatDeviceId id) {
    return SimProvider::instance().counter(id, &SimDevice::framesPlayed);
}

uint64_t dravik_sim_playback_dropped(PlatDeviceId id) {
    return SimProvider::instance().counter(id, &SimDevice::playbackDropped);
}

}  // extern "C"
