#include "voice/echo/coherence_suppressor.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "dravikclient/fft.h"

namespace {

// Spectra are smoothed over frames by this factor of the last value.
constexpr float kSmoothing = 0.7f;
// Coherence of independent signals over so short an average (with the
// overlap of the analysis windows), taken off before the gain.
constexpr float kBias = 0.5f;
constexpr float kOverdrive = 1.5f;
// A bin is suppressed fully only where this frame's echo estimate is this
// many times the filter's output in power (16 dB), and not at all where it
// is weaker: there the output is the near end's.
constexpr float kTrusted = 40.0f;
constexpr float kFloor = 0.0316f;  // -30 dB
// Coherence is averaged over this many bins on either side.
constexpr int kSpread = 4;
// Per-bin power below this (PCM16 units squared per point of the transform,
// about -70 dBFS) counts as nothing.
constexpr float kPowerFloor = 30.0f;

int power_of_two_at_least(int n) {
    int p = 1;
    while (p < n) p <<= 1;
    return p;
}

void shift_in(std::vector<float> *ring, const int16_t *x, int n) {
    std::vector<float> &r = *ring;
    const size_t keep = r.size() - static_cast<size_t>(n);
    memmove(r.data(), r.data() + n, sizeof(float) * keep);
    for (int i = 0; i < n; ++i) r[keep + static_cast<size_t>(i)] = x[i];
}

void set_delay(std::vector<float> *taps) {
    std::fill(taps->begin(), taps->end(), 0.0f);
    (*taps)[taps->size() / 2] = 1.0f;
}

int16_t to_pcm(float v) {
    return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, nearbyintf(v))));
}

// speexdsp's filter takes its input through a DC notch whose pole radius
// depends on the rate and whose output is scaled by that radius; the echo
// estimate is that notch's output minus the filter's.
float notch_radius(int rate) { return rate < 12000 ? 0.9f : rate < 24000 ? 0.982f : 0.992f; }

}  // namespace

CoherenceSuppressor::CoherenceSuppressor(int rate, int frame)
    : frame_(std::max(1, frame)),
      points_(power_of_two_at_least(frame_ + frame_ / 2)),
      half_(std::max(1, frame_ / 10)),
      design_points_(std::min(points_, power_of_two_at_least(4 * (half_ + 1)))),
      radius_(notch_radius(rate)) {
    const size_t n = static_cast<size_t>(points_), bins = n / 2 + 1;
    captured_.assign(n, 0.0f);
    residual_.assign(n, 0.0f);
    window_.resize(n);
    for (size_t i = 0; i < n; ++i) window_[i] = 0.5f - 0.5f * cosf(2.0f * static_cast<float>(M_PI) * i / n);
    spectrum_.assign(2 * n, 0.0f);
    yy_.assign(bins, 0.0f);
    ee_ = ye_re_ = ye_im_ = y_now_ = e_now_ = yy_;
    gains_.assign(bins, 1.0f);
    smoothed_ = gains_;
    design_.assign(2 * static_cast<size_t>(design_points_), 0.0f);
    taps_.assign(2 * static_cast<size_t>(half_) + 1, 0.0f);
    set_delay(&taps_);
    taps_now_ = taps_next_ = taps_;
    history_.assign(2 * static_cast<size_t>(half_) + static_cast<size_t>(frame_), 0.0f);
    sums_.assign(static_cast<size_t>(half_), 0.0f);
}

// y = captured - residual in the real parts, e = residual in the imaginary
// parts of one transform; split by the symmetry of real signals.
void CoherenceSuppressor::update_spectra() {
    const int n = points_;
    for (int i = 0; i < n; ++i) {
        const size_t at = static_cast<size_t>(i);
        spectrum_[2 * at] = window_[at] * (captured_[at] - residual_[at]);
        spectrum_[2 * at + 1] = window_[at] * residual_[at];
    }
    fft(spectrum_.data(), n, -1);
    const float keep = kSmoothing, take = 1.0f - kSmoothing;
    for (int k = 0; k <= n / 2; ++k) {
        const size_t i = 2 * static_cast<size_t>(k), j = 2 * static_cast<size_t>((n - k) % n);
        const float zr = spectrum_[i], zi = spectrum_[i + 1], wr = spectrum_[j], wi = -spectrum_[j + 1];
        const float yr = 0.5f * (zr + wr), yi = 0.5f * (zi + wi);
        const float er = 0.5f * (zi - wi), ei = -0.5f * (zr - wr);
        const size_t b = static_cast<size_t>(k);
        y_now_[b] = yr * yr + yi * yi;
        e_now_[b] = er * er + ei * ei;
        yy_[b] = keep * yy_[b] + take * y_now_[b];
        ee_[b] = keep * ee_[b] + take * e_now_[b];
        ye_re_[b] = keep * ye_re_[b] + take * (yr * er + yi * ei);
        ye_im_[b] = keep * ye_im_[b] + take * (yi * er - yr * ei);
    }
}

void CoherenceSuppressor::make_gains(bool active) {
    const int bins = points_ / 2 + 1;
    if (!active) {
        std::fill(smoothed_.begin(), smoothed_.end(), 1.0f);
        mean_gain_ = 1.0;
        return;
    }
    const float floor = kPowerFloor * points_;
    for (int k = 0; k < bins; ++k) {
        const size_t b = static_cast<size_t>(k);
        const float cross = ye_re_[b] * ye_re_[b] + ye_im_[b] * ye_im_[b];
        const float c = cross / ((yy_[b] + floor) * (ee_[b] + floor));
        const float share = std::max(0.0f, (c - kBias) / (1.0f - kBias));
        const float over = (y_now_[b] + floor) / (e_now_[b] + floor);
        const float trust = std::max(0.0f, std::min(1.0f, (over - 1.0f) / (kTrusted - 1.0f)));
        gains_[b] = share * trust;
    }
    double sum = 0;
    float running = 0;
    for (int k = -kSpread; k < bins + kSpread; ++k) {
        if (k + kSpread < bins) running += gains_[static_cast<size_t>(k + kSpread)];
        if (k - kSpread - 1 >= 0) running -= gains_[static_cast<size_t>(k - kSpread - 1)];
        if (k < 0 || k >= bins) continue;
        const int width = std::min(bins - 1, k + kSpread) - std::max(0, k - kSpread) + 1;
        const float coherence = running / static_cast<float>(width);
        const float g = std::max(kFloor, std::min(1.0f, 1.0f - kOverdrive * coherence));
        smoothed_[static_cast<size_t>(k)] = g;
        sum += g;
    }
    mean_gain_ = sum / bins;
}

// The zero-phase response of the gains (sampled every points_ /
// design_points_ bins) by one inverse transform, Hann-windowed to 2 half_ + 1
// taps.
void CoherenceSuppressor::design(std::vector<float> *taps) {
    const int d = design_points_, step = points_ / design_points_;
    for (int k = 0; k <= d / 2; ++k) {
        const float g = smoothed_[static_cast<size_t>(k * step)];
        design_[2 * static_cast<size_t>(k)] = g;
        design_[2 * static_cast<size_t>(k) + 1] = 0.0f;
        if (k > 0 && k < d / 2) {
            design_[2 * static_cast<size_t>(d - k)] = g;
            design_[2 * static_cast<size_t>(d - k) + 1] = 0.0f;
        }
    }
    fft(design_.data(), d, 1);
    std::vector<float> &t = *taps;
    for (int n = 0; n <= half_; ++n) {
        const float w = 0.5f + 0.5f * cosf(static_cast<float>(M_PI) * n / (half_ + 1));
        const float h = w * design_[2 * static_cast<size_t>(n)] / static_cast<float>(d);
        t[static_cast<size_t>(half_ + n)] = t[static_cast<size_t>(half_ - n)] = h;
    }
}

// As speexdsp's filter_dc_notch16 in its floating-point build.
void CoherenceSuppressor::notch(const int16_t *in) {
    const float den2 = radius_ * radius_ + 0.7f * (1.0f - radius_) * (1.0f - radius_);
    const size_t keep = captured_.size() - static_cast<size_t>(frame_);
    memmove(captured_.data(), captured_.data() + frame_, sizeof(float) * keep);
    for (int i = 0; i < frame_; ++i) {
        const float v = in[i];
        const float out = notch_[0] + v;
        notch_[0] = notch_[1] + 2.0f * (radius_ * out - v);
        notch_[1] = v - den2 * out;
        captured_[keep + static_cast<size_t>(i)] = radius_ * out;
    }
}

void CoherenceSuppressor::analyse(const int16_t *captured, const int16_t *residual, bool active) {
    notch(captured);
    shift_in(&residual_, residual, frame_);
    update_spectra();
    make_gains(active);
    next_passing_ = std::all_of(smoothed_.begin(), smoothed_.end(), [](float g) { return g == 1.0f; });
    if (next_passing_)
        set_delay(&taps_next_);
    else
        design(&taps_next_);
}

void CoherenceSuppressor::apply(int16_t *io) {
    shift_in(&history_, io, frame_);
    const int length = 2 * half_ + 1;
    if (passing_ && next_passing_) {
        for (int t = 0; t < frame_; ++t) io[t] = to_pcm(history_[static_cast<size_t>(half_ + t)]);
        return;
    }
    // The taps move from the last filter to the new one in steps of half_ samples.
    const int blocks = (frame_ + half_ - 1) / half_;
    for (int b = 0; b < blocks; ++b) {
        const float share = static_cast<float>(b + 1) / static_cast<float>(blocks);
        for (int j = 0; j < length; ++j) {
            const size_t at = static_cast<size_t>(j);
            taps_[at] = taps_now_[at] + share * (taps_next_[at] - taps_now_[at]);
        }
        const int begin = b * half_, count = std::min(frame_, begin + half_) - begin;
        // Tap by tap over the block's samples, so that the loop over samples vectorises.
        float *sum = sums_.data();
        std::fill(sum, sum + count, 0.0f);
        for (int j = 0; j < length; ++j) {
            const float tap = taps_[static_cast<size_t>(j)];
            const float *x =
                history_.data() + begin + (length - 1 - j);  // x[0] is sample `begin` delayed by j
            for (int t = 0; t < count; ++t) sum[t] += tap * x[t];
        }
        for (int t = 0; t < count; ++t) io[begin + t] = to_pcm(sum[t]);
    }
    taps_now_ = taps_next_;
    passing_ = next_passing_;
}
