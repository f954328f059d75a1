// The host's echo canceller: what `dravik call` and `dravik process
// --echo-reference` run between the microphone and the rest of the chain.
//
// The client library's own front (echo_cancel) cannot be told the sample
// rate, so speexdsp treats its audio as 8 kHz: its DC notch then becomes a
// high-pass on the near-end voice and its adaptation constants are off. This
// canceller is built from the speexdsp functions libdravikclient exports
// (speex_canceller.h): the rate set, the residual echo suppressor linked, the
// bulk delay measured and compensated, and a shadow filter for changes of the
// echo path.
//
// At 32 and 48 kHz (any multiple of 16 kHz with a frame to match) the
// canceller runs at 16 kHz on the band below 7.5 kHz, where speech and its
// echo carry nearly all their energy, at a third of the cost; the band above
// is kept from the microphone signal and scaled, frame by frame, by the gain
// the canceller applied to the band below (band_split.h). Other rates run
// whole.
//
// One object serves one call; its methods must not be called concurrently.
#ifndef DRAVIK_HOST_VOICE_ECHO_ECHO_CANCELLER_H
#define DRAVIK_HOST_VOICE_ECHO_ECHO_CANCELLER_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "voice/echo/band_split.h"
#include "voice/echo/speex_canceller.h"

class EchoCanceller {
   public:
    struct Stats {
        int delay = 0;             // samples the played signal is delayed by before the filter
        int estimated_delay = -1;  // last clear estimate of the bulk delay in samples; -1: none yet
        double erle_db = 0.0;      // recent echo reduction, captured over output while the far end plays
                                   // (of the band below 7.5 kHz when that runs at 16 kHz)
        long frames = 0;
        long shadows_started = 0;   // fresh filters started beside the running one
        long shadows_promoted = 0;  // ... of which took over
        double drift_ppm = 0.0;     // the clock drift the played signal is resampled for; 0: none
        long curve_trials = 0;      // filters started on a saturated copy of the played signal
        double saturation =
            0.0;  // the loudspeaker curve the running filter assumes, of full scale; 0: linear
    };

    // Frames of `frame` samples at `rate` Hz. `tail`: samples of room response
    // after the bulk delay to model (0.15 s of them serve most rooms).
    // `delay_hint`: the expected delay from a played sample to its echo, in
    // samples (0 when unknown; it is measured either way). `max_delay`: the
    // largest delay searched, in samples (0: half a second).
    EchoCanceller(int rate, int frame, int tail, int delay_hint = 0, int max_delay = 0);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller &) = delete;
    EchoCanceller &operator=(const EchoCanceller &) = delete;

    // False when the sizes were refused (speexdsp made no state, or a size is
    // 0 or less); process() then copies the microphone signal.
    bool ok() const { return core_.ok(); }

    // Removes the echo of `played` (the frame sent to the loudspeaker now)
    // from `captured` (the microphone frame taken now) into `out`, each
    // `frame` samples. The output lags the input by latency() samples. `out`
    // may be `captured`. Allocates nothing.
    void process(const int16_t *played, const int16_t *captured, int16_t *out);

    // Noise suppression along with the residual echo suppression (on by
    // default); off, the noise passes and residual echo is still suppressed.
    void set_noise_suppression(bool on) { core_.set_noise_suppression(on); }

    // Samples by which the output lags the microphone signal.
    int latency() const;
    Stats stats() const;
    int rate() const { return rate_; }
    int frame() const { return frame_; }

   private:
    void process_split(const int16_t *played, const int16_t *captured, int16_t *out);

    int rate_, frame_;
    int factor_;  // 1: whole band at `rate`; else the canceller runs at rate / factor_
    SpeexCanceller core_;
    std::unique_ptr<Decimator> played_down_, captured_down_;
    std::unique_ptr<Interpolator> up_;
    std::vector<float> low_played_, low_captured_, low_removed_, removed_;
    std::vector<float>
        low_history_;  // the decimated microphone signal, as long as the core's latency + a frame
    std::vector<int16_t> low_played_pcm_, low_captured_pcm_, low_out_;
    std::vector<int16_t> delayed_;  // the microphone signal, a ring as long as the split's delay
    size_t delayed_head_ = 0;
    float gain_ = 1.0f;  // applied to the band above, at the end of the last frame
};

#endif
