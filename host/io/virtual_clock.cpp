#include "io/virtual_clock.h"

#include <math.h>

#include <algorithm>
#include <limits>

#include "dravikplatform/simulation.h"

void VirtualClock::sleep_until_ns(int64_t wake_ns) {
    if (running_) return;
    running_ = true;
    while (Entry *entry = earliest_due_by(wake_ns)) run(*entry);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const std::unique_ptr<Entry> &e) { return !e->active; }),
                   entries_.end());
    now_ = std::max(now_, wake_ns);
    running_ = false;
}

// The active entry due first by `wake_ns`; of those due at the same time,
// the one scheduled first (the lowest id).
VirtualClock::Entry *VirtualClock::earliest_due_by(int64_t wake_ns) {
    Entry *best = nullptr;
    for (const std::unique_ptr<Entry> &e : entries_) {
        if (!e->active || e->due_ns > wake_ns) continue;
        if (!best || e->due_ns < best->due_ns || (e->due_ns == best->due_ns && e->id < best->id))
            best = e.get();
    }
    return best;
}

void VirtualClock::run(Entry &entry) {
    now_ = std::max(now_, entry.due_ns);
    const int64_t next = entry.task(now_);
    if (!entry.active) return;  // cancelled while it ran
    if (next == kDone) {
        entry.active = false;
        return;
    }
    entry.due_ns = std::max(next, now_ + 1);
}

int VirtualClock::schedule(int64_t due_ns, Task task) {
    const int id = next_id_++;
    entries_.push_back(std::make_unique<Entry>(Entry{id, std::max(due_ns, now_), std::move(task), true}));
    return id;
}

void VirtualClock::cancel(int id) {
    for (const std::unique_ptr<Entry> &e : entries_) {
        if (e->id != id) continue;
        e->active = false;
        if (!running_) {
            entries_.erase(std::find(entries_.begin(), entries_.end(), e));
            return;
        }
    }
}

int64_t VirtualClock::next_due_ns() const {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const std::unique_ptr<Entry> &e : entries_)
        if (e->active) next = std::min(next, e->due_ns);
    return next;
}

size_t VirtualClock::tasks() const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [](const std::unique_ptr<Entry> &e) { return e->active; }));
}

int schedule_sim_periods(VirtualClock &clock, uint32_t device, bool is_input, uint32_t rate, uint32_t frames,
                         double drift_ppm, int64_t start_ns) {
    if (rate == 0 || frames == 0) return 0;
    const double period_ns = 1e9 * frames / (static_cast<double>(rate) * (1.0 + drift_ppm * 1e-6));
    uint64_t period = 0;
    return clock.schedule(start_ns, [=](int64_t) mutable -> int64_t {
        if (dravik_sim_step(device, is_input ? 1 : 0, frames) == PLAT_ERR_NOT_SUPPORTED)
            return VirtualClock::kDone;
        ++period;
        return start_ns + llround(static_cast<double>(period) * period_ns);
    });
}
