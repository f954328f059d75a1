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
// the clock (halfway between the two looks); one seen only after a longer
// sleep keeps it in step when it falls where the clock expected it. One that
// does not (a device that stalls or moves more at once than ever before)
// sends the host back to polling until a change is dated again. A host
// that slept through several periods (a wait for as many changes) sees them
// at once: they keep the clock in step when no more came than were due. A period
// that does not come sends it back to polling too, until it does.
//
// The period is the time the fewest samples one change moved take. A device
// that changes at a steady pace by uneven amounts (a sound server's capture,
// whose fragments need not line up with the periods) would have the host
// wake long before each change: once kSpacings changes were seen, the period
// is the shorter of the time the average of their amounts takes and the
// shortest spacing between the last change of a burst and the next, when
// that is longer. A wait then counts its changes by the most one of them
// moved, the host looks once more within half of `precise_ns` after each
// change (for the rest of one that comes in parts), and it wakes before a
// change only by as much as the period exceeds the shortest spacing, and
// half of `precise_ns`, up to `guard_ns`.
//
// A host that need not see a change at once (playback with samples queued
// beyond the next period) sleeps until a little after it is due instead of
// waking before it and polling: `late_ns` says how much after.
#ifndef DRAVIK_HOST_IO_PERIOD_CLOCK_H
#define DRAVIK_HOST_IO_PERIOD_CLOCK_H

#include <stdint.h>

class PeriodClock {
   public:
    static constexpr int64_t kBurstGapNs = 2'000'000;

    // Changes whose spacings the period may come from.
    static constexpr int kSpacings = 16;

    // `rate`: the device's frames per second; `precise_ns`: the longest gap
    // between two looks for which a change seen at the second one counts as
    // seen when it happened; `guard_ns`: how early the host wakes before a
    // burst is due; `late_ns` (0 or more): how late it may see the next
    // change instead, at most a quarter period (0: at once, with the guard).
    PeriodClock(int rate, int64_t precise_ns, int64_t guard_ns, int64_t late_ns = 0)
        : rate_(rate), precise_ns_(precise_ns), guard_ns_(guard_ns), late_ns_(late_ns) {}

    // A look at the FIFO at `now_ns`: `moved` samples came (or went) by the
    // device's doing since the previous look (0: none).
    void look(int moved, int64_t now_ns);
    // Until when fewer than `changes` changes are due: a time to sleep until
    // (the guard before the last of them); 0 while the host should poll.
    int64_t quiet_until(int changes = 1) const;
    // Changes the device needs at least to move `samples` samples; 1 while
    // the clock is not in step.
    int changes_for(int samples) const;
    bool in_step() const { return in_step_; }
    // The spacing of the device's changes as the clock expects it.
    int64_t period_ns() const;

   private:
    bool seen_late(int samples, int64_t previous_look, int64_t now_ns);
    void start_burst(int64_t at_ns, int samples);
    void note_size(int samples);
    void note_spacing(int64_t spacing_ns);
    void pace();
    bool steady() const;
    bool paced() const;
    int64_t samples_ns(int samples) const;
    int64_t watch_ns() const;
    int64_t late_by_ns() const;
    int64_t wake_guard_ns() const;

    // Bursts after which the host stops polling through the gaps, when none
    // of them had more than one change.
    static constexpr int kSingleBurstsToTrust = 16;

    int rate_;
    int64_t precise_ns_, guard_ns_, late_ns_;
    int chunk_ = 0;               // samples one change moves (the fewest seen)
    int burst_samples_ = 0;       // samples the current burst moved so far
    int largest_burst_ = 0;       // the most any burst moved
    int64_t last_change_ns_ = 0;  // seen, or where the clock put it
    int64_t widest_ns_ = 0;       // the widest spacing of two changes of one burst
    int64_t last_look_ns_ = 0;
    int gap_watch_ = kSingleBurstsToTrust;  // bursts still to watch the gap after
    bool looked_ = false;
    bool in_step_ = false;
    // The last kSpacings changes: what each moved, and how long after the
    // last change of the burst before each burst began (rings, next at
    // sized_ and spaced_, each full once it wrapped).
    int sizes_[kSpacings] = {};
    int64_t spacing_ns_[kSpacings] = {};
    int sized_ = 0, spaced_ = 0;
    bool sizes_full_ = false, spacings_full_ = false;
    int64_t paced_ns_ = 0;     // the period they give, once both rings are full
    int64_t shortest_ns_ = 0;  // the shortest spacing among them
    int largest_ = 0;          // the most one of them moved
    int average_ = 0;          // what they moved on average
};

#endif
