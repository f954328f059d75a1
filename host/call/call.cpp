// dravik call: the whole voice path for a given time.
//
// Every frame (20 ms, or 10 with --frame 10): capture, echo cancellation against the frame played,
// conditioning, conversion to the network rate and the far end; the far
// end's mix, converted back to the device rate, is played.
#include "call/call.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "call/fifo_playout.h"
#include "call/lockstep_playout.h"
#include "call/networked_far_end.h"
#include "call/simulated_far_end.h"
#include "call/status_line.h"
#include "dravikmacaudio.h"
#include "io/stop_signals.h"
#include "net/protect.h"

namespace {

// Between looks at reopened devices that do not deliver yet.
constexpr int64_t kStartLookNs = 2'000'000;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

Call::Call(const CallSettings &settings, std::unique_ptr<FarEnd> far_end, CallPace pace, Clock &clock,
           TaskClock *device_steps)
    : s_(settings),
      far_end_(std::move(far_end)),
      pace_(pace),
      clock_(clock),
      device_steps_(device_steps),
      devices_(clock),
      watch_(frames_per_second(settings.frame_ms)),
      outage_(settings.reconnect_seconds, frames_per_second(settings.frame_ms)) {}

Call::~Call() {
    playout_.reset();
    far_end_.reset();  // its speakers leave the mixer first
}

bool Call::setup(std::string *error) {
    device_frame_ = frame_samples_at(static_cast<int>(s_.device_rate), static_cast<int>(s_.frame_ms));
    if (!s_.key_file.empty() && !check_key_file(s_.key_file, s_.network.net.allow_shared_key_file, error))
        return false;
    const bool fifo = pace_ == CallPace::kFifo;
    if (!far_end_->start(error) || !uplink_.open(s_, fifo, error) || !mix_.open(s_, error)) return false;
    const int rate = static_cast<int>(s_.device_rate);
    sim_capture_ = simulated_microphone(s_.network, rate);
    const int period = device_period(s_);
    if (s_.network.probe)
        probe_ = std::make_unique<LatencyProbe>(rate, period, devices_, static_cast<int>(s_.network_rate),
                                                &clock_);
    if (fifo)
        playout_ = std::make_unique<FifoPlayout>(devices_, *far_end_, mix_, clock_, watch_, probe_.get(),
                                                 rate, period, device_frame_);
    else
        playout_ = std::make_unique<LockstepPlayout>(devices_, *far_end_, mix_, clock_, device_frame_);
    captured_.assign(static_cast<size_t>(device_frame_), 0);
    silence_.assign(static_cast<size_t>(device_frame_), 0);

    DeviceChoice choice{s_.capture_uid, s_.playback_uid, s_.simulated, static_cast<uint32_t>(s_.sim_speed)};
    choice.sim_capture = sim_capture_.empty() ? nullptr : &sim_capture_;
    choice.sim_drift_ppm = s_.network.sim_drift_ppm;
    choice.step_clock = device_steps_;
    choice.period = period;
    if (fifo) choice.playback_cushion = FifoPlayout::start_level(period);
    hold(s_.device_start_s, true);
    if (!devices_.start(choice, static_cast<uint32_t>(s_.device_rate), device_frame_, error)) return false;
    watch_.start();
    return true;
}

// One device frame of this endpoint's voice, from the capture FIFO to the
// far end.
bool Call::capture_frame(long index, std::string *error) {
    if (!devices_.capture(captured_.data(), device_frame_, error)) return false;
    if (probe_) probe_->captured(captured_.data(), captured_.size());
    const int16_t *reference = playout_->take_reference();
    return uplink_.send(captured_.data(), reference, index, *far_end_, probe_.get(), error);
}

bool Call::loop(long frames, const StopSignals &stop, std::string *error) {
    for (long index = 0; index < frames && !stop.received();) {
        if (outage_.active()) {
            if (!frame_without_devices(&index, error)) return false;
        } else if (!frame_with_devices(&index, error)) {
            if (devices_.loss().empty()) return false;
            lose_devices(devices_.loss());
        }
    }
    return true;
}

// Holds the call's thread on its clock (the clock's tasks, devices and far
// end, run on meanwhile); `receiving`: the far end still takes what arrives
// every frame, as a receiving thread of its own would.
void Call::hold(double seconds, bool receiving) {
    const int64_t until = clock_.now_ns() + static_cast<int64_t>(seconds * 1e9);
    while (clock_.now_ns() < until) {
        clock_.sleep_until_ns(receiving ? std::min(until, clock_.now_ns() + frame_ns()) : until);
        if (receiving) far_end_->receive(clock_.now_ns());
    }
}

// Waits for a captured frame, or for the playout to need the device's next
// period; the playout comes first: it is due within a device period,
// capture is not. False when the call cannot go on, or the devices are lost.
bool Call::frame_with_devices(long *index, std::string *error) {
    if (!devices_.wait_for_audio(device_frame_, playout_->low_mark(), error)) return false;
    if (!playout_->before_capture(error)) return false;
    if (devices_.capture_queued() < device_frame_) return true;
    const int64_t began = clock_.now_ns();
    if (!capture_frame(*index, error) || !playout_->after_capture(error)) return false;
    if (clock_.now_ns() - began > frame_ns()) ++late_frames_;  // the endpoint cannot keep up
    end_frame(index);
    return true;
}

void Call::end_frame(long *index) {
    watch_.count_frame();
    if ((*index)++ % 12 == 0) show_status(false);
    const double per_second = frames_per_second(s_.frame_ms);
    if (s_.stall_s > 0 && *index == static_cast<long>(s_.stall_at_s * per_second + 0.5))
        hold(s_.stall_s, false);
}

void Call::lose_devices(const std::string &cause) {
    health_at_loss_ = watch_.health();
    const bool server = health_at_loss_.provider && strcmp(health_at_loss_.provider, "pulse") == 0;
    tell(outage_.begin(clock_.now_ns(), watch_.seconds(), server, cause));
    next_frame_ns_ = clock_.now_ns();
}

// One step without devices: the reconnection a step further, else a frame
// (silence out, the mix in) when one is due, else a sleep until the next
// thing due. False, with the cause, when no attempt is left.
bool Call::frame_without_devices(long *index, std::string *error) {
    if (reconnect()) return true;
    if (outage_.given_up()) {
        *error = end_cause_ = outage_.ending(OutageEnd::kGivenUp);
        return false;
    }
    const int64_t now = clock_.now_ns();
    if (now < next_frame_ns_) {
        const int64_t look = outage_.opening() ? now + kStartLookNs : DeviceOutage::kNever;
        clock_.sleep_until_ns(std::min({next_frame_ns_, outage_.next_attempt_ns(), look}));
        return true;
    }
    next_frame_ns_ += frame_ns();
    if (!uplink_.send(silence_.data(), silence_.data(), *index, *far_end_, nullptr, error)) return false;
    unplayed_.clear();
    if (!mix_.pull(*far_end_, now, &unplayed_, error)) return false;
    outage_.count_frame();
    end_frame(index);
    return true;
}

// An attempt to reopen the devices when one is due; with devices reopened,
// a look whether they deliver yet (meanwhile their playback gets silence).
// True once they do: the call goes on with them.
bool Call::reconnect() {
    const int64_t now = clock_.now_ns();
    if (outage_.opening()) {
        const DeviceStart start = devices_.started(device_frame_);
        if (start == DeviceStart::kLost) outage_.attempt_failed(now, devices_.loss());
        if (start != DeviceStart::kRunning) {
            const int low = playout_->low_mark();
            while (start == DeviceStart::kStarting && devices_.playback_queued() < low)
                devices_.play(silence_.data(), std::min(device_frame_, low - devices_.playback_queued()));
            return false;
        }
        watch_.reopened(health_at_loss_);
        playout_->restart();
        tell(outage_.ended(now));
        return true;
    }
    if (now < outage_.next_attempt_ns()) return false;
    std::string why;
    if (devices_.reopen(&why))
        outage_.opened();
    else
        outage_.attempt_failed(now, why);
    return false;
}

// A line on standard error, in place of the status line when one is shown.
void Call::tell(const std::string &message) const {
    if (!s_.quiet && isatty(2)) fputs("\r\033[K", stderr);
    fprintf(stderr, "dravik call: %s\n", message.c_str());
}

void Call::show_status(bool final_line) {
    if (s_.quiet || !isatty(2)) return;
    StatusFigures f;
    f.seconds = watch_.seconds();
    f.mic_peak = uplink_.take_mic_peak();
    f.sent_peak = uplink_.take_sent_peak();
    f.mix_peak = mix_.take_peak();
    f.far_end = far_end_->status();
    f.devices = watch_.health();
    f.devices_lost = outage_.active();
    f.late = late_frames_ > late_at_status_;
    late_at_status_ = late_frames_;
    print_status_line(status_text(f, pace_ == CallPace::kLockstep), final_line);
}

// The report, printed once the devices are stopped and the recording closed.
void Call::report(double cpu, const DeviceHealth &health) const {
    const double audio_seconds = watch_.seconds();
    printf("call: %.2f s of audio, %ld frames of %d samples at %ld Hz (network %ld Hz)\n", audio_seconds,
           watch_.frames(), device_frame_, s_.device_rate, s_.network_rate);
    printf("devices: capture '%s', playback '%s'\n", devices_.capture_uid().c_str(),
           devices_.playback_uid().c_str());
    far_end_->report(stdout, audio_seconds);
    playout_->report(stdout);
    report_device_counters(stdout, health);
    outage_.report(stdout);
    if (!end_cause_.empty()) printf("call ended without devices: %s\n", end_cause_.c_str());
    if (late_frames_)
        printf("overloaded: %ld frames took longer than a frame (%ld ms) to process\n", late_frames_,
               s_.frame_ms);
    uplink_.report(stdout);
    // In virtual time the report repeats exactly; the machine's time is told apart.
    fprintf(s_.virtual_time ? stderr : stdout, "cpu: %.1f ms per second of audio\n",
            audio_seconds > 0 ? 1000.0 * cpu / audio_seconds : 0.0);
    mix_.report(stdout);
}

// Ends the call early, but cleanly, on SIGINT or SIGTERM: the recording is
// closed and the report printed.
bool Call::run(std::string *error) {
    if (!setup(error)) return false;
    StopSignals stop;
    const double cpu_start = cpu_seconds();
    const long frames = static_cast<long>(s_.seconds * frames_per_second(s_.frame_ms) + 0.5);
    const bool ran = loop(frames, stop, error);
    show_status(true);
    const double cpu = cpu_seconds() - cpu_start;
    const DeviceHealth device = watch_.health();  // before the simulated devices go
    final_health_ = device;
    devices_.stop();
    far_end_->stop();
    const bool sent_recorded = uplink_.close();
    const bool recorded = mix_.close() && sent_recorded;
    stopped_by_ = stop.received();
    if (stopped_by_) fprintf(stderr, "dravik call: interrupted; the call ends here\n");
    if (ran && outage_.active())
        end_cause_ = outage_.ending(stopped_by_ ? OutageEnd::kInterrupted : OutageEnd::kTimeUp);
    report(cpu, device);
    fflush(stdout);
    if (!ran) return false;
    if (outage_.active() && !stopped_by_) {
        *error = end_cause_;
        return false;
    }
    if (!recorded) *error = "cannot write the recordings";
    return recorded;
}

std::unique_ptr<TaskClock> make_call_clock(const CallSettings &s) {
    if (s.virtual_time) return std::make_unique<VirtualClock>();
    const bool simulated_far_end = !s.network.networked();
    return std::make_unique<MonotonicTaskClock>(simulated_far_end ? static_cast<uint32_t>(s.sim_speed) : 1);
}

std::unique_ptr<Call> make_call(const CallSettings &s, TaskClock &clock) {
    if (!s.network.networked())
        return std::make_unique<Call>(s, std::make_unique<SimulatedFarEnd>(s, clock), CallPace::kFifo, clock,
                                      s.virtual_time ? &clock : nullptr);
    NetworkSettings net = s.network.net;
    net.key_file = s.key_file;
    net.codec.rate = static_cast<int>(s.network_rate);
    net.codec.frame_ms = static_cast<int>(s.frame_ms);
    return std::make_unique<Call>(s, std::make_unique<NetworkedFarEnd>(net, clock), CallPace::kFifo, clock);
}
