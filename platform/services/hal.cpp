// Hardware and device properties, answered from the active device provider.
#include "dravikplatform/hal.h"

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "dravikplatform/strings.h"
#include "providers/provider.h"
#include "services/faults.h"
#include "services/string_record.h"

namespace {

using namespace dravik::platform;

// Answers property queries in two steps: an info call tells the size and whether the value can be
// set, then a get call fills a buffer of that size. Device calls look the device up in the active
// provider each time and keep nothing between calls. device_property_size is the common table
// behind info, get and set, so the three agree on which properties exist. Only the buffer frame
// size can be set.
uint32_t configuration_size(const DeviceDescription &device, bool isInput) {
    const size_t buffers = (isInput ? device.inputBuffers : device.outputBuffers).size();
    // Counted from the offset of mBuffers, not from sizeof the list, so a direction without
    // buffers needs just the header and each buffer adds one PlatBuffer.
    return static_cast<uint32_t>(offsetof(PlatBufferList, mBuffers) + buffers * sizeof(PlatBuffer));
}

// For an unknown property size keeps its old value and writable is 0.
PlatStatus device_property_size(const DeviceDescription &device, bool isInput, PlatPropertyId property,
                                uint32_t &size, PlatBool &writable) {
    writable = 0;
    switch (property) {
        case PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION:
            size = configuration_size(device, isInput);
            return PLAT_OK;
        case PLAT_DEVICE_PROPERTY_NAME_STRING:
        case PLAT_DEVICE_PROPERTY_UID: size = sizeof(PlatStringRef); return PLAT_OK;
        case PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE:
            size = sizeof(uint32_t);
            writable = 1;
            return PLAT_OK;
        default: return PLAT_ERR_UNKNOWN_PROPERTY;
    }
}

// Needs configuration_size bytes at data, which the get call checks first. Only the channel counts
// carry information; sizes are 0 and data pointers null.
void write_configuration(const DeviceDescription &device, bool isInput, void *data) {
    const std::vector<uint32_t> &buffers = isInput ? device.inputBuffers : device.outputBuffers;
    auto *list = static_cast<PlatBufferList *>(data);
    list->mNumberBuffers = static_cast<uint32_t>(buffers.size());
    PlatBuffer *out = list->mBuffers;
    for (uint32_t channels : buffers) *out++ = PlatBuffer{channels, 0, nullptr};
}

// Stores the handle of the string, not its text. Nothing here releases it, so it passes to the
// caller.
PlatStatus write_string(const std::string &text, void *data) {
    PlatStringRef string = make_string(text);
    if (!string) return PLAT_ERR_NO_MEMORY;
    memcpy(data, &string, sizeof string);
    return PLAT_OK;
}

}  // namespace

extern "C" {

PlatStatus plat_hardware_get_property_info(PlatPropertyId property, uint32_t *size, PlatBool *writable) {
    if (PlatStatus s = injected_fault(Call::HardwareGetPropertyInfo, property)) return s;
    if (!size) return PLAT_ERR_PARAM;
    if (property != PLAT_HARDWARE_PROPERTY_DEVICES) return PLAT_ERR_UNKNOWN_PROPERTY;
    // An enumeration starts here: a sound server that came or went since the
    // last one changes which provider serves the machine's devices.
    refresh_machine_provider();
    std::vector<DeviceDescription> devices;
    // Must follow the refresh, so that the size describes the provider that the get call will then
    // ask.
    active_provider().listDevices(devices);
    *size = static_cast<uint32_t>(devices.size() * sizeof(PlatDeviceId));
    if (writable) *writable = 0;
    return PLAT_OK;
}

PlatStatus plat_hardware_get_property(PlatPropertyId property, uint32_t *size, void *data) {
    if (PlatStatus s = injected_fault(Call::HardwareGetProperty, property)) return s;
    // Null data is accepted with a size of 0, which then yields a count of 0 and PLAT_OK.
    if (!size || (*size > 0 && !data)) return PLAT_ERR_PARAM;
    if (property != PLAT_HARDWARE_PROPERTY_DEVICES) return PLAT_ERR_UNKNOWN_PROPERTY;
    if (*size % sizeof(PlatDeviceId) != 0) return PLAT_ERR_BAD_SIZE;
    std::vector<DeviceDescription> devices;
    active_provider().listDevices(devices);
    // The list may have changed since the size was asked for. Room for 2 ids with 3 devices gives
    // the first 2 and no error; room for 4 gives 3, and size is cut to match.
    const size_t count = std::min(devices.size(), static_cast<size_t>(*size / sizeof(PlatDeviceId)));
    auto *ids = static_cast<PlatDeviceId *>(data);
    for (size_t i = 0; i < count; ++i) ids[i] = devices[i].id;
    *size = static_cast<uint32_t>(count * sizeof(PlatDeviceId));
    return PLAT_OK;
}

PlatStatus plat_device_get_property_info(PlatDeviceId device, uint32_t channel, PlatBool isInput,
                                         PlatPropertyId property, uint32_t *size, PlatBool *writable) {
    if (PlatStatus s = injected_fault(Call::DeviceGetPropertyInfo, property)) return s;
    if (!size) return PLAT_ERR_PARAM;
    (void)channel;
    DeviceDescription description;
    if (!active_provider().findDevice(device, description)) return PLAT_ERR_BAD_DEVICE;
    PlatBool canWrite = 0;
    // Goes into canWrite first because writable may be null. On an unknown property the caller's
    // size is unchanged and writable becomes 0.
    PlatStatus status = device_property_size(description, isInput != 0, property, *size, canWrite);
    if (writable) *writable = canWrite;
    return status;
}

PlatStatus plat_device_get_property(PlatDeviceId device, uint32_t channel, PlatBool isInput,
                                    PlatPropertyId property, uint32_t *size, void *data) {
    if (PlatStatus s = injected_fault(Call::DeviceGetProperty, property)) return s;
    if (!size || !data) return PLAT_ERR_PARAM;
    (void)channel;
    // One reference serves both the lookup and the period query, so both go to the same provider.
    DeviceProvider &provider = active_provider();
    DeviceDescription description;
    if (!provider.findDevice(device, description)) return PLAT_ERR_BAD_DEVICE;
    uint32_t needed = 0;
    PlatBool writable = 0;
    if (PlatStatus s = device_property_size(description, isInput != 0, property, needed, writable)) return s;
    const bool exact = property != PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION;
    // A configuration varies in length, so a larger buffer will do; the other properties have a
    // fixed size and must match it.
    if (exact ? *size != needed : *size < needed) return PLAT_ERR_BAD_SIZE;
    PlatStatus status = PLAT_OK;
    switch (property) {
        case PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION:
            write_configuration(description, isInput != 0, data);
            break;
        case PLAT_DEVICE_PROPERTY_NAME_STRING: status = write_string(description.name, data); break;
        case PLAT_DEVICE_PROPERTY_UID: status = write_string(description.uid, data); break;
        case PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE: {
            uint32_t frames = 0;
            status = provider.getPeriodFrames(device, isInput != 0, frames);
            if (status == PLAT_OK) memcpy(data, &frames, sizeof frames);
            break;
        }
    }
    // Written only on success. For a configuration read into a larger buffer it drops to the bytes
    // in use.
    if (status == PLAT_OK) *size = needed;
    return status;
}

PlatStatus plat_device_set_property(PlatDeviceId device, const PlatTimeStamp *when, uint32_t channel,
                                    PlatBool isInput, PlatPropertyId property, uint32_t size,
                                    const void *data) {
    if (PlatStatus s = injected_fault(Call::DeviceSetProperty, property)) return s;
    // Changes apply at once, so a call that names a time is refused.
    if (!data || when) return PLAT_ERR_PARAM;
    (void)channel;
    DeviceProvider &provider = active_provider();
    DeviceDescription description;
    if (!provider.findDevice(device, description)) return PLAT_ERR_BAD_DEVICE;
    // Tells two refusals apart: a property that does not exist gets PLAT_ERR_UNKNOWN_PROPERTY, one
    // that can only be read gets PLAT_ERR_NOT_SUPPORTED.
    if (property != PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE) {
        uint32_t ignored = 0;
        PlatBool writable = 0;
        PlatStatus s = device_property_size(description, isInput != 0, property, ignored, writable);
        return s != PLAT_OK ? s : PLAT_ERR_NOT_SUPPORTED;
    }
    if (size != sizeof(uint32_t)) return PLAT_ERR_BAD_SIZE;
    uint32_t frames = 0;
    memcpy(&frames, data, sizeof frames);
    // Both limits are themselves allowed. The upper one matters to playback, whose scratch buffer
    // in the output unit holds kMaxPeriodFrames frames.
    if (frames < kMinPeriodFrames || frames > kMaxPeriodFrames) return PLAT_ERR_PARAM;
    return provider.setPeriodFrames(device, isInput != 0, frames);
}

}  // extern "C"
