#include "voice/echo/delay_estimator.h"

#include <math.h>

#include <algorithm>
#include <functional>

#include "dravikclient/fft.h"

namespace {

constexpr int kDecimatedRate = 4000;
constexpr double kWindowSeconds = 1.0;
// The first estimate is tried once this much has been pushed: the history
// not yet filled holds zeros, which correlate with nothing.
constexpr double kFirstEstimateSeconds = 0.5;
// The played signal must reach this RMS (PCM16 units, about -50 dBFS) over
// the window for a correlation to mean anything.
constexpr double kMinPlayedRms = 100.0;
// A peak below this many RMS of the whole correlation is not taken.
constexpr float kMinPeakRatio = 8.0f;
// A direct path weaker than a reflection (by up to 6 dB) is looked for this
// long before the strongest peak.
constexpr double kEarlierPathSeconds = 0.002;
// A played signal with more than this share of its energy in its strongest
// hundredth of the bins is tonal (a steady tone, a hum): it correlates with
// its echo at every period alike, and the whitening lifts its leakage into
// spurious peaks, so no delay is taken from it.
constexpr double kTonalShare = 0.8;
constexpr int kTonalBinsDivisor = 100;

int next_power_of_two(int n) {
    int p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

DelayEstimator::DelayEstimator(int rate, int max_delay)
    : factor_(std::max(1, (rate + kDecimatedRate / 2) / kDecimatedRate)) {
    const int decimated_rate = std::max(1, rate / factor_);
    window_ = static_cast<int>(kWindowSeconds * decimated_rate);
    max_lag_ = std::max(1, max_delay / factor_ + 1);
    history_ = window_ + max_lag_;
    least_filled_ = std::min(history_, static_cast<int>(kFirstEstimateSeconds * decimated_rate));
    points_ = next_power_of_two(history_);
    played_.assign(static_cast<size_t>(history_), 0.0f);
    captured_.assign(static_cast<size_t>(history_), 0.0f);
    spectrum_.assign(2 * static_cast<size_t>(points_), 0.0f);
    cross_.assign(2 * static_cast<size_t>(points_), 0.0f);
    whitened_.assign(static_cast<size_t>(points_) + 2, 0.0f);
    played_power_.assign(static_cast<size_t>(points_ / 2 + 1), 0.0f);
}

bool DelayEstimator::tonal() {
    const size_t strongest = std::max<size_t>(1, played_power_.size() / kTonalBinsDivisor);
    double total = 0;
    for (float p : played_power_) total += p;
    std::nth_element(played_power_.begin(), played_power_.begin() + static_cast<long>(strongest) - 1,
                     played_power_.end(), std::greater<float>());
    double top = 0;
    for (size_t k = 0; k < strongest; ++k) top += played_power_[k];
    return top > kTonalShare * total;
}

void DelayEstimator::append(float played, float captured) {
    played_[static_cast<size_t>(head_)] = played;
    captured_[static_cast<size_t>(head_)] = captured;
    head_ = head_ + 1 == history_ ? 0 : head_ + 1;
    filled_ = std::min(filled_ + 1, history_);
}

void DelayEstimator::push(const int16_t *played, const int16_t *captured, int count) {
    const double scale = 1.0 / factor_;
    for (int i = 0; i < count; ++i) {
        played_sum_ += played[i];
        captured_sum_ += captured[i];
        if (++pending_ < factor_) continue;
        append(static_cast<float>(played_sum_ * scale), static_cast<float>(captured_sum_ * scale));
        played_sum_ = captured_sum_ = 0;
        pending_ = 0;
    }
}

// The correlation between its samples is r(t) = sum over k of X_k e^(i w_k t),
// w_k = 2 pi k / points_, X the whitened cross spectrum: real, so twice the
// real part of the sum over the positive bins. Only the lower half of the
// decimated band is summed: the box-car decimation aliases the upper half,
// which bends the phase of the cross spectrum there by the delay's position
// between the full rate's steps. Newton's method on r' from the sampled peak
// `at` finds the maximum.
double DelayEstimator::refine_peak(int at) const {
    const int half = points_ / 4;
    const double step = 2.0 * M_PI / points_;
    double t = at;
    for (int iteration = 0; iteration < 3; ++iteration) {
        const double rotate_re = cos(step * t), rotate_im = sin(step * t);
        double z_re = 1.0, z_im = 0.0, first = 0.0, second = 0.0;
        for (int k = 1; k < half; ++k) {
            const double next_re = z_re * rotate_re - z_im * rotate_im;
            z_im = z_re * rotate_im + z_im * rotate_re;
            z_re = next_re;
            const double x_re = whitened_[2 * static_cast<size_t>(k)],
                         x_im = whitened_[2 * static_cast<size_t>(k) + 1];
            const double w = step * k;
            // Re(X z) = x_re z_re - x_im z_im; d/dt multiplies X z by i w.
            const double im = x_re * z_im + x_im * z_re, re = x_re * z_re - x_im * z_im;
            first -= w * im;
            second -= w * w * re;
        }
        if (second >= 0.0) break;  // not at a maximum: keep what was found
        t = std::min(at + 1.0, std::max(at - 1.0, t - first / second));
    }
    return t * factor_;
}

bool DelayEstimator::estimate(int *delay, double *peak_delay) {
    if (filled_ < least_filled_) return false;
    // Oldest first: the played history in the real parts, the captured window
    // (the newest window_ samples) in the imaginary parts.
    double played_energy = 0;
    std::fill(spectrum_.begin(), spectrum_.end(), 0.0f);
    for (int n = 0; n < history_; ++n) {
        const size_t from = static_cast<size_t>((head_ + n) % history_);
        spectrum_[2 * static_cast<size_t>(n)] = played_[from];
        if (n >= max_lag_) {
            spectrum_[2 * static_cast<size_t>(n) + 1] = captured_[from];
            played_energy += static_cast<double>(played_[from]) * played_[from];
        }
    }
    if (sqrt(played_energy / window_) < kMinPlayedRms) return false;
    fft(spectrum_.data(), points_, -1);

    // Split the two spectra, form captured x conj(played) and whiten it.
    double magnitude_sum = 0;
    for (int k = 0; k < points_; ++k) {
        const size_t i = 2 * static_cast<size_t>(k), j = 2 * static_cast<size_t>((points_ - k) % points_);
        const float zr = spectrum_[i], zi = spectrum_[i + 1], wr = spectrum_[j], wi = -spectrum_[j + 1];
        const float ar = 0.5f * (zr + wr), ai = 0.5f * (zi + wi);   // played
        const float br = 0.5f * (zi - wi), bi = -0.5f * (zr - wr);  // captured
        const float xr = br * ar + bi * ai, xi = bi * ar - br * ai;
        if (k <= points_ / 2) played_power_[static_cast<size_t>(k)] = ar * ar + ai * ai;
        cross_[i] = xr;
        cross_[i + 1] = xi;
        magnitude_sum += sqrt(static_cast<double>(xr) * xr + static_cast<double>(xi) * xi);
    }
    if (tonal()) return false;
    const float floor = static_cast<float>(1e-3 * magnitude_sum / points_) + 1e-20f;
    for (int k = 0; k < points_; ++k) {
        const size_t i = 2 * static_cast<size_t>(k);
        const float m = sqrtf(cross_[i] * cross_[i] + cross_[i + 1] * cross_[i + 1]) + floor;
        cross_[i] /= m;
        cross_[i + 1] /= m;
        if (k <= points_ / 2) {
            whitened_[i] = cross_[i];
            whitened_[i + 1] = cross_[i + 1];
        }
    }
    fft(cross_.data(), points_, 1);

    float peak = 0;
    int at = 0;
    double square_sum = 0;
    for (int lag = 0; lag <= max_lag_; ++lag) {
        const float r = cross_[2 * static_cast<size_t>(lag)];
        if (r > peak) {
            peak = r;
            at = lag;
        }
        square_sum += static_cast<double>(r) * r;
    }
    const double rms = sqrt(square_sum / (max_lag_ + 1)) + 1e-30;
    if (peak < kMinPeakRatio * rms) return false;
    // Only just before the peak: a voiced signal also correlates one pitch
    // period (2.5 ms or more) away.
    int first = std::max(0, at - static_cast<int>(kEarlierPathSeconds * kDecimatedRate));
    while (cross_[2 * static_cast<size_t>(first)] < 0.5f * peak) ++first;
    *delay = first * factor_;
    if (peak_delay) *peak_delay = refine_peak(at);
    return true;
}
