// Device providers: where the platform layer's devices and audio come from.
//
// The property calls and output units of the platform layer are generic;
// everything device-specific sits behind DeviceProvider. A provider lists
// devices and runs streams: one stream per unit direction, calling the
// unit's PeriodHandler once per I/O period.
//
// What a provider must guarantee:
// - Device ids are non-zero and stable while the device exists; UIDs are
//   persistent UTF-8 strings. listDevices reports the platform's order.
// - A stream calls onPeriod from one thread at a time (its I/O thread, or a
//   manual step), never concurrently with itself, with 1..kMaxPeriodFrames
//   frames of interleaved PCM16 in the stream's channel count.
// - Once ProviderStream::stop (or its destructor) returns, onPeriod is not
//   running and will not run again. stop is never called from onPeriod.
// - The period path (everything between two onPeriod calls on the I/O
//   thread) allocates nothing and takes no lock the host may hold for long.
// - Xruns are recovered inside the provider; a device that disappears makes
//   its streams stop calling onPeriod (stop still returns normally).
// - All other operations run on host threads and may allocate and block.
#ifndef DRAVIK_PLATFORM_PROVIDER_H
#define DRAVIK_PLATFORM_PROVIDER_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "dravikplatform/types.h"

namespace dravik::platform {

constexpr uint32_t kMaxPeriodFrames = 4096;
constexpr uint32_t kMinPeriodFrames = 16;
constexpr uint32_t kDefaultPeriodFrames = 512;
constexpr uint32_t kMaxStreamChannels = 32;

struct DeviceDescription {
    PlatDeviceId id = 0;
    std::string name;
    std::string uid;
    std::vector<uint32_t> inputBuffers;   // channels of each capture stream buffer
    std::vector<uint32_t> outputBuffers;  // channels of each playback stream buffer

    uint32_t channels(bool isInput) const {
        uint32_t sum = 0;
        for (uint32_t c : isInput ? inputBuffers : outputBuffers) sum += c;
        return sum;
    }
};

struct StreamConfig {
    PlatDeviceId device = 0;
    bool isInput = false;
    double sampleRate = 0.0;          // frames per second, > 0
    uint32_t channels = 1;            // 1..kMaxStreamChannels, interleaved PCM16
    PlatStreamFormat clientFormat{};  // what the unit's client renders or supplies (informative)
};

// Implemented by the output unit; called by the provider.
class PeriodHandler {
   public:
    // Capture: `samples` holds `frames` captured frames, readable only during
    // the call. Playback: fill `samples` with `frames` frames to play.
    // Returns the client callback's status.
    virtual PlatStatus onPeriod(int16_t *samples, uint32_t frames) = 0;

   protected:
    ~PeriodHandler() = default;
};

class ProviderStream {
   public:
    virtual ~ProviderStream() = default;  // implementations stop first
    virtual void stop() = 0;
};

class DeviceProvider {
   public:
    virtual ~DeviceProvider() = default;

    // Snapshot of every device, in the platform's order.
    virtual void listDevices(std::vector<DeviceDescription> &out) = 0;
    // Fills `out` and returns true when `id` names a device.
    virtual bool findDevice(PlatDeviceId id, DeviceDescription &out) = 0;
    // Period size for future streams of a device direction.
    virtual PlatStatus setPeriodFrames(PlatDeviceId id, bool isInput, uint32_t frames) = 0;
    virtual PlatStatus getPeriodFrames(PlatDeviceId id, bool isInput, uint32_t &frames) = 0;
    // Starts calling `handler` for `config`. On success `out` owns the running stream.
    virtual PlatStatus startStream(const StreamConfig &config, PeriodHandler &handler,
                                   std::unique_ptr<ProviderStream> &out) = 0;
};

// The simulated provider when simulated devices exist, otherwise the real one.
DeviceProvider &active_provider();
// The provider of the machine's own devices (ALSA's).
DeviceProvider &real_provider();
// The provider called `name` ("simulated", "alsa"), or null.
DeviceProvider *provider_named(const char *name);

}  // namespace dravik::platform

#endif
