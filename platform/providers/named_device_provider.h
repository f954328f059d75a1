// The common part of the providers whose devices are known by name (ALSA
// PCMs, sound-server sinks and sources): a device table refreshed from the
// machine on listing, period sizes per device direction, and stream counters.
// A subclass says how to list the devices and how to run a stream.
#ifndef DRAVIK_PLATFORM_NAMED_DEVICE_PROVIDER_H
#define DRAVIK_PLATFORM_NAMED_DEVICE_PROVIDER_H

#include <string>
#include <vector>

#include "common/mutex.h"
#include "providers/device_table.h"
#include "providers/provider.h"
#include "providers/stream_counters.h"

namespace dravik::platform {

class NamedDeviceProvider : public DeviceProvider {
   public:
    StreamStats stats() const override { return counters_.snapshot(); }

    void listDevices(std::vector<DeviceDescription> &out) override {
        MutexLock lock(mutex_);
        table_.replace(currentDevices());
        out = table_.devices();
    }

    bool findDevice(PlatDeviceId id, DeviceDescription &out) override {
        MutexLock lock(mutex_);
        if (table_.empty()) table_.replace(currentDevices());
        const DeviceDescription *device = table_.find(id);
        if (device) out = *device;
        return device != nullptr;
    }

    PlatStatus setPeriodFrames(PlatDeviceId id, bool isInput, uint32_t frames) override {
        MutexLock lock(mutex_);
        return table_.setPeriod(id, isInput, frames);
    }

    PlatStatus getPeriodFrames(PlatDeviceId id, bool isInput, uint32_t &frames) override {
        MutexLock lock(mutex_);
        return table_.getPeriod(id, isInput, frames);
    }

   protected:
    explicit NamedDeviceProvider(PlatDeviceId firstId) : table_(firstId) {}

    // The machine's devices now, in the platform's order (ids are given by the table).
    virtual std::vector<DeviceDescription> currentDevices() = 0;

    // The UID and period of the device a stream is asked for, or a status
    // when there is no such device in that direction.
    PlatStatus streamTarget(const StreamConfig &config, std::string &uid, uint32_t &frames) {
        MutexLock lock(mutex_);
        const DeviceDescription *device = table_.find(config.device);
        if (!device || device->channels(config.isInput) == 0) return PLAT_ERR_BAD_DEVICE;
        uid = device->uid;
        frames = table_.period(config.device, config.isInput);
        return PLAT_OK;
    }

    StreamCounters counters_;

   private:
    // Serialises the host threads' calls; held while the machine is listed.
    // Running streams never take it.
    Mutex mutex_;
    DeviceTable table_ DRAVIK_GUARDED_BY(mutex_);
};

}  // namespace dravik::platform

#endif
