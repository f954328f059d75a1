// The host's prediction of a device's next period from looks at its FIFO.
#include "period_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 512;               // frames
constexpr int64_t kPeriodNs = 10'666'666;  // 512 frames at 48 kHz
constexpr int64_t kPreciseNs = 500'000;
constexpr int64_t kGuardNs = 750'000;
constexpr int64_t kMs = 1'000'000;

struct Look {
    int64_t at_ns;
    int moved;
};

struct Case {
    const char *what;
    std::vector<Look> looks;
    int64_t quiet_until;  // after the looks; 0: the host polls
};

TEST(PeriodClock, PredictsTheNextPeriodOnlyFromChangesItCanDate) {
    // A period comes at 100 ms and every 10.67 ms after it.
    const int64_t t0 = 100 * kMs;
    const Case cases[] = {
        {"no change seen yet", {{t0 - kMs, 0}, {t0 - kMs / 2, 0}}, 0},
        {"a change seen after a long sleep cannot be dated", {{t0 - 5 * kMs, 0}, {t0 + 2 * kMs, kPeriod}}, 0},
        {"a change seen within a poll step dates the period",
         {{t0 - kMs / 4, 0}, {t0, kPeriod}},
         t0 + kPeriodNs - kGuardNs},
        {"a change seen late where it was due keeps the clock in step",
         {{t0 - kMs / 4, 0},
          {t0, kPeriod},
          {t0 + kPeriodNs - kGuardNs, 0},
          {t0 + kPeriodNs + 3 * kMs, kPeriod}},
         t0 + 2 * kPeriodNs - kGuardNs},
        {"a change seen early, before the guard, puts the host back to polling",
         {{t0 - kMs / 4, 0}, {t0, kPeriod}, {t0 + 4 * kMs, kPeriod}},
         0},
        {"two periods at once put the host back to polling",
         {{t0 - kMs / 4, 0}, {t0, kPeriod}, {t0 + kPeriodNs + 2 * kMs, 2 * kPeriod}},
         0},
        {"past a period that did not come the host polls",
         {{t0 - kMs / 4, 0}, {t0, kPeriod}, {t0 + kPeriodNs + kMs, 0}},
         0},
        {"a precise change re-dates the clock, and its size gives the period",
         {{t0 - kMs / 4, 0}, {t0, kPeriod}, {t0 + 7 * kMs - kMs / 4, 0}, {t0 + 7 * kMs, kPeriod / 2}},
         t0 + 7 * kMs + kPeriodNs / 2 - kGuardNs},
        {"playback's changes count the same, as samples taken",
         {{t0 - kMs / 4, 0}, {t0, -kPeriod}},
         t0 + kPeriodNs - kGuardNs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PeriodClock clock(kRate, kPreciseNs, kGuardNs);
        for (const Look &look : c.looks) clock.look(look.moved, look.at_ns);
        EXPECT_NEAR(static_cast<double>(clock.quiet_until()), static_cast<double>(c.quiet_until), 1000.0);
    }
}

TEST(PeriodClock, CountsThePeriodsAWaitNeeds) {
    const int64_t t0 = 100 * kMs;
    PeriodClock clock(kRate, kPreciseNs, kGuardNs);
    EXPECT_EQ(clock.changes_for(960), 1);  // not in step: wake at the next
    clock.look(0, t0 - kMs / 4);
    clock.look(kPeriod, t0);
    const struct {
        int samples, changes;
    } cases[] = {{1, 1}, {512, 1}, {513, 2}, {960, 2}, {1024, 2}, {1025, 3}, {0, 1}};
    for (const auto &c : cases) EXPECT_EQ(clock.changes_for(c.samples), c.changes) << c.samples;
    EXPECT_EQ(clock.quiet_until(2), t0 + 2 * kPeriodNs - kGuardNs);
}

}  // namespace
