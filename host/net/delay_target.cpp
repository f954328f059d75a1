/*
 * Turns packet arrivals and playout times into a target delay and a number of frames to shed.
 * arrived fills a ring of transits once pulled has shown a running playout; measure sets the next
 * frame's delay against the target drawn from that ring, and frames_over reads the last few
 * results. shed then takes the dropped frames out of those results, so that the same backlog is
 * not counted twice. Until kMinTransits transits are there, nothing is measured and frames_over
 * gives 0.
 */
#include "net/delay_target.h"

#include <algorithm>

DelayTarget::DelayTarget(int clock, uint32_t step) : clock_(clock), step_(step) {}

void DelayTarget::arrived(uint32_t timestamp, int64_t arrival_ns) {
    // A gap of 400 ms with 20 ms frames allows 400 / 20 + 1 = 21 late frames; the max keeps the
    // division from a zero frame length.
    if (last_arrival_ns_ >= 0 && arrival_ns - last_arrival_ns_ > kStalledNs)
        backlog_left_ =
            static_cast<int>((arrival_ns - last_arrival_ns_) / std::max<int64_t>(ns(step_), 1)) + 1;
    last_arrival_ns_ = arrival_ns;
    if (last_pull_ns_ < 0 || arrival_ns - last_pull_ns_ > kStalledNs) return;
    if (resumed_ns_ >= 0 && arrival_ns - resumed_ns_ < kStalledNs) return;
    const uint32_t arrival = static_cast<uint32_t>(units(arrival_ns));
    // The difference wraps modulo 2^32 and contains the unknown offset between the two clocks,
    // which cancels wherever the least transit is subtracted.
    const int32_t transit = static_cast<int32_t>(arrival - timestamp);
    if (is_senders_backlog(transit)) return;
    transits_[static_cast<size_t>(next_)] = transit;
    next_ = (next_ + 1) % kWindow;
    count_ = std::min(count_ + 1, kWindow);
}

// After a gap in arrivals, frames late by more than the target are what a
// stalled sender captured meanwhile and sends at once; up to as many as the
// gap holds, until one comes on time.
bool DelayTarget::is_senders_backlog(int32_t transit) {
    if (backlog_left_ == 0 || !ready()) return false;
    const int32_t least = *std::min_element(transits_.begin(), transits_.begin() + count_);
    if (static_cast<int64_t>(transit) - least <= target_units()) {
        backlog_left_ = 0;
        return false;
    }
    --backlog_left_;
    return true;
}

// The least transit, the relative delay all but a percent stayed under,
// the guard and the FEC frame.
int64_t DelayTarget::target_units() const {
    std::copy_n(transits_.begin(), count_, sorted_.begin());
    // With 256 transits high is 253, so the two largest are left out; below 100 transits it is the
    // largest itself. nth_element leaves nothing smaller behind high, so the least of the front
    // part is the least of all.
    const int high = count_ - 1 - count_ / 100;
    std::nth_element(sorted_.begin(), sorted_.begin() + high, sorted_.begin() + count_);
    const int32_t quantile = sorted_[static_cast<size_t>(high)];
    const int32_t least = *std::min_element(sorted_.begin(), sorted_.begin() + high + 1);
    return static_cast<int64_t>(quantile) - least + units(kGuardNs) + (fec_frame_ ? step_ : 0);
}

double DelayTarget::target_ms() const {
    return ready() ? static_cast<double>(ns(target_units())) / 1e6 : 0.0;
}

void DelayTarget::pulled(int64_t now_ns) {
    if (last_pull_ns_ >= 0 && now_ns - last_pull_ns_ > kStalledNs) resumed_ns_ = now_ns;
    last_pull_ns_ = now_ns;
}

void DelayTarget::measure(int64_t now_ns, uint32_t next_timestamp) {
    if (!ready()) return;
    const int32_t least = *std::min_element(transits_.begin(), transits_.begin() + count_);
    const uint32_t now = static_cast<uint32_t>(units(now_ns));
    const int64_t delay = static_cast<int64_t>(static_cast<int32_t>(now - next_timestamp)) - least;
    std::rotate(excess_.begin(), excess_.begin() + 1, excess_.end());
    excess_.back() = ns(delay - target_units());
    measured_ = std::min(measured_ + 1, kExcessPulls);
    if (release_pulls_ > 0) --release_pulls_;
    follow_off_target(now_ns, excess_.back());
}

void DelayTarget::follow_off_target(int64_t now_ns, int64_t excess_ns) {
    if (excess_ns <= kOffTargetNs) {
        off_since_ns_ = -1;
        return;
    }
    if (off_since_ns_ < 0) off_since_ns_ = now_ns;
    longest_off_ns_ = std::max(longest_off_ns_, now_ns - off_since_ns_);
}

int DelayTarget::frames_over() const {
    if (!ready() || measured_ < kExcessPulls) return 0;
    const int64_t excess = *std::min_element(excess_.begin(), excess_.end());
    const int64_t frame = ns(step_);
    if (release_pulls_ > 0 && excess > frame / 2 && excess <= frame + kShedSlackNs) return 1;
    if (excess <= frame + kShedSlackNs) return 0;
    // With 20 ms frames an excess of 25 ms gives 0, 26 ms gives (26 - 5) / 20 = 1 and 47 ms gives
    // 2.
    return static_cast<int>((excess - kShedSlackNs) / frame);
}

void DelayTarget::shed(int frames) {
    for (int64_t &e : excess_) e -= frames * ns(step_);
    release_pulls_ = 0;
}
