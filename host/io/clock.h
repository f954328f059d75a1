// Time for the call path. Everything that reads the time or sleeps until a
// deadline on the way of a call does it through a Clock, so that a call runs
// on the machine's monotonic clock or on another one (a virtual clock that
// advances only when told to).
#ifndef DRAVIK_HOST_IO_CLOCK_H
#define DRAVIK_HOST_IO_CLOCK_H

#include <stdint.h>

class Clock {
   public:
    virtual ~Clock() = default;
    // Nanoseconds on the clock's time line; never goes back. Any thread.
    virtual int64_t now_ns() const = 0;
    // Returns once now_ns() has reached `wake_ns` (at once when it has).
    virtual void sleep_until_ns(int64_t wake_ns) = 0;
};

// The machine's CLOCK_MONOTONIC.
class MonotonicClock final : public Clock {
   public:
    int64_t now_ns() const override;
    void sleep_until_ns(int64_t wake_ns) override;
};

// The process's monotonic clock: the default of everything that takes a Clock.
Clock &monotonic_clock();

// CLOCK_MONOTONIC in nanoseconds (what MonotonicClock::now_ns reads).
int64_t monotonic_now_ns();

// Sleeps until `wake_ns` on `clock`, or for one `poll_ns` step when there is
// no time to sleep until (0) or it is less than a step away.
void sleep_until_or_poll(Clock &clock, int64_t wake_ns, int64_t poll_ns);

#endif
