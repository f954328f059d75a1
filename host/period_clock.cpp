#include "period_clock.h"

#include <stdlib.h>

#include <algorithm>

void PeriodClock::look(int moved, int64_t now_ns) {
    const bool precise = looked_ && now_ns - last_look_ns_ <= precise_ns_;
    const int64_t previous_look = last_look_ns_;
    looked_ = true;
    last_look_ns_ = now_ns;
    if (moved == 0) return;
    const int samples = abs(moved);
    if (in_step_ && now_ns - last_change_ns_ <= kBurstGapNs) {
        // More of the burst: the device hands over several changes at once.
        widest_ns_ = std::max(widest_ns_, now_ns - last_change_ns_);
        burst_samples_ += samples;
        last_change_ns_ = now_ns;
        gap_watch_ = kSingleBurstsToTrust;
        return;
    }
    if (precise) {
        start_burst(now_ns, samples);
        in_step_ = true;
        return;
    }
    if (!in_step_) return;
    // Seen late: it must be the burst due between the two looks (give or
    // take the guard), and no more than the last burst moved.
    const int64_t due = burst_start_ns_ + period_ns();
    if (due > previous_look - guard_ns_ && due <= now_ns + guard_ns_ && samples <= burst_samples_) {
        start_burst(due, samples);
        last_change_ns_ = now_ns;
    } else {
        in_step_ = false;
    }
}

void PeriodClock::start_burst(int64_t at_ns, int samples) {
    if (gap_watch_ > 0) --gap_watch_;
    chunk_ = samples;
    burst_samples_ = samples;
    burst_start_ns_ = at_ns;
    last_change_ns_ = at_ns;
}

// After a change, how long the rest of a burst may take: the widest spacing
// seen within one, with a poll step to spare.
int64_t PeriodClock::watch_ns() const {
    return widest_ns_ > 0 ? std::min(kBurstGapNs, widest_ns_ + precise_ns_) : kBurstGapNs;
}

int64_t PeriodClock::samples_ns(int samples) const {
    return static_cast<int64_t>(samples) * 1'000'000'000 / (rate_ > 0 ? rate_ : 1);
}

int64_t PeriodClock::quiet_until(int changes) const {
    if (!in_step_) return 0;
    // The rest of a burst may come at any moment.
    if (gap_watch_ > 0 && last_look_ns_ - last_change_ns_ <= watch_ns()) return 0;
    const int64_t next = burst_start_ns_ + period_ns();
    // Past a burst that did not come yet, the host polls.
    if (next <= last_look_ns_) return 0;
    // A device that bursts may bring several changes at once: only the next
    // burst is sure to come no earlier than due.
    const int later = gap_watch_ > 0 || changes <= 1 ? 0 : changes - 1;
    return next + later * samples_ns(chunk_) - guard_ns_;
}

int PeriodClock::changes_for(int samples) const {
    if (!in_step_ || chunk_ <= 0 || samples <= 0) return 1;
    return (samples + chunk_ - 1) / chunk_;
}
