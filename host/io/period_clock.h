// When a device FIFO will next change, so that a host polling the sound
// library's FIFOs sleeps until then instead of waking every fraction of a
// millisecond.
//
// A device moves samples one period at a time on its own clock, so the next
// change is due a period after the last one. Now and then a device hands over
// two periods within a millisecond or two (a period that came late, with the
// next: simulated devices on a loaded machine, a sound server's capture);
// after a change the host then polls through the gap where a second may
// come, for as long as such bursts keep being seen, and takes the period
// after the last change of a burst. A change seen within a poll step dates
// the clock; one seen only after a longer sleep keeps it in step when it
// falls where the clock expected it. One that does not (a device that stalls
// or moves more at once than ever before) sends the host back to polling
// until a change is dated again. A period that does not come sends it back
// to polling too, until it does.
#ifndef DRAVIK_HOST_IO_PERIOD_CLOCK_H
#define DRAVIK_HOST_IO_PERIOD_CLOCK_H

#include <stdint.h>

class PeriodClock {
   public:
    static constexpr int64_t kBurstGapNs = 2'000'000;

    // `rate`: the device's frames per second; `precise_ns`: the longest gap
    // between two looks for which a change seen at the second one counts as
    // seen when it happened; `guard_ns`: how early the host wakes before a
    // burst is due.
    PeriodClock(int rate, int64_t precise_ns, int64_t guard_ns)
        : rate_(rate), precise_ns_(precise_ns), guard_ns_(guard_ns) {}

    // A look at the FIFO at `now_ns`: `moved` samples came (or went) by the
    // device's doing since the previous look (0: none).
    void look(int moved, int64_t now_ns);
    // Until when fewer than `changes` changes are due: a time to sleep until
    // (the guard before the last of them); 0 while the host should poll.
    int64_t quiet_until(int changes = 1) const;
    // Changes of the size seen last the device needs to move `samples`
    // samples; 1 while the clock is not in step.
    int changes_for(int samples) const;
    bool in_step() const { return in_step_; }
    // The time one change's samples take.
    int64_t period_ns() const { return samples_ns(chunk_); }

   private:
    void start_burst(int64_t at_ns, int samples);
    int64_t samples_ns(int samples) const;
    int64_t watch_ns() const;

    // Bursts after which the host stops polling through the gaps, when none
    // of them had more than one change.
    static constexpr int kSingleBurstsToTrust = 16;

    int rate_;
    int64_t precise_ns_, guard_ns_;
    int chunk_ = 0;               // samples one change moves (the fewest seen)
    int burst_samples_ = 0;       // samples the current burst moved so far
    int largest_burst_ = 0;       // the most any burst moved
    int64_t last_change_ns_ = 0;  // seen, or where the clock put it
    int64_t widest_ns_ = 0;       // the widest spacing of two changes of one burst
    int64_t last_look_ns_ = 0;
    int gap_watch_ = kSingleBurstsToTrust;  // bursts still to watch the gap after
    bool looked_ = false;
    bool in_step_ = false;
};

#endif
