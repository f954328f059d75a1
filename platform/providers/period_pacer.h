// Paces an I/O thread to its stream's clock. A PCM that never blocks (a
// discarding sink, a file) completes every transfer at once; without pacing
// its thread would loop without pause. The pacer keeps an absolute deadline
// on CLOCK_MONOTONIC for the next period and sleeps until it when the
// previous period finished early.
//
// The deadline advances by slightly less than a period (0.5 % short), so a
// device that blocks sets the pace itself even when its clock runs a little
// faster than the monotonic clock; the pacer then never sleeps. A thread that
// fell behind (preempted, a device that stalled) catches up by at most
// kCatchUpPeriods periods at full speed before the deadline moves on.
#ifndef DRAVIK_PLATFORM_PERIOD_PACER_H
#define DRAVIK_PLATFORM_PERIOD_PACER_H

#include <errno.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>

namespace dravik::platform {

class PeriodPacer {
   public:
    static constexpr int64_t kCatchUpPeriods = 2;

    PeriodPacer(uint32_t frames, unsigned rate)
        : period_ns_(static_cast<int64_t>(frames) * 1000000000 / std::max(1u, rate)),
          step_ns_(period_ns_ - period_ns_ / 200) {}

    // The first period is due now.
    void start() { due_ns_ = now_ns(); }

    // Sleeps until the next period is due; returns at once when it is.
    void waitUntilDue() const {
        const timespec due{static_cast<time_t>(due_ns_ / 1000000000),
                           static_cast<long>(due_ns_ % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
    }

    // One period has moved: the next is due one step after this one.
    void periodDone() { due_ns_ = std::max(due_ns_ + step_ns_, now_ns() - kCatchUpPeriods * period_ns_); }

    int64_t periodNs() const { return period_ns_; }

    static int64_t now_ns() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

   private:
    const int64_t period_ns_;
    const int64_t step_ns_;
    int64_t due_ns_ = 0;
};

}  // namespace dravik::platform

#endif
