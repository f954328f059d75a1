// Provider selection, and the machine's own devices (none until a real
// provider is added: the list is empty and no stream starts).
#include "provider.h"

#include "sim_provider.h"

namespace dravik::platform {
namespace {

class EmptyProvider final : public DeviceProvider {
   public:
    void listDevices(std::vector<DeviceDescription> &out) override { out.clear(); }
    bool findDevice(PlatDeviceId, DeviceDescription &) override { return false; }
    PlatStatus setPeriodFrames(PlatDeviceId, bool, uint32_t) override { return PLAT_ERR_BAD_DEVICE; }
    PlatStatus getPeriodFrames(PlatDeviceId, bool, uint32_t &) override { return PLAT_ERR_BAD_DEVICE; }
    PlatStatus startStream(const StreamConfig &, PeriodHandler &,
                           std::unique_ptr<ProviderStream> &) override {
        return PLAT_ERR_BAD_DEVICE;
    }
};

}  // namespace

DeviceProvider &real_provider() {
    static EmptyProvider provider;
    return provider;
}

DeviceProvider &active_provider() {
    SimProvider &sim = SimProvider::instance();
    if (sim.hasDevices()) return sim;
    return real_provider();
}

}  // namespace dravik::platform
