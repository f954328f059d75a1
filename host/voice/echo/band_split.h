// Decimation by an integer factor and interpolation back, with one
// linear-phase low-pass prototype (a Kaiser-windowed sinc with its cutoff at
// 7.5/16 of the low rate, 60 dB down from the low rate's Nyquist frequency
// up). Interpolating what was decimated gives the input's low band delayed
// by delay() samples of the high rate.
//
// Both run as polyphase filters whose inner loops go over independent
// outputs, so the compiler vectorises them without reassociating any sum.
#ifndef DRAVIK_HOST_VOICE_ECHO_BAND_SPLIT_H
#define DRAVIK_HOST_VOICE_ECHO_BAND_SPLIT_H

#include <stdint.h>

#include <vector>

// The prototype for `factor`: factor * taps_per_phase taps, unit DC gain.
std::vector<float> band_split_prototype(int factor);

class Decimator {
   public:
    // Blocks of `block` input samples (a multiple of `factor`).
    Decimator(int factor, int block);
    // `block` samples in, block / factor out. Allocates nothing.
    void run(const int16_t *in, float *out);

   private:
    int factor_, block_, taps_, phase_length_;
    std::vector<float> taps_by_phase_;  // [q][m] = h[factor * m + q]
    std::vector<float> history_;        // taps_ - 1 + block_ samples, oldest first
    std::vector<float> phases_;         // history_ split by index modulo factor
};

class Interpolator {
   public:
    // Blocks of `block` input samples at the low rate.
    Interpolator(int factor, int block);
    // `block` samples in, block * factor out. Allocates nothing.
    void run(const float *in, float *out);

   private:
    int factor_, block_, per_phase_;
    std::vector<float> taps_by_phase_;  // [r][m] = factor * h[factor * m + r]
    std::vector<float> history_;        // per_phase_ - 1 + block_ samples
    std::vector<float> outputs_;        // factor rows of block_ outputs
};

// Samples of the high rate by which interpolating a decimated signal delays
// it.
int band_split_delay(int factor);

#endif
