// The host's prediction of a device's next period from looks at its FIFO.
#include "io/period_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 512;               // frames
constexpr int64_t kPeriodNs = 10'666'666;  // 512 frames at 48 kHz
constexpr int64_t kPreciseNs = 500'000;
constexpr int64_t kGuardNs = 750'000;
constexpr int64_t kMs = 1'000'000;

struct Change {
    int64_t at_ns;
    int samples;
};

// Periods of a device over `seconds`: `per_burst` periods each burst, 1 ms
// apart, bursts `per_burst` periods apart, each moved by up to `jitter_ns`;
// none between `stall_from_ns` and `stall_to_ns`.
std::vector<Change> device(double seconds, int per_burst, int64_t jitter_ns, int64_t stall_from_ns = 0,
                           int64_t stall_to_ns = 0) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int64_t> jitter(-jitter_ns, jitter_ns);
    std::vector<Change> changes;
    const int64_t end = static_cast<int64_t>(seconds * 1e9);
    for (int64_t burst = 5 * kMs; burst < end; burst += per_burst * kPeriodNs) {
        if (burst >= stall_from_ns && burst < stall_to_ns) continue;
        const int64_t start = burst + (jitter_ns ? jitter(rng) : 0);
        for (int p = 0; p < per_burst; ++p) changes.push_back({start + p * kMs, kPeriod});
    }
    return changes;
}

// One period at a time, but every `every`-th comes late, 0.7 ms before
// the next (as a sound server's capture does).
std::vector<Change> late_now_and_then(double seconds, int every) {
    std::vector<Change> changes;
    const int64_t end = static_cast<int64_t>(seconds * 1e9);
    int n = 0;
    for (int64_t at = 5 * kMs; at < end; at += kPeriodNs, ++n)
        changes.push_back({n % every == every - 1 ? at + kPeriodNs - 700'000 : at, kPeriod});
    std::sort(changes.begin(), changes.end(),
              [](const Change &a, const Change &b) { return a.at_ns < b.at_ns; });
    return changes;
}

// A sound server's capture: a change every period, with up to `jitter_ns`,
// by amounts that alternate around the period's (`short_part` and
// 2 * kPeriod - `short_part`); every `split_every`-th (0: none) comes in two
// parts 0.2 ms apart, as the server's fragments cross the periods.
std::vector<Change> uneven(double seconds, int short_part, int64_t jitter_ns, int split_every = 0) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> jitter(-jitter_ns, jitter_ns);
    std::vector<Change> changes;
    const int64_t end = static_cast<int64_t>(seconds * 1e9);
    int n = 0;
    for (int64_t at = 5 * kMs; at < end; at += kPeriodNs, ++n) {
        const int64_t when = at + (jitter_ns ? jitter(rng) : 0);
        const int samples = n % 2 ? 2 * kPeriod - short_part : short_part;
        if (split_every > 0 && n % split_every == split_every - 1) {
            changes.push_back({when, kPeriod / 2});
            changes.push_back({when + 200'000, samples - kPeriod / 2});
        } else {
            changes.push_back({when, samples});
        }
    }
    return changes;
}

struct Followed {
    int64_t latest_ns = 0;  // the longest a change waited to be seen, after the first 200 ms
    double looks_per_second = 0;
};

// A host waiting for each next period (or for `wait_samples` samples at a
// time, as the host waits for a frame): it looks, then sleeps until the
// clock's quiet_until, or one poll step (a 250 us sleep and its slack).
Followed follow(const std::vector<Change> &changes, double seconds, PeriodClock *followed = nullptr,
                int64_t late_ns = 0, int wait_samples = 0) {
    constexpr int64_t kPollNs = 300'000;
    PeriodClock own(kRate, kPreciseNs, kGuardNs, late_ns);
    PeriodClock &clock = followed ? *followed : own;
    Followed out;
    size_t next = 0;
    long looks = 0;
    int waited = 0;
    const int64_t end = static_cast<int64_t>(seconds * 1e9);
    for (int64_t now = 0; now < end; ++looks) {
        int moved = 0;
        for (; next < changes.size() && changes[next].at_ns <= now; ++next) {
            moved += changes[next].samples;
            if (changes[next].at_ns > 200 * kMs)
                out.latest_ns = std::max(out.latest_ns, now - changes[next].at_ns);
        }
        clock.look(moved, now);
        waited += moved;
        while (wait_samples > 0 && waited >= wait_samples) waited -= wait_samples;
        const int64_t wake =
            clock.quiet_until(wait_samples > 0 ? clock.changes_for(wait_samples - waited) : 1);
        now = wake > now + kPollNs ? wake : now + kPollNs;
    }
    out.looks_per_second = static_cast<double>(looks) / seconds;
    return out;
}

// Whatever the device's pattern, a host following the clock sees every
// change as soon as polling every 250 us would (within one poll step), and
// looks far less often than such polling (3300 times a second).
TEST(PeriodClock, HostFollowingItSeesEveryChangeInTimeWithFewLooks) {
    constexpr double kSeconds = 5.0;
    const struct Case {
        const char *what;
        std::vector<Change> changes;
        double max_looks_per_second;
    } cases[] = {
        {"one period at a time", device(kSeconds, 1, 0), 400},
        {"one period at a time, 0.3 ms of jitter", device(kSeconds, 1, 300'000), 400},
        {"a device that stalls for 100 ms", device(kSeconds, 1, 0, 2000 * kMs, 2100 * kMs), 500},
        // Two periods every other period: the host polls through the gap
        // after each change, and from the period due to the next pair.
        {"two periods 1 ms apart", device(kSeconds, 2, 0), 2500},
        {"two periods 1 ms apart, 0.3 ms of jitter", device(kSeconds, 2, 300'000), 2500},
        {"every third period late, with the next", late_now_and_then(kSeconds, 3), 2000},
        // Uneven amounts at a steady pace: the host wakes for the change
        // due (and polls a step after it for a part still to come), not for
        // the time the smallest amount takes (some 1900 looks a second).
        {"amounts of 276 and 748 samples", uneven(kSeconds, 276, 0), 800},
        {"amounts of 276 and 748 samples, 0.3 ms of jitter", uneven(kSeconds, 276, 300'000), 800},
        // A split now and then has the host poll through the gap after
        // each change for a while, as after any burst.
        {"amounts of 276 and 748, every 40th split", uneven(kSeconds, 276, 300'000, 40), 1500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Followed out = follow(c.changes, kSeconds);
        EXPECT_LE(out.latest_ns, 300'000);
        EXPECT_LT(out.looks_per_second, c.max_looks_per_second);
    }
}

// A host that may see a change up to 1 ms late (playback) wakes about once
// per change, and sees each within that and a poll step.
TEST(PeriodClock, AHostThatMaySeeChangesLateWakesOncePerChange) {
    constexpr double kSeconds = 5.0;
    constexpr int64_t kLateNs = 1'000'000;
    const struct Case {
        const char *what;
        std::vector<Change> changes;
        int64_t jitter_ns;
        double max_looks_per_second;
    } cases[] = {
        {"one period at a time", device(kSeconds, 1, 0), 0, 110},
        {"one period at a time, 0.3 ms of jitter", device(kSeconds, 1, 300'000), 300'000, 110},
        {"a device that stalls for 100 ms", device(kSeconds, 1, 0, 2000 * kMs, 2100 * kMs), 0, 200},
        {"amounts of 276 and 748 samples, 0.3 ms of jitter", uneven(kSeconds, 276, 300'000), 300'000, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Followed out = follow(c.changes, kSeconds, nullptr, kLateNs);
        // A change later than due by its jitter is seen at the poll after.
        EXPECT_LE(out.latest_ns, kLateNs + c.jitter_ns + 300'000);
        EXPECT_LT(out.looks_per_second, c.max_looks_per_second);
    }
}

// A host that slept through several periods, as a wait for a frame's worth
// of them does, sees them together at its next look: the clock stays in
// step, dated at the last of them, rather than sending the host back to
// polling. More than the periods due by then could have moved still does.
TEST(PeriodClock, AWaitThroughSeveralPeriodsKeepsTheClockInStep) {
    const std::vector<Change> changes = device(2.0, 1, 0);
    const struct {
        int periods;
        int64_t after_ns;  // the look, after the last of them
        int samples;
        bool in_step;
    } cases[] = {
        {1, 500'000, kPeriod, true},       {2, 500'000, 2 * kPeriod, true},  {3, 500'000, 3 * kPeriod, true},
        {3, 1'000'000, 3 * kPeriod, true}, {2, 500'000, 4 * kPeriod, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.periods);
        PeriodClock clock(kRate, kPreciseNs, kGuardNs, 1'000'000);
        follow(changes, 1.0, &clock, 1'000'000);
        ASSERT_TRUE(clock.in_step());
        size_t next = 0;
        while (changes[next].at_ns < 1'000'000'000) ++next;
        const int64_t last = changes[next + static_cast<size_t>(c.periods) - 1].at_ns;
        clock.look(c.samples, last + c.after_ns);
        EXPECT_EQ(clock.in_step(), c.in_step);
        if (c.in_step) {
            EXPECT_NEAR(static_cast<double>(clock.quiet_until()), last + kPeriodNs + 1'000'000,
                        kPreciseNs / 2);
        }
    }
}

// A wait for several periods sleeps through all but the last, on a device
// that moves one period at a time; on one that bursts, only to the next.
TEST(PeriodClock, CountsThePeriodsAWaitNeeds) {
    PeriodClock fresh(kRate, kPreciseNs, kGuardNs);
    EXPECT_EQ(fresh.changes_for(960), 1);  // not in step: wake at the next
    PeriodClock steady(kRate, kPreciseNs, kGuardNs);
    follow(device(1.0, 1, 0), 1.0, &steady);
    ASSERT_TRUE(steady.in_step());
    const struct {
        int samples, changes;
    } cases[] = {{1, 1}, {512, 1}, {513, 2}, {960, 2}, {1025, 3}, {0, 1}};
    for (const auto &c : cases) EXPECT_EQ(steady.changes_for(c.samples), c.changes) << c.samples;
    EXPECT_NEAR(static_cast<double>(steady.quiet_until(2) - steady.quiet_until(1)), kPeriodNs, 2.0);

    PeriodClock bursting(kRate, kPreciseNs, kGuardNs);
    follow(device(1.0, 2, 0), 1.0, &bursting);
    EXPECT_EQ(bursting.quiet_until(2), bursting.quiet_until(1));

    // Uneven amounts: counted by the largest, so that a wait never sleeps
    // through the change that may end it.
    PeriodClock paced(kRate, kPreciseNs, kGuardNs);
    follow(uneven(1.0, 276, 0), 1.0, &paced);
    ASSERT_TRUE(paced.in_step());
    EXPECT_NEAR(static_cast<double>(paced.period_ns()), kPeriodNs, 0.05 * kPeriodNs);
    for (const auto &c : {std::pair<int, int>{748, 1}, {749, 2}, {960, 2}, {1497, 3}})
        EXPECT_EQ(paced.changes_for(c.first), c.second) << c.first;
}

}  // namespace
