#include "io/clock.h"

#include <errno.h>
#include <time.h>

int64_t monotonic_now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t MonotonicClock::now_ns() const { return monotonic_now_ns(); }

void MonotonicClock::sleep_until_ns(int64_t wake_ns) {
    const timespec until{static_cast<time_t>(wake_ns / 1'000'000'000),
                         static_cast<long>(wake_ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

Clock &monotonic_clock() {
    static MonotonicClock clock;
    return clock;
}

void sleep_until_or_poll(Clock &clock, int64_t wake_ns, int64_t poll_ns) {
    const int64_t now = clock.now_ns();
    clock.sleep_until_ns(wake_ns == 0 || wake_ns - now <= poll_ns ? now + poll_ns : wake_ns);
}
