// The device providers by name, and the choice among them: the simulated
// devices when a caller declared any, otherwise the machine's own.
#include <string.h>

#include "providers/alsa/alsa_provider.h"
#include "providers/provider.h"
#include "providers/sim/sim_provider.h"

namespace dravik::platform {

namespace {

DeviceProvider &simulated_provider() { return SimProvider::instance(); }

struct ProviderEntry {
    const char *name;
    DeviceProvider &(*instance)();
};

// Every provider the layer is built with, the simulated one first.
constexpr ProviderEntry kProviders[] = {
    {"simulated", simulated_provider},
    {"alsa", alsa_provider},
};

}  // namespace

DeviceProvider *provider_named(const char *name) {
    if (!name) return nullptr;
    for (const ProviderEntry &entry : kProviders)
        if (strcmp(entry.name, name) == 0) return &entry.instance();
    return nullptr;
}

DeviceProvider &real_provider() { return alsa_provider(); }

DeviceProvider &active_provider() {
    SimProvider &sim = SimProvider::instance();
    if (sim.hasDevices()) return sim;
    return real_provider();
}

}  // namespace dravik::platform
