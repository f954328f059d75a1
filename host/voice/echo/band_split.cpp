#include "voice/echo/band_split.h"

#include <math.h>

#include <algorithm>

namespace {

constexpr int kTapsPerPhase = 24;
// Cutoff in cycles per low-rate sample (7.5 kHz of 16 kHz), and the Kaiser
// window's beta for about 60 dB of stopband.
constexpr double kCutoff = 0.46875;
constexpr double kBeta = 5.65;

// out[j] += tap * x[j]: the inner loop of both filters, with an AVX2 clone
// chosen at load time where the processor has it (no FMA: the products and
// sums are those of the plain loop).
__attribute__((target_clones("avx2", "default"))) void accumulate(float *out, const float *x, float tap,
                                                                  int count) {
    for (int j = 0; j < count; ++j) out[j] += tap * x[j];
}

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

std::vector<float> band_split_prototype(int factor) {
    const int length = kTapsPerPhase * factor;
    const double fc = kCutoff / factor;  // cycles per high-rate sample
    const double centre = (length - 1) / 2.0;
    std::vector<double> h(static_cast<size_t>(length));
    double sum = 0;
    for (int n = 0; n < length; ++n) {
        const double t = n - centre;
        const double sinc = t == 0 ? 2.0 * fc : sin(2.0 * M_PI * fc * t) / (M_PI * t);
        const double x = 2.0 * n / (length - 1) - 1.0;
        h[static_cast<size_t>(n)] =
            sinc * bessel_i0(kBeta * sqrt(std::max(0.0, 1.0 - x * x))) / bessel_i0(kBeta);
        sum += h[static_cast<size_t>(n)];
    }
    std::vector<float> taps(h.size());
    for (size_t n = 0; n < h.size(); ++n) taps[n] = static_cast<float>(h[n] / sum);
    return taps;
}

int band_split_delay(int factor) { return kTapsPerPhase * factor - factor; }

// y[j] = sum over k of h[k] x[K j + K - 1 - k]: with k = K m + q, the input
// index falls in phase r_q of the history at offset j - m + a_q.
Decimator::Decimator(int factor, int block)
    : factor_(factor), block_(block), taps_(kTapsPerPhase * factor), phase_length_(0) {
    const std::vector<float> h = band_split_prototype(factor);
    taps_by_phase_.resize(h.size());
    for (int q = 0; q < factor; ++q)
        for (int m = 0; m < kTapsPerPhase; ++m)
            taps_by_phase_[static_cast<size_t>(q * kTapsPerPhase + m)] =
                h[static_cast<size_t>(factor * m + q)];
    history_.assign(static_cast<size_t>(taps_ - 1 + block), 0.0f);
    phase_length_ = (static_cast<int>(history_.size()) + factor - 1) / factor;
    phases_.assign(static_cast<size_t>(factor * phase_length_), 0.0f);
}

void Decimator::run(const int16_t *in, float *out) {
    const int keep = taps_ - 1;
    for (int i = 0; i < block_; ++i) history_[static_cast<size_t>(keep + i)] = in[i];
    const int total = static_cast<int>(history_.size());
    for (int r = 0; r < factor_; ++r) {
        float *phase = phases_.data() + static_cast<size_t>(r * phase_length_);
        for (int i = r, p = 0; i < total; i += factor_, ++p) phase[p] = history_[static_cast<size_t>(i)];
    }
    const int outputs = block_ / factor_;
    std::fill(out, out + outputs, 0.0f);
    const int c = taps_ + factor_ - 2;
    for (int q = 0; q < factor_; ++q) {
        const int a = (c - q) / factor_, r = (c - q) % factor_;
        const float *phase = phases_.data() + static_cast<size_t>(r * phase_length_);
        for (int m = 0; m < kTapsPerPhase; ++m) {
            const float tap = taps_by_phase_[static_cast<size_t>(q * kTapsPerPhase + m)];
            accumulate(out, phase + (a - m), tap, outputs);
        }
    }
    std::copy(history_.end() - keep, history_.end(), history_.begin());
}

// out[K j + r] = K x sum over m of h[K m + r] y[j - m].
Interpolator::Interpolator(int factor, int block)
    : factor_(factor), block_(block), per_phase_(kTapsPerPhase) {
    const std::vector<float> h = band_split_prototype(factor);
    taps_by_phase_.resize(h.size());
    for (int r = 0; r < factor; ++r)
        for (int m = 0; m < per_phase_; ++m)
            taps_by_phase_[static_cast<size_t>(r * per_phase_ + m)] =
                static_cast<float>(factor) * h[static_cast<size_t>(factor * m + r)];
    history_.assign(static_cast<size_t>(per_phase_ - 1 + block), 0.0f);
    outputs_.assign(static_cast<size_t>(factor * block), 0.0f);
}

void Interpolator::run(const float *in, float *out) {
    const int keep = per_phase_ - 1;
    std::copy(in, in + block_, history_.begin() + keep);
    std::fill(outputs_.begin(), outputs_.end(), 0.0f);
    for (int r = 0; r < factor_; ++r) {
        float *o = outputs_.data() + static_cast<size_t>(r * block_);
        for (int m = 0; m < per_phase_; ++m) {
            const float tap = taps_by_phase_[static_cast<size_t>(r * per_phase_ + m)];
            accumulate(o, history_.data() + (keep - m), tap, block_);
        }
    }
    for (int j = 0; j < block_; ++j)
        for (int r = 0; r < factor_; ++r)
            out[factor_ * j + r] = outputs_[static_cast<size_t>(r * block_ + j)];
    std::copy(history_.end() - keep, history_.end(), history_.begin());
}
