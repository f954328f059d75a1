// The device list of a provider whose devices are known by name (ALSA PCMs,
// sound-server sinks and sources): ids are handed out on the first sight of
// a UID and kept for the life of the process, so a device that goes and
// comes back keeps its id. Period sizes are kept per device direction.
// Not thread-safe: the owning provider serialises the calls.
#ifndef DRAVIK_PLATFORM_DEVICE_TABLE_H
#define DRAVIK_PLATFORM_DEVICE_TABLE_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "providers/provider.h"

namespace dravik::platform {

class DeviceTable {
   public:
    explicit DeviceTable(PlatDeviceId firstId) : nextId_(firstId) {}

    // Replaces the list by `devices` (in the platform's order), giving each
    // the id of its UID.
    void replace(std::vector<DeviceDescription> devices) {
        for (DeviceDescription &d : devices) {
            auto known = ids_.find(d.uid);
            d.id = known != ids_.end() ? known->second : (ids_[d.uid] = nextId_++);
        }
        devices_ = std::move(devices);
    }

    const std::vector<DeviceDescription> &devices() const { return devices_; }
    bool empty() const { return devices_.empty(); }

    const DeviceDescription *find(PlatDeviceId id) const {
        for (const DeviceDescription &d : devices_)
            if (d.id == id) return &d;
        return nullptr;
    }

    PlatStatus setPeriod(PlatDeviceId id, bool isInput, uint32_t frames) {
        if (!find(id)) return PLAT_ERR_BAD_DEVICE;
        if (frames < kMinPeriodFrames || frames > kMaxPeriodFrames) return PLAT_ERR_PARAM;
        periods_[{id, isInput}] = frames;
        return PLAT_OK;
    }

    PlatStatus getPeriod(PlatDeviceId id, bool isInput, uint32_t &frames) const {
        if (!find(id)) return PLAT_ERR_BAD_DEVICE;
        frames = period(id, isInput);
        return PLAT_OK;
    }

    uint32_t period(PlatDeviceId id, bool isInput) const {
        auto set = periods_.find({id, isInput});
        return set != periods_.end() ? set->second : kDefaultPeriodFrames;
    }

   private:
    std::vector<DeviceDescription> devices_;
    std::map<std::string, PlatDeviceId> ids_;
    PlatDeviceId nextId_;
    std::map<std::pair<PlatDeviceId, bool>, uint32_t> periods_;
};

}  // namespace dravik::platform

#endif
