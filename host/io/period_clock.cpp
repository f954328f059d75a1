#include "io/period_clock.h"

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
        // Another change right after the last: the device hands over several
        // periods at once now and then (one that came late, with the next).
        widest_ns_ = std::max(widest_ns_, now_ns - last_change_ns_);
        burst_samples_ += samples;
        largest_burst_ = std::max(largest_burst_, burst_samples_);
        last_change_ns_ = now_ns;
        gap_watch_ = kSingleBurstsToTrust;
        spacings_ = 0;
        return;
    }
    if (precise) {
        if (in_step_) note_spacing(now_ns, samples);
        start_burst(now_ns, samples);
        in_step_ = true;
        return;
    }
    if (!in_step_) return;
    // Seen late: it must be the change due between the two looks (give or
    // take the guard), and no more than the device ever moved at once.
    const int64_t due = last_change_ns_ + period_ns();
    if (due > previous_look - guard_ns_ && due <= now_ns + guard_ns_ && samples <= largest_burst_) {
        note_spacing(due, samples);
        start_burst(due, samples);
    } else {
        in_step_ = false;
        spacings_ = 0;
    }
}

// The smallest change sizes the period: a change that moved more brought a
// late period along, and a period predicted short only costs polling.
void PeriodClock::start_burst(int64_t at_ns, int samples) {
    if (gap_watch_ > 0) --gap_watch_;
    chunk_ = chunk_ > 0 ? std::min(chunk_, samples) : samples;
    burst_samples_ = samples;
    largest_burst_ = std::max(largest_burst_, samples);
    last_change_ns_ = at_ns;
}

// A change at `at_ns` that starts a burst, after the one before at
// last_change_ns_; the ring's shortest spacing and largest change follow.
void PeriodClock::note_spacing(int64_t at_ns, int samples) {
    spacing_ns_[spaced_] = at_ns - last_change_ns_;
    spacing_samples_[spaced_] = samples;
    spaced_ = (spaced_ + 1) % kSpacings;
    if (spacings_ < kSpacings) ++spacings_;
    if (spacings_ < kSpacings) return;
    shortest_ns_ = *std::min_element(spacing_ns_, spacing_ns_ + kSpacings);
    largest_ = *std::max_element(spacing_samples_, spacing_samples_ + kSpacings);
}

// The last kSpacings changes came one at a time, and no burst is watched for.
bool PeriodClock::steady() const { return spacings_ == kSpacings && gap_watch_ == 0; }

int64_t PeriodClock::period_ns() const {
    const int64_t by_size = samples_ns(chunk_);
    return steady() ? std::max(by_size, shortest_ns_) : by_size;
}

// After a change, how long the rest of a burst may take: the widest spacing
// seen within one, with a poll step to spare.
int64_t PeriodClock::watch_ns() const {
    return widest_ns_ > 0 ? std::min(kBurstGapNs, widest_ns_ + precise_ns_) : kBurstGapNs;
}

int64_t PeriodClock::late_by_ns() const { return std::min(late_ns_, period_ns() / 4); }

int64_t PeriodClock::samples_ns(int samples) const {
    return static_cast<int64_t>(samples) * 1'000'000'000 / (rate_ > 0 ? rate_ : 1);
}

int64_t PeriodClock::quiet_until(int changes) const {
    if (!in_step_) return 0;
    // The rest of a burst may come at any moment.
    if (gap_watch_ > 0 && last_look_ns_ - last_change_ns_ <= watch_ns()) return 0;
    const int64_t next = last_change_ns_ + period_ns();
    const int64_t late = late_by_ns();
    // Past a change that did not come yet, the host polls.
    if (next + late <= last_look_ns_) return 0;
    // A device that bursts may bring several changes at once: only the next
    // is sure to come no earlier than due.
    const int later = gap_watch_ > 0 || changes <= 1 ? 0 : changes - 1;
    const int64_t due = next + later * period_ns();
    return late > 0 ? due + late : due - guard_ns_;
}

int PeriodClock::changes_for(int samples) const {
    const int size = steady() ? largest_ : chunk_;
    if (!in_step_ || size <= 0 || samples <= 0) return 1;
    return (samples + size - 1) / size;
}
