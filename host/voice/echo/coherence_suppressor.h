// Residual echo suppression from the coherence of the adaptive filter's echo
// estimate and what it leaves.
//
// A linear filter cannot follow a loudspeaker that compresses its peaks or
// adds harmonics: what it leaves then still moves with the echo it predicted,
// band by band and over tens of milliseconds, while a near end talking over
// the far end does not. Per frequency bin, with y the echo estimate (the
// microphone signal minus the filter's output) and e the filter's output, the
// magnitude-squared coherence
//
//     c = |<Y E*>|^2 / (<|Y|^2> <|E|^2>),   <> smoothed over frames,
//
// is the share of e's power that y predicts (y is formed as the filter forms
// it: the microphone signal through speexdsp's DC notch, minus e). The
// transform covers the last power of two of at least one and a half frames
// of samples, Hann-windowed, so an analysis is centred in the newest frame. The
// coherence's bias (a short average of independent signals still gives
// about 1 / the frames averaged, more for speech, whose loud frames weigh
// most) is taken off, and it counts in full only where the frame's echo
// estimate is 16 dB or more above e, not at all where it is weaker (there e
// is the near end's); averaged across neighbouring bins, so that a harmonic
// the estimate misses is taken with its band, it gives the gain 1 - 1.5 c
// (at least -30 dB). The gains are applied by a linear-phase FIR of 2 L + 1
// taps built from them each frame (L = frame / 10 samples), its taps moving
// linearly across the frame from the last frame's filter, so the output
// lags by L samples more and no block edge is heard.
//
// Only while `active` is passed (an echo was found): otherwise the gains
// return to 1, and once there the signal passes as a plain delay, bit for
// bit.
//
// One object serves one stream; not thread-safe.
#ifndef DRAVIK_HOST_VOICE_ECHO_COHERENCE_SUPPRESSOR_H
#define DRAVIK_HOST_VOICE_ECHO_COHERENCE_SUPPRESSOR_H

#include <stdint.h>

#include <vector>

class CoherenceSuppressor {
   public:
    // Frames of `frame` samples (1 or more) at `rate` Hz.
    CoherenceSuppressor(int rate, int frame);

    // Takes the frame's microphone signal and the filter's output for it
    // (`frame` samples each) and works out the gains of that frame; with
    // `active` false they head for 1. Allocates nothing.
    void analyse(const int16_t *captured, const int16_t *residual, bool active);

    // Filters `io` (`frame` samples) in place by the gains of the latest
    // analyse() call, its filter moving across the frame from the one applied
    // before. That analysis is centred in the frame it took: `io` is best
    // that frame (as a suppressor with a frame of overlap returns it on the
    // next call, before that call's analysis). Allocates nothing.
    void apply(int16_t *io);

    // Samples the output of apply() lags its input by.
    int latency() const { return half_; }

    // The mean gain over the bins of the last analysis, 0 to 1.
    double mean_gain() const { return mean_gain_; }

   private:
    void notch(const int16_t *captured);
    void update_spectra();
    void make_gains(bool active);
    void design(std::vector<float> *taps);

    int frame_, points_, half_;
    int design_points_;  // transform the taps are made by, a power of two
    float radius_;
    float notch_[2] = {0.0f, 0.0f};
    std::vector<float> captured_, residual_;          // the last points_ samples of each (captured_ notched)
    std::vector<float> window_;                       // Hann, points_
    std::vector<float> spectrum_;                     // 2 points_: y in the real parts, e in the imaginary
    std::vector<float> yy_, ee_, ye_re_, ye_im_;      // smoothed powers and cross power, per bin
    std::vector<float> y_now_, e_now_;                // this frame's powers
    std::vector<float> gains_, smoothed_;             // points_ / 2 + 1
    std::vector<float> design_;                       // 2 design_points_
    std::vector<float> taps_now_, taps_next_, taps_;  // 2 half_ + 1
    std::vector<float> history_;                      // the last 2 half_ input samples, then the frame
    std::vector<float> sums_;                         // half_: one block of output
    bool passing_ = true;                             // taps_now_ is a plain delay
    bool next_passing_ = true;                        // taps_next_ is a plain delay
    double mean_gain_ = 1.0;
};

#endif
