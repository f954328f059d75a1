// The call's sound devices lost mid-call (a device unplugged, the sound
// server gone) and the attempts to reopen them: when they are due, what is
// said when the devices go and come back, and the report's lines.
//
// Attempts follow a bounded back-off from the loss: 50 ms, then each wait
// twice the last, up to 500 ms, and a last attempt when the window (the
// call's reconnection time) is over. A window of 0 makes no attempt. An
// attempt that opened the devices lasts until they deliver (a sound server
// may take seconds to start a stream) or fail. Times are on the call's
// clock, in nanoseconds; call thread only.
#ifndef DRAVIK_HOST_CALL_DEVICE_OUTAGE_H
#define DRAVIK_HOST_CALL_DEVICE_OUTAGE_H

#include <stdint.h>
#include <stdio.h>

#include <limits>
#include <string>

// How a call ended while its devices were lost.
enum class OutageEnd { kGivenUp, kTimeUp, kInterrupted };

class DeviceOutage {
   public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

    // `window_seconds` (0 or more): how long after a loss the devices may
    // still be reopened.
    // `frames_per_second`: the call's frames (50 of 20 ms, 100 of 10 ms).
    explicit DeviceOutage(double window_seconds, int frames_per_second = 50);

    // The devices were lost at `now_ns`, `call_seconds` into the call, for
    // `cause`; `server` when a sound server served them. Returns the
    // message that says so.
    std::string begin(int64_t now_ns, double call_seconds, bool server, const std::string &cause);
    bool active() const { return active_; }
    // When the next attempt to reopen is due; kNever when none will be made
    // or one is opening.
    int64_t next_attempt_ns() const { return active_ && !opening_ ? next_attempt_ns_ : kNever; }
    // The attempt due opened the devices; they do not deliver yet.
    void opened() { opening_ = true; }
    bool opening() const { return active_ && opening_; }
    // An attempt at `now_ns` failed with `why` (also one that opened the
    // devices); the next one is scheduled unless the window is over.
    void attempt_failed(int64_t now_ns, const std::string &why);
    // The window is over and the last attempt failed: the call ends.
    bool given_up() const { return active_ && !opening_ && next_attempt_ns_ == kNever; }
    // The reopened devices deliver at `now_ns`: the outage is over. Returns
    // the message that says so.
    std::string ended(int64_t now_ns);
    // A frame of the call went by without devices (its silence was sent).
    void count_frame() { ++frames_; }

    // Why the call ends without devices: the loss, its cause, how the call
    // ended, and the last attempt's failure.
    std::string ending(OutageEnd end) const;
    // The report's line on the outages; none when there was none.
    void report(FILE *to) const;

   private:
    int64_t window_ns_;
    bool active_ = false;
    bool opening_ = false;
    bool server_ = false;
    int64_t began_ns_ = 0, next_attempt_ns_ = kNever, wait_ns_ = 0;
    double began_seconds_ = 0;
    std::string cause_, last_failure_;
    int outages_ = 0, reopened_ = 0, attempts_ = 0;  // attempts_: of the outage that lasts or ended last
    long frames_ = 0;                                // frames without devices, over every outage
    int frames_per_second_;
};

#endif
