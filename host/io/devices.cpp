#include "io/devices.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "dravikmacaudio.h"
#include "dravikplatform/hal.h"
#include "dravikplatform/provider_stats.h"
#include "dravikplatform/simulation.h"
#include "dravikplatform/strings.h"
#include "io/clock.h"
#include "io/messages.h"
#include "io/period_clock.h"
#include "io/virtual_clock.h"

namespace {

// A name and UID field of the sound library holds up to 4096 bytes.
constexpr size_t kFieldBytes = 4096;

std::vector<DeviceEntry> read_list(int count, void (*get)(char *, char *, int)) {
    std::vector<DeviceEntry> list;
    std::vector<char> name(kFieldBytes), uid(kFieldBytes);
    for (int i = 0; i < count; ++i) {
        name[0] = uid[0] = '\0';
        get(name.data(), uid.data(), i);
        list.push_back(DeviceEntry{name.data(), uid.data()});
    }
    return list;
}

DeviceLists current_lists() {
    DravikProviderStats stats{};
    dravik_provider_stats(&stats);
    return DeviceLists{read_list(sound_getRecordDeviceCount(), sound_getRecordDeviceName),
                       read_list(sound_getPlaybackDeviceCount(), sound_getPlaybackDeviceName),
                       stats.provider ? stats.provider : ""};
}

bool has_uid(const std::vector<DeviceEntry> &list, const std::string &uid) {
    return std::any_of(list.begin(), list.end(), [&](const DeviceEntry &d) { return d.uid == uid; });
}

// The microphone hears what the speaker plays (or the choice's signal), on a
// clock `speed` times real time, or on the manual clock when a task clock
// steps them.
bool declare_simulated_loopback(const DeviceChoice &choice) {
    if (!declare_simulated_devices()) return false;
    const std::vector<int16_t> *signal = choice.sim_capture;
    const PlatStatus fed = signal ? dravik_sim_feed_signal(kSimCaptureId, signal->data(), signal->size(), 1)
                                  : dravik_sim_feed_loopback(kSimCaptureId, kSimPlaybackId);
    if (fed != 0 || dravik_sim_set_clock_drift(choice.sim_drift_ppm) != 0) return false;
    if (choice.step_clock)
        dravik_sim_set_clock(DRAVIK_SIM_CLOCK_MANUAL, 1);
    else
        dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, choice.sim_speed);
    return true;
}

// Between two looks at the FIFOs while a change may come: a frame waits no
// longer than that for the host to notice it. A change seen after a gap of
// up to kPreciseNs dates the device's period; the host wakes up to kGuardNs
// before the next capture period is due. Playback's next period is seen as late as
// a poll step after it falls due would see it (a quarter period at most):
// the host sleeps until then instead of waking before it and polling.
constexpr int64_t kPollNs = 250'000;
constexpr int64_t kPreciseNs = 500'000;
constexpr int64_t kGuardNs = 750'000;
constexpr int64_t kPlaybackLateNs = kPollNs;
constexpr int64_t kSilentDeviceNs = 3'000'000'000;

// The platform's id of the device whose UID is `uid`; 0: none.
PlatDeviceId platform_device(const std::string &uid) {
    uint32_t size = 0;
    if (plat_hardware_get_property_info(PLAT_HARDWARE_PROPERTY_DEVICES, &size, nullptr) != PLAT_OK) return 0;
    std::vector<PlatDeviceId> ids(size / sizeof(PlatDeviceId));
    size = static_cast<uint32_t>(ids.size() * sizeof(PlatDeviceId));
    if (ids.empty() ||
        plat_hardware_get_property(PLAT_HARDWARE_PROPERTY_DEVICES, &size, ids.data()) != PLAT_OK)
        return 0;
    ids.resize(size / sizeof(PlatDeviceId));
    std::vector<char> text(kFieldBytes);
    for (PlatDeviceId id : ids) {
        PlatStringRef ref = nullptr;
        uint32_t bytes = sizeof ref;
        if (plat_device_get_property(id, 0, 0, PLAT_DEVICE_PROPERTY_UID, &bytes, &ref) != PLAT_OK || !ref)
            continue;
        const bool same = plat_string_get_cstring(ref, text.data(), static_cast<int32_t>(text.size()),
                                                  PLAT_ENCODING_UTF8) &&
                          uid == text.data();
        plat_release(ref);
        if (same) return id;
    }
    return 0;
}

// Asks the device of `uid` for periods of `frames` in one direction, after
// the sound library's set-up asked for FRAMESIZE: it takes effect when the
// stream starts.
bool set_device_period(const std::string &uid, bool is_input, int frames) {
    const PlatDeviceId id = platform_device(uid);
    const uint32_t value = static_cast<uint32_t>(frames);
    return id != 0 &&
           plat_device_set_property(id, nullptr, 0, is_input, PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE,
                                    sizeof value, &value) == PLAT_OK;
}

}  // namespace

SoundDevices::SoundDevices(Clock &clock) : clock_(clock) {}

SoundDevices::~SoundDevices() { stop(); }

const char kSimCaptureUid[] = "sim-capture";
const char kSimPlaybackUid[] = "sim-playback";

bool declare_simulated_devices() {
    return dravik_sim_reset() == 0 &&
           dravik_sim_add_device("Simulated microphone", kSimCaptureUid, kSimCaptureId, 1, 0) == 0 &&
           dravik_sim_add_device("Simulated speaker", kSimPlaybackUid, kSimPlaybackId, 0, 1) == 0;
}

std::string default_device_uid(const std::vector<DeviceEntry> &list) {
    if (has_uid(list, "default")) return "default";
    return list.empty() ? "" : list.front().uid;
}

std::vector<DeviceEntry> in_server_order(const std::vector<DeviceEntry> &list) {
    return std::vector<DeviceEntry>(list.rbegin(), list.rend());
}

const std::vector<std::string> &provider_names() {
    static const std::vector<std::string> names = {"pulse", "alsa", "simulated"};
    return names;
}

DeviceLists list_sound_devices() {
    sound_init();
    sound_enumerateDevices();
    DeviceLists lists = current_lists();
    sound_cleanup();
    return lists;
}

// Starts the library on the devices `choice` names, or on the machine's
// defaults; on simulated loopback devices when it asks for them, or when it
// names none and the machine has none. Each device is enumerated (and so
// reported by the library) once.
bool SoundDevices::choose(const DeviceChoice &choice, DeviceLists *lists, std::string *error) {
    simulated_ = choice.simulated;
    capture_uid_ = choice.capture_uid;
    playback_uid_ = choice.playback_uid;
    for (;;) {
        if (simulated_) {
            if (!declare_simulated_loopback(choice)) {
                *error = "cannot declare the simulated devices";
                return false;
            }
            capture_uid_ = kSimCaptureUid;
            playback_uid_ = kSimPlaybackUid;
        }
        sound_init();
        initialized_ = true;
        sound_enumerateDevices();
        *lists = current_lists();
        const bool none =
            default_device_uid(lists->capture).empty() || default_device_uid(lists->playback).empty();
        if (simulated_ || !choice.capture_uid.empty() || !choice.playback_uid.empty() || !none) return true;
        if (logging(LogLevel::kInfo)) fprintf(stderr, "No sound devices: using simulated loopback devices\n");
        sound_cleanup();
        initialized_ = false;
        simulated_ = true;
    }
}

bool SoundDevices::start(const DeviceChoice &choice, uint32_t rate, int frame, std::string *error) {
    stop();
    DeviceLists lists;
    if (!choose(choice, &lists, error)) return false;
    rate_ = rate;
    period_ = choice.period > 0 ? choice.period : FRAMESIZE;
    // The cushion: one device period plus two host frames, since capture and
    // playback periods need not line up with the host's frames.
    cushion_ = choice.playback_cushion > 0 ? choice.playback_cushion : period_ + 2 * frame;
    step_request_ = simulated_ ? choice.step_clock : nullptr;
    drift_ppm_ = choice.sim_drift_ppm;
    return open_streams(lists, error);
}

bool SoundDevices::reopen(std::string *error) {
    close_streams();
    sound_init();
    initialized_ = true;
    sound_enumerateDevices();
    return open_streams(current_lists(), error);
}

// Both streams opened and started on the chosen devices, from `lists`: what
// the started library has just enumerated.
bool SoundDevices::open_streams(const DeviceLists &lists, std::string *error) {
    loss_.clear();
    if (capture_uid_.empty()) capture_uid_ = default_device_uid(lists.capture);
    if (playback_uid_.empty()) playback_uid_ = default_device_uid(lists.playback);
    if (!has_uid(lists.capture, capture_uid_)) {
        *error = "no capture device with UID '" + capture_uid_ + "' (see 'dravik devices')";
        return false;
    }
    if (!has_uid(lists.playback, playback_uid_)) {
        *error = "no playback device with UID '" + playback_uid_ + "' (see 'dravik devices')";
        return false;
    }
    if (!sound_initRecord(capture_uid_.c_str()) || !sound_setupRecordDevice(rate_, 16, 1)) {
        *error = "cannot open the capture device '" + capture_uid_ + "'";
        return false;
    }
    if (!sound_initPlayback(playback_uid_.c_str()) || !sound_setupPlaybackDevice(rate_, 16, 1)) {
        *error = "cannot open the playback device '" + playback_uid_ + "'";
        return false;
    }
    if (period_ != FRAMESIZE && (!set_device_period(capture_uid_, true, period_) ||
                                 !set_device_period(playback_uid_, false, period_))) {
        *error = "the devices do not take periods of " + std::to_string(period_) + " frames";
        return false;
    }
    std::vector<int16_t> silence(static_cast<size_t>(cushion_), 0);
    sound_outputData(silence.data(), cushion_);
    capture_seen_ = sound_getRecordBufferlen();
    playback_seen_ = sound_getPlayBufferlen();
    capture_clock_ = std::make_unique<PeriodClock>(static_cast<int>(rate_), kPreciseNs, kGuardNs);
    playback_clock_ =
        std::make_unique<PeriodClock>(static_cast<int>(rate_), kPreciseNs, kGuardNs, kPlaybackLateNs);
    if (!(playing_ = sound_play()) || !(recording_ = sound_record())) {
        *error = "cannot start the streams";
        return false;
    }
    DravikProviderStats stats{};
    dravik_provider_stats(&stats);
    failed_at_start_ = stats.failedStreams;
    started_ns_ = clock_.now_ns();
    if (step_request_) step_on(*step_request_, rate_, drift_ppm_);
    return true;
}

// True (and the loss said) when a stream of the provider failed since the
// streams started.
bool SoundDevices::streams_failed() {
    DravikProviderStats stats{};
    dravik_provider_stats(&stats);
    if (stats.failedStreams <= failed_at_start_) return false;
    const unsigned long long failed = stats.failedStreams - failed_at_start_;
    loss_ = failed == 1 ? "a device stream failed" : std::to_string(failed) + " device streams failed";
    return true;
}

// A capture period delivers what was recorded before its time and a
// playback period plays from its time on, so at the same time the capture
// period runs first: the microphone never hears a period as it is played.
void SoundDevices::step_on(TaskClock &clock, uint32_t rate, double drift_ppm) {
    const int64_t now = clock.now_ns();
    step_clock_ = &clock;
    const uint32_t period = static_cast<uint32_t>(period_);
    step_periods_[0] = step_periods_[1] = SimPeriod{};
    step_tasks_[0] =
        schedule_sim_periods(clock, kSimCaptureId, true, rate, period, drift_ppm, now, &step_periods_[0]);
    step_tasks_[1] =
        schedule_sim_periods(clock, kSimPlaybackId, false, rate, period, drift_ppm, now, &step_periods_[1]);
}

bool SoundDevices::last_period(bool is_input, uint64_t *frames_before, uint64_t *ns) const {
    if (!step_clock_)
        return dravik_sim_last_period(is_input ? kSimCaptureId : kSimPlaybackId, is_input ? 1 : 0,
                                      frames_before, ns) == PLAT_OK;
    const SimPeriod &period = step_periods_[is_input ? 0 : 1];
    if (!period.ran) return false;
    *frames_before = period.frames_before;
    *ns = static_cast<uint64_t>(period.ns);
    return true;
}

DeviceStart SoundDevices::started(int capture_count) {
    if (!loss_.empty() || streams_failed()) return DeviceStart::kLost;
    if (sound_getRecordBufferlen() >= capture_count) return DeviceStart::kRunning;
    if (clock_.now_ns() - started_ns_ <= kSilentDeviceNs) return DeviceStart::kStarting;
    loss_ = "the capture device '" + capture_uid_ + "' delivers no audio";
    return DeviceStart::kLost;
}

bool SoundDevices::capture(int16_t *samples, int count, std::string *error) {
    if (!wait_for_audio(count, 0, error)) return false;
    sound_inputData(samples, count);
    capture_seen_ -= count;
    return true;
}

bool SoundDevices::wait_for_audio(int capture_count, int playback_low, std::string *error) {
    if (!capture_clock_ || !playback_clock_) {
        *error = "the sound devices are not running";
        return false;
    }
    if (!loss_.empty()) {
        *error = loss_;
        return false;
    }
    const int64_t deadline = clock_.now_ns() + kSilentDeviceNs;
    for (;;) {
        if (streams_failed()) {
            *error = loss_;
            return false;
        }
        const int64_t now = clock_.now_ns();
        const int captured = sound_getRecordBufferlen(), queued = sound_getPlayBufferlen();
        capture_clock_->look(captured - capture_seen_, now);
        playback_clock_->look(playback_seen_ - queued, now);
        capture_seen_ = captured;
        playback_seen_ = queued;
        if (captured >= capture_count || queued < playback_low) return true;
        if (now > deadline) {
            *error = loss_ = "the capture device '" + capture_uid_ + "' delivers no audio";
            return false;
        }
        sleep_until_due(capture_count, playback_low);
    }
}

// Until the guard before the period of either device that can end the wait
// (the capture period that completes `capture_count` samples, the playback
// period that takes the queue below `playback_low`), or one poll step while a
// clock is not in step.
void SoundDevices::sleep_until_due(int capture_count, int playback_low) const {
    int64_t wake = capture_clock_->quiet_until(capture_clock_->changes_for(capture_count - capture_seen_));
    if (playback_low > 0) {
        const int64_t playback =
            playback_clock_->quiet_until(playback_clock_->changes_for(playback_seen_ - playback_low + 1));
        wake = wake && playback ? std::min(wake, playback) : 0;
    }
    sleep_until_or_poll(clock_, wake, kPollNs);
}

void SoundDevices::play(const int16_t *samples, int count) {
    sound_outputData(const_cast<int16_t *>(samples), count);
    playback_seen_ += count;
}

int SoundDevices::capture_queued() const { return sound_getRecordBufferlen(); }

int SoundDevices::playback_queued() const { return sound_getPlayBufferlen(); }

void SoundDevices::close_streams() {
    if (step_clock_)
        for (int &task : step_tasks_) step_clock_->cancel(std::exchange(task, 0));
    step_clock_ = nullptr;
    if (recording_) sound_exitRecord();
    if (playing_) sound_exitPlayback();
    recording_ = playing_ = false;
    if (initialized_) sound_cleanup();
    initialized_ = false;
    capture_clock_.reset();
    playback_clock_.reset();
}

void SoundDevices::stop() {
    close_streams();
    loss_.clear();
    if (simulated_) dravik_sim_reset();
    simulated_ = false;
}
