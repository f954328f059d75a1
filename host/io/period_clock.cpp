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
        note_size(samples);
        return;
    }
    if (precise) {
        // It came between the two looks: halfway, give or take half the gap.
        const int64_t at = now_ns - (now_ns - previous_look) / 2;
        if (in_step_) note_spacing(at - last_change_ns_);
        note_size(samples);
        start_burst(at, samples);
        in_step_ = true;
        return;
    }
    if (in_step_) in_step_ = seen_late(samples, previous_look, now_ns);
}

// Seen late: the first change must have been due between the two looks
// (give or take the guard). A host that slept through several periods sees
// them together: their number, from what they moved, is at most what was
// due by now, and each moved less than the most the device ever moved at
// once, with one change more for all of them (uneven changes grow a little
// now and then). A single change dates the clock at its due time; several
// leave it at the last of them, and tell nothing new about the spacing.
bool PeriodClock::seen_late(int samples, int64_t previous_look, int64_t now_ns) {
    const int64_t period = period_ns();
    const int64_t due = last_change_ns_ + period;
    if (due <= previous_look - guard_ns_ || due > now_ns + guard_ns_) return false;
    const int most = 1 + static_cast<int>((now_ns + guard_ns_ - due) / period);
    const int size = steady() && average_ > 0 ? average_ : chunk_;
    const int count = std::max(1, std::min(most, (samples + size / 2) / std::max(1, size)));
    if (samples >= count * largest_burst_ + chunk_) return false;
    if (count == 1) {
        note_spacing(due - last_change_ns_);
        note_size(samples);
        start_burst(due, samples);
        return true;
    }
    if (gap_watch_ > 0) --gap_watch_;
    burst_samples_ = samples / count;
    last_change_ns_ = due + (count - 1) * period;
    return true;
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

void PeriodClock::note_size(int samples) {
    sizes_[sized_] = samples;
    sized_ = (sized_ + 1) % kSpacings;
    sizes_full_ = sizes_full_ || sized_ == 0;
    pace();
}

void PeriodClock::note_spacing(int64_t spacing_ns) {
    spacing_ns_[spaced_] = spacing_ns;
    spaced_ = (spaced_ + 1) % kSpacings;
    spacings_full_ = spacings_full_ || spaced_ == 0;
    pace();
}

// The average amount's time is short when the device bursts (the bursts'
// changes are counted one by one) and the shortest spacing is short when
// the amounts are uneven; the shorter of the two is the pace.
void PeriodClock::pace() {
    if (!steady()) return;
    long long total = 0;
    for (int size : sizes_) total += size;
    average_ = static_cast<int>(total / kSpacings);
    const int64_t average_ns = samples_ns(average_);
    shortest_ns_ = *std::min_element(spacing_ns_, spacing_ns_ + kSpacings);
    paced_ns_ = std::min(average_ns, shortest_ns_);
    largest_ = *std::max_element(sizes_, sizes_ + kSpacings);
}

bool PeriodClock::steady() const { return sizes_full_ && spacings_full_; }

bool PeriodClock::paced() const { return steady() && paced_ns_ > samples_ns(chunk_); }

int64_t PeriodClock::period_ns() const { return paced() ? paced_ns_ : samples_ns(chunk_); }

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
    // The rest of a burst may come at any moment; uneven amounts may come in
    // parts a fraction of a millisecond apart.
    const int64_t since = last_look_ns_ - last_change_ns_;
    if (gap_watch_ > 0 && since <= watch_ns()) return 0;
    if (paced() && since <= precise_ns_ / 2) return 0;
    const int64_t next = last_change_ns_ + period_ns();
    const int64_t late = late_by_ns();
    // Past a change that did not come yet, the host polls.
    if (next + late <= last_look_ns_) return 0;
    // A device that bursts may bring several changes at once: only the next
    // is sure to come no earlier than due.
    const int later = gap_watch_ > 0 || changes <= 1 ? 0 : changes - 1;
    const int64_t due = next + later * period_ns();
    return late > 0 ? due + late : due - wake_guard_ns();
}

// Changes came no earlier than the shortest spacing allows: the guard needs
// to cover only what the period expects beyond it, and half of precise_ns_.
int64_t PeriodClock::wake_guard_ns() const {
    if (!steady()) return guard_ns_;
    return std::min(guard_ns_, std::max<int64_t>(0, period_ns() - shortest_ns_) + precise_ns_ / 2);
}

int PeriodClock::changes_for(int samples) const {
    const int size = steady() ? largest_ : chunk_;
    if (!in_step_ || size <= 0 || samples <= 0) return 1;
    return (samples + size - 1) / size;
}
