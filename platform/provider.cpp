// Provider selection: the simulated devices when a caller declared any,
// otherwise the machine's own (ALSA) devices.
#include "provider.h"
#include "alsa_provider.h"
#include "sim_provider.h"

namespace dravik::platform {

DeviceProvider &real_provider() { return alsa_provider(); }

DeviceProvider &active_provider() {
    SimProvider &sim = SimProvider::instance();
    if (sim.hasDevices()) return sim;
    return real_provider();
}

}  // namespace dravik::platform
