// ALSA PCM access for the ALSA provider: device hints, channel probing, and
// a stream that runs one I/O thread calling back once per period, paced to
// the stream's clock.
#ifndef DRAVIK_PLATFORM_ALSA_PCM_H
#define DRAVIK_PLATFORM_ALSA_PCM_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "providers/stream_counters.h"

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
// interleaved S16 in native byte order. Periods never start faster than the
// stream's rate (see PeriodPacer), whether or not the PCM blocks. Xruns,
// frames and a failure of the device are counted in the counters given.
class PcmStream {
   public:
    using PeriodCallback = void (*)(void *context, int16_t *samples, uint32_t frames);

    PcmStream() = default;
    PcmStream(const PcmStream &) = delete;
    PcmStream &operator=(const PcmStream &) = delete;
    ~PcmStream() { stop(); }

    // Opens `name` through the plug layer (which converts rate, format and
    // channels), with a buffer of two periods where the device takes it
    // (four otherwise), and starts the I/O thread. Returns 0 or a negative errno.
    int start(const std::string &name, bool capture, unsigned rate, unsigned channels, uint32_t period_frames,
              PeriodCallback period, void *context, platform::StreamCounters &counters);
    // Stops the thread and closes the PCM. No callback runs once this returns;
    // it returns within about one period.
    void stop();

    bool running() const { return thread_.joinable() && !failed_.load(); }
    // True once the device failed (disappeared, unrecoverable error); the
    // thread has then ended on its own.
    bool failed() const { return failed_.load(); }

   private:
    void run();
    bool recover(int error);
    void idle() const;

    void *pcm_ = nullptr;
    bool capture_ = false;
    unsigned rate_ = 0;
    unsigned channels_ = 1;
    uint32_t period_frames_ = 0;
    PeriodCallback period_ = nullptr;
    void *context_ = nullptr;
    platform::StreamCounters *counters_ = nullptr;
    std::vector<int16_t> buffer_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
};

}  // namespace dravik::alsa

#endif
