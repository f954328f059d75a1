// A call: this endpoint's voice from the capture device through the voice
// chain to the far end, and the far end's mix to the playback device, for a
// given time. The parts:
//   FarEnd (far_end.h)    where the voice goes and the mix comes from: the
//                         simulated far end or the network
//   Uplink (uplink.h)     capture -> echo canceller -> conditioner -> network rate
//   Playout (playout.h)   mix -> device rate -> playback FIFO, and the
//                         canceller's reference
//   DeviceWatch, the status line and the report
//   DeviceOutage (device_outage.h)  devices lost mid-call, and reopened
// Call runs the loop over them on one thread; time comes from its Clock.
//
// When the devices are lost (a stream fails: the device or the sound server
// went away; or capture delivers nothing for 3 s), the call says so on
// standard error and goes on without them: every frame of its clock a frame
// of silence goes through the uplink to the far end (a peer's stream stays
// continuous, with no gap for its jitter buffer to resynchronise on and
// nothing that makes it forget the stream) and a frame of the mix is pulled
// and recorded (the network keeps receiving and counting). Meanwhile it
// tries to reopen the devices (DeviceOutage's back-off) for
// `reconnect_seconds`, and resumes when they deliver; else it ends.
#ifndef DRAVIK_HOST_CALL_CALL_H
#define DRAVIK_HOST_CALL_CALL_H

#include <memory>
#include <string>
#include <vector>

#include "call/call_settings.h"
#include "call/device_outage.h"
#include "call/device_watch.h"
#include "call/far_end.h"
#include "call/playout.h"
#include "call/probe.h"
#include "call/uplink.h"
#include "io/clock.h"
#include "io/devices.h"
#include "io/virtual_clock.h"

class StopSignals;

// How the playout is paced: a frame played per frame captured (a far end
// whose links move with the frames), or the FIFO kept topped up as the
// device takes it (a far end with jitter buffers).
enum class CallPace { kLockstep, kFifo };

class Call {
   public:
    // `settings` (checked by check_call_settings) and `clock` must outlive
    // the call. With `device_steps`, the simulated devices run on the
    // platform's manual clock, stepped by tasks of that clock (the call's
    // virtual clock).
    Call(const CallSettings &settings, std::unique_ptr<FarEnd> far_end, CallPace pace,
         Clock &clock = monotonic_clock(), TaskClock *device_steps = nullptr);
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    ~Call();

    // Runs the call to its end, or until SIGINT or SIGTERM, then prints its
    // report on stdout (its live status goes to stderr); once the devices
    // started, the report is printed however the call ends. False, with the
    // reason, when it cannot start or run, when its devices were lost and
    // not back at its end (devices_lost), or the recordings cannot be written.
    bool run(std::string *error);
    // The signal that ended the call early; 0: none.
    int stopped_by() const { return stopped_by_; }
    // The call ended with its devices lost and not reopened.
    bool devices_lost() const { return outage_.active(); }
    // Writes the report as JSON to `path` (net/far_end.h's figures, the
    // devices, the echo reduction, how the call ended with `exit_status`),
    // with whatever the call got to before it ended. False with the reason.
    bool write_report_json(const std::string &path, int exit_status, const std::string &failure,
                           std::string *error) const;
    // The call had peers and heard none of them.
    bool no_peer_heard() const { return far_end_->no_peer_heard(); }

   private:
    bool setup(std::string *error);
    bool loop(long frames, const StopSignals &stop, std::string *error);
    bool frame_with_devices(long *index, std::string *error);
    bool frame_without_devices(long *index, std::string *error);
    bool capture_frame(long index, std::string *error);
    void hold(double seconds, bool receiving);
    void end_frame(long *index);
    void lose_devices(const std::string &cause);
    bool reconnect();
    void tell(const std::string &message) const;
    void show_status(bool final_line);
    void report(double cpu, const DeviceHealth &health) const;
    int64_t frame_ns() const { return s_.frame_ms * 1'000'000; }

    const CallSettings &s_;
    std::unique_ptr<FarEnd> far_end_;
    CallPace pace_;
    Clock &clock_;
    TaskClock *device_steps_;
    int device_frame_ = 0;
    SoundDevices devices_;
    DeviceWatch watch_;
    Uplink uplink_;
    MixPath mix_;
    std::unique_ptr<LatencyProbe> probe_;
    std::unique_ptr<Playout> playout_;
    std::vector<int16_t> captured_, sim_capture_;
    DeviceOutage outage_;
    DeviceHealth health_at_loss_;
    int64_t next_frame_ns_ = 0;                // without devices: when the next frame is due
    std::vector<int16_t> silence_, unplayed_;  // without devices: the frame sent, the mix pulled
    std::string end_cause_;                    // why the call ended without devices
    DeviceHealth final_health_;                // the devices' counters as the call ended
    int stopped_by_ = 0;
    long late_frames_ = 0;     // frames whose processing took longer than a frame
    long late_at_status_ = 0;  // late_frames_ at the last status line
};

// The clock a call of `settings` runs on: a virtual clock in virtual time,
// else the machine's (as fast as the simulated devices' clock when the far
// end is simulated).
std::unique_ptr<TaskClock> make_call_clock(const CallSettings &settings);

// The far end `settings` ask for: the network with peers, else the
// simulated far end, whose speakers run as tasks of `clock`; both keep the
// playback FIFO topped up from their jitter buffers. `clock` must outlive
// the call.
std::unique_ptr<Call> make_call(const CallSettings &settings, TaskClock &clock);

#endif
