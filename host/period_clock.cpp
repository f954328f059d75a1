#include "period_clock.h"

#include <stdlib.h>

void PeriodClock::look(int moved, int64_t now_ns) {
    const bool precise = looked_ && now_ns - last_look_ns_ <= precise_ns_;
    const int64_t previous_look = last_look_ns_;
    looked_ = true;
    last_look_ns_ = now_ns;
    if (moved == 0) return;
    if (precise) {
        chunk_ = abs(moved);
        period_ns_ = static_cast<int64_t>(chunk_) * 1'000'000'000 / rate_;
        last_change_ns_ = now_ns;
        in_step_ = period_ns_ > 0;
        return;
    }
    if (!in_step_) return;
    // Seen late: it must be the change due between the two looks (give or
    // take the guard), and only that one.
    const int64_t due = last_change_ns_ + period_ns_;
    const bool expected =
        due > previous_look - guard_ns_ && due <= now_ns + guard_ns_ && abs(moved) == chunk_;
    if (expected)
        last_change_ns_ = due;
    else
        in_step_ = false;
}

int64_t PeriodClock::quiet_until(int changes) const {
    if (!in_step_) return 0;
    const int64_t next = last_change_ns_ + period_ns_;
    // Past a change that did not come yet, the host polls.
    if (next <= last_look_ns_) return 0;
    return next + (changes > 1 ? changes - 1 : 0) * period_ns_ - guard_ns_;
}

int PeriodClock::changes_for(int samples) const {
    if (!in_step_ || chunk_ <= 0 || samples <= 0) return 1;
    return (samples + chunk_ - 1) / chunk_;
}
