// ALSA device provider. Host-thread operations are serialised by one mutex;
// running streams never take it (each has its own I/O thread, see alsa_pcm).
#include "providers/alsa/alsa_provider.h"

#include <errno.h>

#include <new>

#include "providers/alsa/alsa_pcm.h"
#include "providers/named_device_provider.h"

namespace dravik::platform {
namespace {

constexpr PlatDeviceId kFirstDeviceId = 0x100;

// ALSA's own discarding PCM: playback goes nowhere and capture is silence.
constexpr char kDiscardingPcm[] = "null";

class AlsaStream final : public ProviderStream {
   public:
    explicit AlsaStream(PeriodHandler &handler) : handler_(handler) {}
    ~AlsaStream() override { stop(); }

    int start(const std::string &uid, const StreamConfig &config, uint32_t periodFrames,
              StreamCounters &counters) {
        return pcm_.start(uid, config.isInput, static_cast<unsigned>(config.sampleRate + 0.5),
                          config.channels, periodFrames, &AlsaStream::onPeriod, this, counters);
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

class AlsaProvider final : public NamedDeviceProvider {
   public:
    AlsaProvider() : NamedDeviceProvider(kFirstDeviceId) {}
    const char *name() const override { return "alsa"; }

    PlatStatus startStream(const StreamConfig &config, PeriodHandler &handler,
                           std::unique_ptr<ProviderStream> &out) override {
        std::string uid;
        uint32_t frames = 0;
        if (PlatStatus s = streamTarget(config, uid, frames)) return s;
        std::unique_ptr<AlsaStream> stream(new (std::nothrow) AlsaStream(handler));
        if (!stream) return PLAT_ERR_NO_MEMORY;
        if (const int error = stream->start(uid, config, frames, counters_)) return status_of(error);
        out = std::move(stream);
        return PLAT_OK;
    }

   private:
    std::vector<DeviceDescription> currentDevices() override {
        std::vector<DeviceDescription> devices;
        for (const alsa::PcmHint &hint : alsa::list_pcm_hints()) {
            if (hint.name == kDiscardingPcm) continue;
            DeviceDescription d;
            d.name = hint.description;
            d.uid = hint.name;
            if (const unsigned in = hint.input ? alsa::probe_channels(hint.name, true) : 0)
                d.inputBuffers.push_back(in);
            if (const unsigned out = hint.output ? alsa::probe_channels(hint.name, false) : 0)
                d.outputBuffers.push_back(out);
            if (d.inputBuffers.empty() && d.outputBuffers.empty()) continue;
            devices.push_back(std::move(d));
        }
        return devices;
    }
};

}  // namespace

DeviceProvider &alsa_provider() {
    static AlsaProvider *provider = new AlsaProvider;  // never destroyed: streams may outlive statics
    return *provider;
}

}  // namespace dravik::platform
