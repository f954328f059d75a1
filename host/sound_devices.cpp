#include "sound_devices.h"

#include "dravikplatform/hal.h"
#include "dravikplatform/simulation.h"

const char kSimulatedMicUid[] = "sim:microphone";
const char kSimulatedSpeakersUid[] = "sim:speakers";

bool use_simulated_devices_if_none(bool force) {
    uint32_t size = 0;
    const bool none =
        plat_hardware_get_property_info(PLAT_HARDWARE_PROPERTY_DEVICES, &size, nullptr) != PLAT_OK ||
        size == 0;
    if (!none && !force) return false;
    dravik_sim_add_device("Simulated Microphone", kSimulatedMicUid, kSimulatedMicId, 1, 0);
    dravik_sim_add_device("Simulated Speakers", kSimulatedSpeakersUid, kSimulatedSpeakersId, 0, 2);
    dravik_sim_add_device("Simulated Headset", "sim:headset", 103, 1, 1);
    return true;
}
