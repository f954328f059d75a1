// When a device FIFO will next change, so that a host polling the sound
// library's FIFOs sleeps until then instead of waking every fraction of a
// millisecond. A device moves a whole period of samples at a time on its own
// clock: once a change has been seen to within a poll step, its size gives
// the period and the next change is due a period later. Changes seen only
// after a longer sleep keep the clock in step when they fall where it
// expected them; one that does not (a device that moves several periods at
// once, or stops) sends the host back to polling until a change is seen
// precisely again.
#ifndef DRAVIK_HOST_PERIOD_CLOCK_H
#define DRAVIK_HOST_PERIOD_CLOCK_H

#include <stdint.h>

class PeriodClock {
   public:
    // `rate`: the device's frames per second; `precise_ns`: the longest gap
    // between two looks for which a change seen at the second one counts as
    // seen when it happened; `guard_ns`: how early the host wakes before a
    // change is due.
    PeriodClock(int rate, int64_t precise_ns, int64_t guard_ns)
        : rate_(rate), precise_ns_(precise_ns), guard_ns_(guard_ns) {}

    // A look at the FIFO at `now_ns`: `moved` samples came (or went) by the
    // device's doing since the previous look (0: none).
    void look(int moved, int64_t now_ns);
    // Until when fewer than `changes` changes are due: a time to sleep until
    // (the guard before the last of them); 0 while the clock is not in step.
    int64_t quiet_until(int changes = 1) const;
    // Changes the device needs to move `samples` samples; 1 while the clock
    // is not in step.
    int changes_for(int samples) const;
    bool in_step() const { return in_step_; }
    int64_t period_ns() const { return period_ns_; }

   private:
    int rate_;
    int64_t precise_ns_, guard_ns_;
    int64_t period_ns_ = 0;
    int chunk_ = 0;               // samples a change moves
    int64_t last_change_ns_ = 0;  // a change seen precisely, or where the clock put one
    int64_t last_look_ns_ = 0;
    bool looked_ = false;
    bool in_step_ = false;
};

#endif
