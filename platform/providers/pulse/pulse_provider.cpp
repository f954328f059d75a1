// Sound-server device provider. Host-thread operations are serialised by
// one mutex; running streams never take it (see pulse_stream.h).
#include "providers/pulse/pulse_provider.h"

#include <new>

#include "providers/named_device_provider.h"
#include "providers/pulse/pulse_connection.h"
#include "providers/pulse/pulse_stream.h"

namespace dravik::platform {
namespace {

using pulse::PulseConnection;
using pulse::PulseStream;
using pulse::ServerDevice;
using pulse::ServerDevices;

constexpr PlatDeviceId kFirstDeviceId = 0x10000;
// How long a server that answers may take over a listing or a stream start.
constexpr int kServerTimeoutMs = 5000;
constexpr char kDefaultUid[] = "default";
constexpr char kDefaultName[] = "Default device of the sound server";

uint32_t channels_of(const std::vector<ServerDevice> &list, const std::string &name) {
    for (const ServerDevice &d : list)
        if (d.name == name) return d.channels;
    return 0;
}

DeviceDescription &entry_for(std::vector<DeviceDescription> &devices, const ServerDevice &d) {
    for (DeviceDescription &known : devices)
        if (known.uid == d.name) return known;
    devices.emplace_back();
    devices.back().uid = d.name;
    devices.back().name = d.description;
    return devices.back();
}

std::vector<DeviceDescription> describe(const ServerDevices &server) {
    std::vector<DeviceDescription> devices;
    DeviceDescription fallback;
    fallback.uid = kDefaultUid;
    fallback.name = kDefaultName;
    if (const uint32_t in = channels_of(server.sources, server.defaultSource))
        fallback.inputBuffers.push_back(in);
    if (const uint32_t out = channels_of(server.sinks, server.defaultSink))
        fallback.outputBuffers.push_back(out);
    if (fallback.channels(true) || fallback.channels(false)) devices.push_back(fallback);
    for (const ServerDevice &sink : server.sinks)
        if (sink.channels) entry_for(devices, sink).outputBuffers.assign(1, sink.channels);
    for (const ServerDevice &source : server.sources)
        if (source.channels) entry_for(devices, source).inputBuffers.assign(1, source.channels);
    return devices;
}

class PulseProvider final : public NamedDeviceProvider {
   public:
    PulseProvider() : NamedDeviceProvider(kFirstDeviceId) {}
    const char *name() const override { return "pulse"; }

    PlatStatus startStream(const StreamConfig &config, PeriodHandler &handler,
                           std::unique_ptr<ProviderStream> &out) override {
        std::string uid;
        uint32_t frames = 0;
        if (PlatStatus s = streamTarget(config, uid, frames)) return s;
        if (config.channels == 0 || config.channels > kMaxStreamChannels || !(config.sampleRate > 0.0))
            return PLAT_ERR_FORMAT;
        std::unique_ptr<PulseStream> stream;
        try {
            stream = std::make_unique<PulseStream>(config, frames, handler, counters_);
        } catch (const std::exception &) {
            return PLAT_ERR_NO_MEMORY;
        }
        const char *device = uid == kDefaultUid ? nullptr : uid.c_str();
        if (PlatStatus s = stream->start(device, kServerTimeoutMs)) return s;
        out = std::move(stream);
        return PLAT_OK;
    }

    bool answers(int timeoutMs) { return connection_.ping(timeoutMs); }

   private:
    // A server that does not answer has no devices; ids stay reserved.
    std::vector<DeviceDescription> currentDevices() override {
        ServerDevices server;
        return connection_.listDevices(kServerTimeoutMs, server) ? describe(server)
                                                                 : std::vector<DeviceDescription>{};
    }

    // Lists the devices and answers pings; every stream has a connection of
    // its own, on its own thread (see pulse_stream.h).
    PulseConnection connection_;
};

PulseProvider &provider() {
    static PulseProvider *provider = new PulseProvider;  // never destroyed: its main loop serves the process
    return *provider;
}

}  // namespace

DeviceProvider &pulse_provider() { return provider(); }

bool pulse_server_answers(int timeoutMs) { return provider().answers(timeoutMs); }

}  // namespace dravik::platform
