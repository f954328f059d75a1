// One device frame of the mix played after each frame captured; the frame
// played last is the canceller's reference for the next capture.
#ifndef DRAVIK_HOST_CALL_LOCKSTEP_PLAYOUT_H
#define DRAVIK_HOST_CALL_LOCKSTEP_PLAYOUT_H

#include <algorithm>
#include <vector>

#include "call/playout.h"
#include "io/clock.h"
#include "io/devices.h"

class LockstepPlayout final : public Playout {
   public:
    // Every reference must outlive the playout.
    LockstepPlayout(SoundDevices &devices, FarEnd &far_end, MixPath &mix, Clock &clock, int device_frame)
        : devices_(devices),
          far_end_(far_end),
          mix_(mix),
          clock_(clock),
          played_(static_cast<size_t>(device_frame), 0) {}

    int low_mark() const override { return 0; }
    bool before_capture(std::string *) override { return true; }
    const int16_t *take_reference() override { return played_.data(); }
    bool after_capture(std::string *error) override {
        if (!mix_.pull(far_end_, clock_.now_ns(), &pending_, error)) return false;
        std::fill(played_.begin(), played_.end(), 0);
        const size_t count = std::min(played_.size(), pending_.size());
        std::copy_n(pending_.begin(), count, played_.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(count));
        devices_.play(played_.data(), static_cast<int>(played_.size()));
        return true;
    }
    void restart() override {
        pending_.clear();
        std::fill(played_.begin(), played_.end(), 0);
    }

   private:
    SoundDevices &devices_;
    FarEnd &far_end_;
    MixPath &mix_;
    Clock &clock_;
    std::vector<int16_t> played_;   // the frame played last
    std::vector<int16_t> pending_;  // converted mix not played yet
};

#endif
