// The delay a jitter buffer aims at, and how far its playout is from it.
//
// Every packet's transit (arrival minus RTP timestamp) goes into a window of
// the latest kWindow; the least transit there is the path's own delay, and
// a packet's relative delay is its transit above that least (the queueing
// and jitter of the way). The target is the relative delay that all but one
// percent of the window stayed under, a guard for the playout's framing
// (frames are pulled at device periods), and, while losses are seen, one
// frame more: then the packet after a lost one is there by the lost frame's
// turn and its FEC can rebuild it. The FEC frame goes again once no loss was
// seen for kLossHoldNs.
//
// The playout's delay is how long after its least-transit arrival the next
// frame is played: (now - its timestamp) - least transit. What it holds
// above the target (after a stall of the receiver, a slow start of the
// devices, a burst) is a backlog, shed by the jitter buffer in whole frames.
// A shed takes the least excess of the last kExcessPulls measurements, so
// that the pulls' own spread over a device period is not shed; the time off
// target (more than kOffTargetNs above it) counts from each measurement.
// A sender that stalled sends its backlog at once: after a gap in arrivals,
// frames late by more than the target do not count, up to as many as the
// gap holds.
//
// Threads: one at a time (the receiver's lock). Times in nanoseconds of the
// call's clock; timestamps in the stream's RTP units.
#ifndef DRAVIK_HOST_NET_DELAY_TARGET_H
#define DRAVIK_HOST_NET_DELAY_TARGET_H

#include <stdint.h>

#include <array>

class DelayTarget {
   public:
    static constexpr int kWindow = 256;                     // transits kept
    static constexpr int64_t kLossHoldNs = 10'000'000'000;  // the FEC frame stays this long after a loss
    static constexpr int64_t kStalledNs = 100'000'000;      // no pull for this long: the playout stalled
    static constexpr int64_t kOffTargetNs = 20'000'000;     // more above the target is off target
    static constexpr int kExcessPulls = 3;
    static constexpr int kReleasePulls = 60;

    // `clock`: RTP units a second; `step`: RTP units a frame.
    DelayTarget(int clock, uint32_t step);

    // A packet of `timestamp` arrived at `arrival_ns`. Only packets that
    // came while the playout was running count, and none in the first
    // kStalledNs after a stall: a receiver stalled, or not started yet,
    // takes what piled up at once, and those arrivals say nothing of the
    // path.
    void arrived(uint32_t timestamp, int64_t arrival_ns);
    // A frame had no packet, and the packet did not come late either: lost
    // on the way (told at `now_ns`).
    void lost(int64_t now_ns) {
        last_loss_ns_ = now_ns;
        seen_loss_ = true;
    }
    // Before the frame of `next_timestamp` is played at `now_ns`: measures
    // the excess over the target.
    void measure(int64_t now_ns, uint32_t next_timestamp);
    // The playout took a frame (or several) at `now_ns`.
    void pulled(int64_t now_ns);

    // Whether the target holds the FEC frame at `now_ns`.
    bool wants_fec_frame(int64_t now_ns) const { return seen_loss_ && now_ns - last_loss_ns_ < kLossHoldNs; }
    // The FEC frame is in the playout's delay (true) or not. Once it goes,
    // frames_over tells it as a frame to shed for kReleasePulls pulls, so far
    // as the playout is more than half a frame above the target.
    void set_fec_frame(bool held) {
        release_pulls_ = fec_frame_ && !held ? kReleasePulls : 0;
        fec_frame_ = held;
    }
    bool fec_frame() const { return fec_frame_; }

    // Whole frames of backlog to shed now (0: none): what lies more than a
    // frame and kShedSlackNs above the target, in frames.
    int frames_over() const;
    // The backlog after a shed of `frames`.
    void shed(int frames);

    bool ready() const { return count_ >= kMinTransits; }
    double target_ms() const;
    double longest_off_target_ms() const { return static_cast<double>(longest_off_ns_) / 1e6; }

   private:
    static constexpr int kMinTransits = 8;
    static constexpr int64_t kGuardNs = 10'000'000;
    static constexpr int64_t kShedSlackNs = 5'000'000;

    int64_t units(int64_t ns) const { return ns / 1000 * clock_ / 1'000'000; }
    int64_t ns(int64_t units) const { return units * 1'000'000'000 / clock_; }
    int64_t target_units() const;
    bool is_senders_backlog(int32_t transit);
    void follow_off_target(int64_t now_ns, int64_t excess_ns);

    const int clock_;
    const uint32_t step_;
    std::array<int32_t, kWindow> transits_{};
    mutable std::array<int32_t, kWindow> sorted_{};
    int count_ = 0, next_ = 0;
    int64_t last_pull_ns_ = -1;
    int64_t resumed_ns_ = -1;  // the first pull after a stall
    int64_t last_arrival_ns_ = -1;
    int backlog_left_ = 0;  // late frames after a gap not counted yet
    int64_t last_loss_ns_ = 0;
    bool seen_loss_ = false;
    bool fec_frame_ = false;
    int release_pulls_ = 0;
    std::array<int64_t, kExcessPulls> excess_{};  // ns, the latest measurements
    int measured_ = 0;
    int64_t off_since_ns_ = -1;
    int64_t longest_off_ns_ = 0;
};

#endif
