// ALSA device provider. Host-thread operations are serialised by one mutex;
// running streams never take it (each has its own I/O thread, see alsa_pcm).
#include "providers/alsa/alsa_provider.h"

#include <errno.h>

#include <map>
#include <mutex>
#include <new>

#include "providers/alsa/alsa_pcm.h"

namespace dravik::platform {
namespace {

constexpr PlatDeviceId kFirstDeviceId = 0x100;

class AlsaStream final : public ProviderStream {
   public:
    explicit AlsaStream(PeriodHandler &handler) : handler_(handler) {}
    ~AlsaStream() override { stop(); }

    int start(const std::string &uid, const StreamConfig &config, uint32_t periodFrames) {
        return pcm_.start(uid, config.isInput, static_cast<unsigned>(config.sampleRate + 0.5),
                          config.channels, periodFrames, &AlsaStream::onPeriod, this);
    }
    void stop() override { pcm_.stop(); }

   private:
    static void onPeriod(void *context, int16_t *samples, uint32_t frames) {
        static_cast<AlsaStream *>(context)->handler_.onPeriod(samples, frames);
    }

    PeriodHandler &handler_;
    alsa::PcmStream pcm_;
};

PlatStatus status_of(int error) {
    switch (error) {
        case -ENOENT:
        case -ENODEV:
        case -EBUSY:
        case -ECONNREFUSED: return PLAT_ERR_BAD_DEVICE;
        case -EINVAL: return PLAT_ERR_FORMAT;
        case -ENOMEM: return PLAT_ERR_NO_MEMORY;
        default: return PLAT_ERR_NOT_SUPPORTED;
    }
}

class AlsaProvider final : public DeviceProvider {
   public:
    void listDevices(std::vector<DeviceDescription> &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        refresh();
        out = devices_;
    }

    bool findDevice(PlatDeviceId id, DeviceDescription &out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (devices_.empty()) refresh();
        const DeviceDescription *device = find(id);
        if (device) out = *device;
        return device != nullptr;
    }

    PlatStatus setPeriodFrames(PlatDeviceId id, bool isInput, uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!find(id)) return PLAT_ERR_BAD_DEVICE;
        if (frames < kMinPeriodFrames || frames > kMaxPeriodFrames) return PLAT_ERR_PARAM;
        periods_[{id, isInput}] = frames;
        return PLAT_OK;
    }

    PlatStatus getPeriodFrames(PlatDeviceId id, bool isInput, uint32_t &frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!find(id)) return PLAT_ERR_BAD_DEVICE;
        frames = period(id, isInput);
        return PLAT_OK;
    }

    PlatStatus startStream(const StreamConfig &config, PeriodHandler &handler,
                           std::unique_ptr<ProviderStream> &out) override {
        std::string uid;
        uint32_t frames = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const DeviceDescription *device = find(config.device);
            if (!device || device->channels(config.isInput) == 0) return PLAT_ERR_BAD_DEVICE;
            uid = device->uid;
            frames = period(config.device, config.isInput);
        }
        std::unique_ptr<AlsaStream> stream(new (std::nothrow) AlsaStream(handler));
        if (!stream) return PLAT_ERR_NO_MEMORY;
        if (const int error = stream->start(uid, config, frames)) return status_of(error);
        out = std::move(stream);
        return PLAT_OK;
    }

   private:
    void refresh() {
        devices_.clear();
        for (const alsa::PcmHint &hint : alsa::list_pcm_hints()) {
            DeviceDescription d;
            d.name = hint.description;
            d.uid = hint.name;
            if (const unsigned in = hint.input ? alsa::probe_channels(hint.name, true) : 0)
                d.inputBuffers.push_back(in);
            if (const unsigned out = hint.output ? alsa::probe_channels(hint.name, false) : 0)
                d.outputBuffers.push_back(out);
            if (d.inputBuffers.empty() && d.outputBuffers.empty()) continue;
            auto known = ids_.find(d.uid);
            d.id = known != ids_.end() ? known->second : (ids_[d.uid] = nextId_++);
            devices_.push_back(std::move(d));
        }
    }

    const DeviceDescription *find(PlatDeviceId id) const {
        for (const DeviceDescription &d : devices_)
            if (d.id == id) return &d;
        return nullptr;
    }

    uint32_t period(PlatDeviceId id, bool isInput) const {
        auto set = periods_.find({id, isInput});
        return set != periods_.end() ? set->second : kDefaultPeriodFrames;
    }

    std::mutex mutex_;
    std::vector<DeviceDescription> devices_;
    std::map<std::string, PlatDeviceId> ids_;
    PlatDeviceId nextId_ = kFirstDeviceId;
    std::map<std::pair<PlatDeviceId, bool>, uint32_t> periods_;
};

}  // namespace

DeviceProvider &alsa_provider() {
    static AlsaProvider provider;
    return provider;
}

}  // namespace dravik::platform
