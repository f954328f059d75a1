#include "voice/echo/drift_estimator.h"

#include <math.h>

#include <algorithm>

namespace {

constexpr double kForgetSeconds = 60.0;
constexpr double kLeastSpanSeconds = 3.0;
constexpr long kLeastMeasurements = 6;
// Of the drift itself: measurements a second long every half second overlap,
// and the line's own deviation understates its error.
constexpr double kLeastShare = 0.25;
constexpr double kMaxPpm = 1000.0;
// A measurement this far off the line (plus three deviations of its slope
// times the distance from the measurements' centre; before there is a line,
// off the previous one by more than the largest drift allows) is a step or an
// outlier.
constexpr double kStepSeconds = 0.0002;

}  // namespace

DriftEstimator::DriftEstimator(int rate) : rate_(rate > 0 ? rate : 1) {}

bool DriftEstimator::line(double *slope, double *slope_deviation) const {
    if (count_ < 3) return false;
    const double spread = s_ * stt_ - st_ * st_;
    if (spread <= 1e-12) return false;
    const double b = (s_ * sty_ - st_ * sy_) / spread;
    const double a = (sy_ - b * st_) / s_;
    const double squares =
        std::max(0.0, syy_ - 2 * a * sy_ - 2 * b * sty_ + a * a * s_ + 2 * a * b * st_ + b * b * stt_);
    // Weights sum to less than the count once old measurements fade; s_ stands for it.
    const double freedom = std::max(1.0, s_ - 2.0);
    *slope = b;
    *slope_deviation = sqrt(squares / freedom * s_ / spread);
    return true;
}

void DriftEstimator::take(double seconds, double delay) {
    const double t = seconds - origin_, y = delay - offset_;
    if (count_ > 0) {
        const double fade = exp(-(t - last_) / kForgetSeconds);
        s_ *= fade;
        st_ *= fade;
        sy_ *= fade;
        stt_ *= fade;
        sty_ *= fade;
        syy_ *= fade;
    } else {
        first_ = t;
    }
    s_ += 1;
    st_ += t;
    sy_ += y;
    stt_ += t * t;
    sty_ += t * y;
    syy_ += y * y;
    last_ = t;
    last_delay_ = y;
    ++count_;
}

void DriftEstimator::add(double seconds, double delay) {
    if (count_ == 0) origin_ = seconds;
    const double t = seconds - origin_;
    double slope = 0, deviation = 0, expected = last_delay_ + offset_, allowed = kStepSeconds * rate_;
    if (line(&slope, &deviation)) {
        expected = (sy_ - slope * st_) / s_ + slope * t + offset_;
        // The line is known less well away from its measurements' centre.
        allowed += 3.0 * deviation * fabs(t - st_ / s_);
    } else if (count_ > 0) {
        allowed += kMaxPpm * 1e-6 * (t - last_) * rate_;
    }
    if (count_ == 0 || fabs(delay - expected) <= allowed) {
        held_ = false;
        take(seconds, delay);
        return;
    }
    if (held_ && fabs((delay - held_delay_) + slope * (held_seconds_ - seconds)) <= kStepSeconds * rate_) {
        // Confirmed: a step of the echo path, the line carried past it.
        const double held_expected = expected + slope * (held_seconds_ - seconds);
        offset_ += held_delay_ - held_expected;
        take(held_seconds_, held_delay_);
        take(seconds, delay);
        held_ = false;
        return;
    }
    held_ = true;
    held_seconds_ = seconds;
    held_delay_ = delay;
}

bool DriftEstimator::enough() const {
    return last_ - first_ >= kLeastSpanSeconds && count_ >= kLeastMeasurements;
}

bool DriftEstimator::settled(double ppm) const {
    double slope = 0, deviation = 0;
    return enough() && line(&slope, &deviation) && deviation / rate_ * 1e6 <= ppm;
}

bool DriftEstimator::drift(double *ppm) const {
    double slope = 0, deviation = 0;
    if (!enough() || !line(&slope, &deviation)) return false;
    const double value = -slope / rate_ * 1e6, spread = deviation / rate_ * 1e6;
    if (spread > std::max(1.0, kLeastShare * fabs(value))) return false;
    *ppm = std::min(kMaxPpm, std::max(-kMaxPpm, value));
    return true;
}
