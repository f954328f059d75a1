// The playout of a networked call: the playback FIFO is kept topped up to a
// period and a quarter (the mix is cut to measure, not written a frame at a
// time), so what waits in the FIFO stays short: after the device takes a
// period, the host has that period to top it up again (a loaded machine, a
// slow frame of capture processing), and the quarter covers a period that
// comes early. A playback underrun after the first second raises the level
// by a quarter period, up to two and a quarter, where the host may miss a
// whole period. Frames of the mix are pulled only as the FIFO needs them, so
// they wait in the jitter buffers (where late packets still count) rather
// than in the FIFO; the playout trim (playout_trim.h) moves the mix by a few
// milliseconds at a time as the packets' waits allow.
//
// Capture and playout run apart, so the played samples wait for the
// canceller in a queue of their own, kept from growing (as when the clocks
// differ); it starts with the cushion of silence playback starts with, so
// that the canceller's reference is the played signal sample for sample.
#ifndef DRAVIK_HOST_CALL_FIFO_PLAYOUT_H
#define DRAVIK_HOST_CALL_FIFO_PLAYOUT_H

#include <vector>

#include "call/device_watch.h"
#include "call/playout.h"
#include "call/playout_trim.h"
#include "call/probe.h"
#include "io/clock.h"
#include "io/devices.h"

class FifoPlayout final : public Playout {
   public:
    // The level the FIFO starts at (also the cushion to start playback
    // with) and the most it is raised to, in samples, for device periods of
    // `period` frames.
    static int start_level(int period);
    static int top_level(int period);

    // Every reference must outlive the playout; `probe` may be null. The
    // device runs at `device_rate` with periods of `period` frames; the
    // call's frames hold `device_frame` samples.
    FifoPlayout(SoundDevices &devices, FarEnd &far_end, MixPath &mix, Clock &clock, const DeviceWatch &watch,
                LatencyProbe *probe, int device_rate, int period, int device_frame);

    int low_mark() const override { return level_; }
    bool before_capture(std::string *error) override;
    const int16_t *take_reference() override;
    bool after_capture(std::string *) override { return true; }
    void restart() override;
    void report(FILE *to) const override;

   private:
    bool pull(std::string *error);
    void keep_reference(size_t count);
    void raise_level_on_underrun();
    void know_the_provider();

    SoundDevices &devices_;
    FarEnd &far_end_;
    MixPath &mix_;
    Clock &clock_;
    const DeviceWatch &watch_;
    LatencyProbe *probe_;
    int rate_;
    int period_;  // the device's, in frames
    int level_;   // samples the FIFO is topped up to
    int raises_ = 0;
    unsigned long long underflows_seen_ = 0;  // by the provider, when the level was last checked
    PlayoutTrim trim_;
    uint64_t late_seen_ = 0;
    bool provider_known_ = false;
    std::vector<int16_t> pending_;    // mix at the device rate, not queued yet
    std::vector<int16_t> reference_;  // played samples the canceller has not seen yet
    std::vector<int16_t> frame_;      // the reference frame handed out last
};

#endif
