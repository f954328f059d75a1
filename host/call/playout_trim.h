// Fine control of a call's playout delay. The jitter buffers move their
// delay in whole frames (20 ms); between those steps the mix on its way to
// the playback FIFO is moved by a few milliseconds at a time: samples cut or
// repeated with a short crossfade. PlayoutTrim decides how far, from how
// long the played packets waited in their jitter buffers: when even the
// latest packet of the last while waited longer than needed, the playout
// can take its frames earlier; when one nearly came too late, it moves the
// other way.
//
// The playback device takes its samples a period at a time and the FIFO is
// topped up after each period, so a frame is due at the top-up that first
// reaches its first sample. A cut brings every later frame's first sample
// closer, and a frame whose first sample comes into the reach of an earlier
// top-up is due a whole period sooner. When every frame waited a period more
// than the guard, any cut shorter than a period is safe. Otherwise a cut
// stays short of moving any frame so, or, where packets arrive steadily
// (the same frames are the tight ones from one window to the next), short
// of moving the frames that had no period to spare.
//
// A cut by the rooms followed by a packet late or within the guard shows
// that the device does not take its periods as the rooms assume (a sound
// server pulls in bursts of its own): later cuts leave the guard to the
// latest packet instead. Any other packet late shows that the waits spread
// more than the guard allows (bursty pulls, the two ends' clocks drifting
// apart): the guard grows by 2 ms, up to a period, and the wait below which
// delay is added with it.
#ifndef DRAVIK_HOST_CALL_PLAYOUT_TRIM_H
#define DRAVIK_HOST_CALL_PLAYOUT_TRIM_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Removes `count` samples at `at`: the `count` samples from `at` fade into
// the `count` after them. Needs at + 2 * count <= size; otherwise does
// nothing.
void splice_out(std::vector<int16_t> *samples, size_t at, size_t count);
// Adds `count` samples at `at + count`: the `count` samples from `at` once
// more, faded in from the `count` that follow them. Needs at + 2 * count <=
// size; otherwise does nothing.
void splice_in(std::vector<int16_t> *samples, size_t at, size_t count);

struct PlayoutTrimSettings {
    int rate = 48000;                  // samples per second of the stream moved
    int window_frames = 50;            // frames between two decisions
    int64_t guard_ns = 3'000'000;      // wait left to the latest packet
    int64_t period_ns = 10'666'667;    // the playback device's period
    int64_t max_cut_ns = 10'000'000;   // the most cut at one decision (less than a period)
    int64_t max_add_ns = 5'000'000;    // the most added at one decision
    int64_t add_below_ns = 1'000'000;  // a least wait below this adds delay (moves with the guard)
    long room_margin = 32;             // samples of room a cut leaves to a frame it must not move
};

class PlayoutTrim {
   public:
    explicit PlayoutTrim(const PlayoutTrimSettings &settings = PlayoutTrimSettings());

    // One frame was pulled from the jitter buffers. `wait_ns`: the shortest
    // wait of the packets played with it (-1: none); `room`: the samples
    // that could be cut before the frame would have been due at the top-up
    // before; `late`: a packet came after its frame was played (then nothing
    // is cut); `steady`: the packets arrive with little jitter. Returns the
    // samples to move the playout by: negative to cut, positive to add, 0
    // mostly.
    long frame(int64_t wait_ns, long room, bool late, bool steady);

    long cut() const { return cut_; }  // samples cut so far
    bool rooms_trusted() const { return rooms_trusted_; }
    // For devices known not to take their periods one by one (a sound
    // server's): from now on cuts leave the guard to the latest packet, as
    // after a cut by the rooms that went too far, and the guard is a step
    // wider, as after a late packet (their pulls spread more).
    void expect_bursty_pulls();
    int64_t guard_ns() const { return guard_ns_; }  // the guard as learned
    long added() const { return added_; }           // samples added so far

   private:
    long samples(int64_t ns) const;
    long decide() const;
    void learn_from_last_window();

    PlayoutTrimSettings s_;
    int frames_ = 0;
    int played_ = 0;  // frames of this window with a wait
    int64_t least_ = -1;
    long tight_room_ = -1;  // least room of the frames without a period to spare; -1: none
    long loose_room_ = -1;  // most room of the frames with a period to spare; -1: none
    long least_room_ = -1;  // least room of all frames; -1: none
    bool late_ = false;
    bool steady_ = true;
    int64_t guard_ns_;
    bool cut_before_ = false;  // the last decision cut
    bool room_cut_ = false;    // ... more than the least wait above the guard
    bool rooms_trusted_ = true;
    long cut_ = 0, added_ = 0;
};

#endif
