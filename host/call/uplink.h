// This endpoint's voice on its way out: each captured device frame through
// the echo canceller (against the frame played that it may hear), the
// conditioner (noise suppression, high-pass, gain) and the conversion to the
// network rate, then to the far end a network frame at a time.
#ifndef DRAVIK_HOST_CALL_UPLINK_H
#define DRAVIK_HOST_CALL_UPLINK_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "call/call_settings.h"
#include "call/far_end.h"
#include "call/probe.h"
#include "io/sound_file.h"
#include "voice/chain.h"
#include "voice/echo_path.h"

class Uplink {
   public:
    // Opens the voice chain for `settings` (which must outlive it); with
    // `align`, the first frames are padded so the frame grid starts on a
    // device frame (a far end that sends as soon as a frame is complete).
    bool open(const CallSettings &settings, bool align, std::string *error);
    // One captured device frame and the frame of played samples its echo
    // may hold; frame `index` of the call (the echo is measured from the
    // second second on). Every complete network frame goes to `far_end`,
    // with the probe's stamp when it has one (`probe` may be null). False
    // when the sent voice cannot be written.
    bool send(const int16_t *captured, const int16_t *reference, long index, FarEnd &far_end,
              LatencyProbe *probe, std::string *error);
    // Closes the recording of what was sent; false when it could not be written.
    bool close() { return sent_recording_.close(); }

    // Echo reduction and the canceller's description, when the echo is measured.
    void report(FILE *to) const;
    // The echo reduction in dB; NaN when it was not measured.
    double echo_reduction_db() const;
    // The peaks of the captured and the sent voice since the last call.
    float take_mic_peak() { return take(&mic_peak_); }
    float take_sent_peak() { return take(&sent_peak_); }

   private:
    static float take(float *peak) {
        const float p = *peak;
        *peak = 0;
        return p;
    }
    void measure(const int16_t *captured);

    const CallSettings *s_ = nullptr;
    int device_frame_ = 0, network_frame_ = 0;
    long settled_frame_ = 0;  // the first frame of the call's second second
    int block_ = 0;           // samples the canceller and the conditioner take at a time
    bool align_ = false, aligned_ = false;
    EchoPath echo_;
    Conditioner conditioner_;
    RateConverter to_network_;
    SoundWriter sent_recording_;
    std::vector<int16_t> cleaned_, pending_;
    double captured_energy_ = 0, cancelled_energy_ = 0;
    float mic_peak_ = 0, sent_peak_ = 0;
};

#endif
