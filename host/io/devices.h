// The host's side of the sound library: choosing, opening, running and
// closing one capture and one playback device, real or simulated.
#ifndef DRAVIK_HOST_IO_DEVICES_H
#define DRAVIK_HOST_IO_DEVICES_H

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/virtual_clock.h"

class Clock;
class PeriodClock;

struct DeviceEntry {
    std::string name;
    std::string uid;
};

struct DeviceLists {
    std::vector<DeviceEntry> capture;  // in the library's order: the server's reversed
    std::vector<DeviceEntry> playback;
    std::string provider;  // the platform's device provider that listed them
};

// Starts the sound library, enumerates and returns both lists (in the
// library's order), and ends the library again.
DeviceLists list_sound_devices();
// A list in the sound server's (the platform's) order: the library puts the
// platform's last device first.
std::vector<DeviceEntry> in_server_order(const std::vector<DeviceEntry> &list);
// The UID the host uses when none is given: "default" when the list has it,
// else the library's first device; empty for an empty list.
std::string default_device_uid(const std::vector<DeviceEntry> &list);

// The names DRAVIK_AUDIO_PROVIDER takes ("pulse", "alsa", "simulated"), as
// dravikplatform/provider_stats.h lists them.
const std::vector<std::string> &provider_names();

// The simulated devices the host uses on machines without sound devices: a
// mono microphone and a mono speaker.
extern const char kSimCaptureUid[];
extern const char kSimPlaybackUid[];
constexpr uint32_t kSimCaptureId = 1;
constexpr uint32_t kSimPlaybackId = 2;

// Replaces whatever simulated devices were declared by those two; the
// simulated platform then serves them instead of the machine's devices.
bool declare_simulated_devices();

// Streams just (re)opened: delivering, not yet, or lost (SoundDevices::loss
// says why).
enum class DeviceStart { kRunning, kStarting, kLost };

struct DeviceChoice {
    std::string capture_uid;   // empty: choose
    std::string playback_uid;  // empty: choose
    bool simulated = false;    // use simulated loopback devices
    uint32_t sim_speed = 1;    // simulated clock, in multiples of real time
    // Simulated devices only: what the microphone hears instead of the
    // speaker (looped; none: the speaker), and the clock's offset in ppm.
    const std::vector<int16_t> *sim_capture = nullptr;
    double sim_drift_ppm = 0.0;
    // Simulated devices only: when set, they run on the platform's manual
    // clock, a period at a time by tasks of this clock (a virtual clock);
    // else each on its own thread. It must outlive the devices.
    TaskClock *step_clock = nullptr;
    // Silence queued for playback before it starts, in samples; 0: one
    // device period plus two host frames.
    int playback_cushion = 0;
    // The device period in frames, 16 to FRAMESIZE (the sound library's
    // capture buffer holds FRAMESIZE); 0: FRAMESIZE, the library's own.
    int period = 0;
};

class SoundDevices {
   public:
    // `clock` times the waits for the devices; it must outlive them.
    explicit SoundDevices(Clock &clock);
    SoundDevices(const SoundDevices &) = delete;
    SoundDevices &operator=(const SoundDevices &) = delete;
    ~SoundDevices();

    // Opens, sets up (mono PCM16 at `rate`) and starts both streams, with
    // a cushion of silence queued for playback.
    bool start(const DeviceChoice &choice, uint32_t rate, int frame, std::string *error);
    // Waits until `count` captured samples are there and takes them; false
    // (with the error) as wait_for_audio.
    bool capture(int16_t *samples, int count, std::string *error);
    void play(const int16_t *samples, int count);
    int capture_queued() const;
    int playback_queued() const;
    // Waits until `capture_count` captured samples are there or fewer than
    // `playback_low` are queued for playback; false (with the error) when
    // the devices are lost (see loss). It sleeps until the devices' next
    // period is due (period_clock.h), then polls.
    bool wait_for_audio(int capture_count, int playback_low, std::string *error);
    // Why the running streams no longer serve the host, "" while they do:
    // a stream of the provider ended on its own since they started (its
    // device or the sound server went away), or the capture device
    // delivered nothing for 3 s. Set when wait_for_audio sees it.
    const std::string &loss() const { return loss_; }
    // Closes the streams and opens, sets up and starts them again as start
    // did, on the same devices, with the same cushion (simulated devices as
    // they are declared now: they are not declared again). False, with why,
    // while the devices cannot be opened; the streams are closed then, and
    // reopen may be tried again.
    bool reopen(std::string *error);
    // Whether the streams opened last run: kRunning once `capture_count`
    // samples were captured; kLost when a stream failed or nothing was
    // captured for 3 s after they started. Does not wait.
    DeviceStart started(int capture_count);
    void stop();
    // Simulated devices: the latest period of the capture (`is_input`) or
    // playback stream, as dravik_sim_last_period gives it, but for devices
    // stepped on a clock on that clock's time. False when none ran yet.
    bool last_period(bool is_input, uint64_t *frames_before, uint64_t *ns) const;

    const std::string &capture_uid() const { return capture_uid_; }
    const std::string &playback_uid() const { return playback_uid_; }
    // The device period the streams were asked for, in frames.
    int period() const { return period_; }

   private:
    bool choose(const DeviceChoice &choice, DeviceLists *lists, std::string *error);
    bool open_streams(const DeviceLists &lists, std::string *error);
    void close_streams();
    bool streams_failed();
    void sleep_until_due(int capture_count, int playback_low) const;
    void step_on(TaskClock &clock, uint32_t rate, double drift_ppm);

    // The FIFOs' lengths at the last look, less (capture) or plus (playback)
    // what the host took or queued since: the rest of a change is the device's.
    int capture_seen_ = 0, playback_seen_ = 0;
    std::unique_ptr<PeriodClock> capture_clock_, playback_clock_;

    Clock &clock_;
    // What start was given, for reopen: the rate, the period, the playback
    // cushion in samples, and the clock that steps simulated devices (null:
    // none).
    uint32_t rate_ = 0;
    int period_ = 0;
    int cushion_ = 0;
    TaskClock *step_request_ = nullptr;
    double drift_ppm_ = 0.0;
    unsigned long long failed_at_start_ = 0;  // the provider's failed streams when the streams started
    int64_t started_ns_ = 0;                  // when they started, on clock_
    std::string loss_;
    TaskClock *step_clock_ = nullptr;  // steps the simulated devices; null: their threads do
    int step_tasks_[2] = {0, 0};       // capture, playback
    SimPeriod step_periods_[2];        // the latest period each task ran
    bool initialized_ = false;
    bool simulated_ = false;
    bool recording_ = false;
    bool playing_ = false;
    std::string capture_uid_, playback_uid_;
};

#endif
