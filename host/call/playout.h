// The far end's mix on its way to the playback device, and the canceller's
// reference: what was played, frame by frame, in the order it went out.
//
// MixPath pulls a frame of the mix from the far end, records it and converts
// it to the device rate. A Playout decides when: LockstepPlayout plays one
// frame after each frame captured (the simulated far end, whose links move a
// tick per frame), FifoPlayout keeps the playback FIFO topped up to a level
// and pulls frames only as they are needed (a networked far end, whose
// packets wait in the jitter buffers).
#ifndef DRAVIK_HOST_CALL_PLAYOUT_H
#define DRAVIK_HOST_CALL_PLAYOUT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "call/call_settings.h"
#include "call/far_end.h"
#include "io/sound_file.h"
#include "voice/chain.h"

class MixPath {
   public:
    // Opens the conversion to the device rate and the recording of the mix
    // for `settings`, which must outlive it.
    bool open(const CallSettings &settings, std::string *error);
    // Pulls the frame of the mix due at `now_ns` and appends it at the device
    // rate to `out`; false when the recording cannot be written.
    bool pull(FarEnd &far_end, int64_t now_ns, std::vector<int16_t> *out, std::string *error);
    // Closes the recording; false when it could not be written.
    bool close() { return recording_.close(); }
    // The mix's peak since the last call.
    float take_peak() {
        const float p = peak_;
        peak_ = 0;
        return p;
    }
    // The frame of the mix pulled last, at the network rate.
    const std::vector<int16_t> &last_mix() const { return mix_; }
    // The line on the recording, when there is one.
    void report(FILE *to) const;

   private:
    const CallSettings *s_ = nullptr;
    RateConverter from_network_;
    SoundWriter recording_;
    std::vector<int16_t> mix_;
    float peak_ = 0;
};

class Playout {
   public:
    virtual ~Playout() = default;
    // The wait for a captured frame also ends when fewer samples than this
    // are queued for playback (0: only a captured frame ends it).
    virtual int low_mark() const = 0;
    // Before a frame is captured.
    virtual bool before_capture(std::string *error) = 0;
    // The canceller's reference for the frame just captured: a device frame
    // of played samples, valid until the next call.
    virtual const int16_t *take_reference() = 0;
    // After the captured frame went out.
    virtual bool after_capture(std::string *error) = 0;
    // The devices were reopened: what was meant for the old playback
    // stream, and the reference of what it played, are dropped.
    virtual void restart() = 0;
    // The report's lines on the playout, if any.
    virtual void report(FILE *) const {}
};

#endif
