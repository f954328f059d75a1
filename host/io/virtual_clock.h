// Clocks with tasks, and the virtual clock: time that moves only when
// someone sleeps on it.
//
// Whatever would run on its own in a real call (a device's periods, a far
// end's sender) is a task of the clock: a function run at its due time that
// says when it is due next. A sleep until t runs every task due by t, in
// order of due time (tasks due at the same time in the order they were
// scheduled), each with the clock reading its due time, and leaves the clock
// at t. Nothing waits for the machine, so a call takes as long as its
// arithmetic, and the same tasks give the same order of events on every run.
//
// Simulated devices run on the platform's manual clock (simulation.h): a
// device task steps one period of its stream with dravik_sim_step.
//
// Threads: one. The clock, its tasks and everything that reads it run on the
// thread that sleeps on it; a task may schedule and cancel tasks, but must
// not sleep on the clock.
#ifndef DRAVIK_HOST_IO_VIRTUAL_CLOCK_H
#define DRAVIK_HOST_IO_VIRTUAL_CLOCK_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "io/clock.h"

// A clock with tasks: the base of the virtual clock and of the monotonic
// clock that runs tasks while the call sleeps on it.
class TaskClock : public Clock {
   public:
    // A task, run at `now_ns` (its due time on a virtual clock; on the
    // machine's clock the time it runs, a little later): returns the time it
    // is due next, or kDone to leave the clock. A time not after `now_ns`
    // runs it again a nanosecond later.
    using Task = std::function<int64_t(int64_t now_ns)>;
    static constexpr int64_t kDone = -1;

    TaskClock() = default;
    TaskClock(const TaskClock &) = delete;
    TaskClock &operator=(const TaskClock &) = delete;

    // Schedules `task` to run first at `due_ns` (the present when that is
    // past). Returns an id for cancel, never 0.
    int schedule(int64_t due_ns, Task task);
    // Removes a task; it does not run again (also when it is the one running).
    void cancel(int id);
    // When the next task is due; INT64_MAX when there is none.
    int64_t next_due_ns() const;
    size_t tasks() const;

   protected:
    // Runs every task due by `until_ns`, earliest first (tasks due at the
    // same time in the order they were scheduled), each at the time
    // `run_at` gives for its due time. Ignored while a task runs.
    template <typename RunAt>
    void run_due(int64_t until_ns, RunAt run_at);
    bool running() const { return running_; }

   private:
    struct Entry {
        int id;
        int64_t due_ns;
        Task task;
        bool active;
    };
    Entry *earliest_due_by(int64_t until_ns);
    void finish(Entry &entry, int64_t next_ns, int64_t now_ns);
    void drop_inactive();

    int next_id_ = 1;
    bool running_ = false;
    // Entries stay where they are while a task runs (it may schedule more).
    std::vector<std::unique_ptr<Entry>> entries_;
};

// Time moves only by sleeps: a sleep until t runs the tasks due by t, the
// clock reading each one's due time, and leaves the clock at t.
class VirtualClock final : public TaskClock {
   public:
    explicit VirtualClock(int64_t start_ns = 0) : now_(start_ns) {}

    int64_t now_ns() const override { return now_; }
    // Runs the tasks due by `wake_ns` and moves the clock there (not back:
    // a time already past only runs what is due now). Ignored from a task.
    void sleep_until_ns(int64_t wake_ns) override;

   private:
    int64_t now_;
};

// The machine's monotonic clock, whose sleeps run the tasks that fall due
// during them, each as soon as it is due: what a call with simulated peers
// in real time sleeps on. With a `speed` above 1 it runs that many times
// faster than the machine's from its making (for simulated devices whose
// clock runs faster too).
class MonotonicTaskClock final : public TaskClock {
   public:
    explicit MonotonicTaskClock(uint32_t speed = 1);
    int64_t now_ns() const override;
    void sleep_until_ns(int64_t wake_ns) override;

   private:
    const int64_t origin_ns_;
    const int64_t speed_;
};

template <typename RunAt>
void TaskClock::run_due(int64_t until_ns, RunAt run_at) {
    if (running_) return;
    running_ = true;
    while (Entry *entry = earliest_due_by(until_ns)) {
        const int64_t now = run_at(entry->due_ns);
        finish(*entry, entry->task(now), now);
    }
    drop_inactive();
    running_ = false;
}

// A task of `clock` that runs the periods of a manually clocked simulated
// stream (device `device`, capture when `is_input`): `frames` frames a
// period at `rate` frames a second, its crystal off by `drift_ppm` (+300:
// 300 ppm more frames a second, as dravik_sim_set_clock_drift), the first at
// `start_ns`. Period k runs at start_ns + k * frames / (rate * (1 + drift))
// seconds, rounded to the nanosecond, so that rounding never adds up. The
// task ends when the stream is gone. Returns its id (0, and nothing
// scheduled, when `rate` or `frames` is 0). Each period is written to
// `last` (when not null, it must outlive the task) before it runs.
struct SimPeriod {
    bool ran = false;
    uint64_t frames_before = 0;  // frames the stream moved before the period
    int64_t ns = 0;              // when it ran, on the clock
};
int schedule_sim_periods(TaskClock &clock, uint32_t device, bool is_input, uint32_t rate, uint32_t frames,
                         double drift_ppm, int64_t start_ns, SimPeriod *last = nullptr);

#endif
