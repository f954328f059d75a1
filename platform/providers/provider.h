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
// - Xruns are recovered inside the provider and counted in its StreamStats;
//   a device (or sound server) that disappears makes its streams stop
//   calling onPeriod and counts them as failed (stop still returns normally).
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

// What the streams of one provider met since the process started, summed
// over every stream it ran (running or ended).
struct StreamStats {
    uint64_t underflows = 0;      // playback ran out of audio (device or server) and went on
    uint64_t overflows = 0;       // captured audio was lost because it was not taken in time
    uint64_t failedStreams = 0;   // streams that ended on their own: device or server gone
    uint64_t framesPlayed = 0;    // frames the playback handlers filled
    uint64_t framesCaptured = 0;  // frames delivered to the capture handlers
};

class ProviderStream {
   public:
    virtual ~ProviderStream() = default;  // implementations stop first
    virtual void stop() = 0;
};

class DeviceProvider {
   public:
    virtual ~DeviceProvider() = default;

    // Short fixed name ("simulated", "alsa", "pulse"), static storage.
    virtual const char *name() const = 0;
    // Counters of all its streams; any thread, never blocks for long.
    virtual StreamStats stats() const = 0;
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

// The environment variable that names the provider to use.
constexpr char kProviderVariable[] = "DRAVIK_AUDIO_PROVIDER";

// The provider the platform calls use: the one named by kProviderVariable
// when it names one; else the simulated provider when simulated devices
// exist; else the machine's provider (see refresh_machine_provider).
DeviceProvider &active_provider();
// Chooses the machine's provider again: PulseAudio when its server answers
// within a short time, else ALSA. Runs when the device list is read, so a
// sound server that came or went is seen on the next enumeration. Host
// threads only; may block for the connection attempt.
void refresh_machine_provider();
// The provider called `name` ("simulated", "alsa", "pulse"), or null.
DeviceProvider *provider_named(const char *name);

}  // namespace dravik::platform

#endif
