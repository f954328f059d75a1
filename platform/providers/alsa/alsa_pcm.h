// ALSA PCM access for the real-device provider: device hints, channel
// probing, and a stream that runs one I/O thread calling back once per period.
#ifndef DRAVIK_PLATFORM_ALSA_PCM_H
#define DRAVIK_PLATFORM_ALSA_PCM_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dravik::alsa {

struct PcmHint {
    std::string name;         // the PCM name, used as the device UID
    std::string description;  // first line of the hint's description
    bool input;               // the hint allows capture
    bool output;              // the hint allows playback
};

// The PCM hints ALSA reports, in its order, with `default` first when present.
std::vector<PcmHint> list_pcm_hints();

// Largest channel count the PCM opens with in the direction, or 0 when it
// does not open (or opens only while blocking).
unsigned probe_channels(const std::string &name, bool capture);

// One running PCM. The I/O thread calls `period(context, samples, frames)`
// once per period: for capture after reading the period into `samples`, for
// playback before writing what the callback left there. Samples are
// interleaved S16 in native byte order.
class PcmStream {
   public:
    using PeriodCallback = void (*)(void *context, int16_t *samples, uint32_t frames);

    PcmStream() = default;
    PcmStream(const PcmStream &) = delete;
    PcmStream &operator=(const PcmStream &) = delete;
    ~PcmStream() { stop(); }

    // Opens `name` through the plug layer (which converts rate, format and
    // channels) and starts the I/O thread. Returns 0 or a negative errno.
    int start(const std::string &name, bool capture, unsigned rate, unsigned channels, uint32_t period_frames,
              PeriodCallback period, void *context);
    // Stops the thread and closes the PCM. No callback runs once this returns.
    void stop();

    bool running() const { return thread_.joinable() && !failed_.load(); }
    // True once the device failed (disappeared, unrecoverable error); the
    // thread has then ended on its own.
    bool failed() const { return failed_.load(); }
    uint64_t xruns() const { return xruns_.load(); }

   private:
    void run();
    bool recover(int error);

    void *pcm_ = nullptr;
    bool capture_ = false;
    unsigned channels_ = 1;
    uint32_t period_frames_ = 0;
    PeriodCallback period_ = nullptr;
    void *context_ = nullptr;
    std::vector<int16_t> buffer_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<uint64_t> xruns_{0};
};

}  // namespace dravik::alsa

#endif
