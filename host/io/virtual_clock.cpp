#include "io/virtual_clock.h"

#include <errno.h>
#include <math.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include "dravikplatform/simulation.h"

// The active entry due first by `until_ns`; of those due at the same time,
// the one scheduled first (the lowest id).
TaskClock::Entry *TaskClock::earliest_due_by(int64_t until_ns) {
    Entry *best = nullptr;
    for (const std::unique_ptr<Entry> &e : entries_) {
        if (!e->active || e->due_ns > until_ns) continue;
        if (!best || e->due_ns < best->due_ns || (e->due_ns == best->due_ns && e->id < best->id))
            best = e.get();
    }
    return best;
}

void TaskClock::finish(Entry &entry, int64_t next_ns, int64_t now_ns) {
    if (!entry.active) return;  // cancelled while it ran
    if (next_ns == kDone) {
        entry.active = false;
        return;
    }
    entry.due_ns = std::max(next_ns, now_ns + 1);
}

void TaskClock::drop_inactive() {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const std::unique_ptr<Entry> &e) { return !e->active; }),
                   entries_.end());
}

int TaskClock::schedule(int64_t due_ns, Task task) {
    const int id = next_id_++;
    entries_.push_back(std::make_unique<Entry>(Entry{id, std::max(due_ns, now_ns()), std::move(task), true}));
    return id;
}

void TaskClock::cancel(int id) {
    for (const std::unique_ptr<Entry> &e : entries_)
        if (e->id == id) e->active = false;
    if (!running_) drop_inactive();
}

int64_t TaskClock::next_due_ns() const {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const std::unique_ptr<Entry> &e : entries_)
        if (e->active) next = std::min(next, e->due_ns);
    return next;
}

size_t TaskClock::tasks() const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [](const std::unique_ptr<Entry> &e) { return e->active; }));
}

void VirtualClock::sleep_until_ns(int64_t wake_ns) {
    if (running()) return;
    run_due(wake_ns, [this](int64_t due_ns) { return now_ = std::max(now_, due_ns); });
    now_ = std::max(now_, wake_ns);
}

MonotonicTaskClock::MonotonicTaskClock(uint32_t speed)
    : origin_ns_(monotonic_now_ns()), speed_(speed > 0 ? speed : 1) {}

int64_t MonotonicTaskClock::now_ns() const { return origin_ns_ + (monotonic_now_ns() - origin_ns_) * speed_; }

namespace {

void sleep_on_monotonic_until(int64_t wake_ns) {
    const timespec until{static_cast<time_t>(wake_ns / 1'000'000'000),
                         static_cast<long>(wake_ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

// Sleeps until the next task or the wake time, whichever comes first, and
// runs what is due then, until the wake time.
void MonotonicTaskClock::sleep_until_ns(int64_t wake_ns) {
    if (running()) return;
    for (;;) {
        const int64_t next = std::min(next_due_ns(), wake_ns);
        if (next > now_ns()) sleep_on_monotonic_until(origin_ns_ + (next - origin_ns_ + speed_ - 1) / speed_);
        run_due(now_ns(), [this](int64_t) { return now_ns(); });
        if (now_ns() >= wake_ns) return;
    }
}

int schedule_sim_periods(TaskClock &clock, uint32_t device, bool is_input, uint32_t rate, uint32_t frames,
                         double drift_ppm, int64_t start_ns, SimPeriod *last) {
    if (rate == 0 || frames == 0) return 0;
    const double period_ns = 1e9 * frames / (static_cast<double>(rate) * (1.0 + drift_ppm * 1e-6));
    uint64_t period = 0;
    return clock.schedule(start_ns, [=](int64_t now) mutable -> int64_t {
        if (last) *last = SimPeriod{true, period * frames, now};
        if (dravik_sim_step(device, is_input ? 1 : 0, frames) == PLAT_ERR_NOT_SUPPORTED)
            return TaskClock::kDone;
        ++period;
        return start_ns + llround(static_cast<double>(period) * period_ns);
    });
}
