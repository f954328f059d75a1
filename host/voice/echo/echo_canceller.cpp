#include "voice/echo/echo_canceller.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr int kLowRate = 16000;

int split_factor(int rate, int frame) {
    if (rate <= kLowRate || rate % kLowRate) return 1;
    const int factor = rate / kLowRate;
    return frame % factor == 0 ? factor : 1;
}

int16_t to_pcm(float v) {
    return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, nearbyintf(v))));
}

double energy(const float *x, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

}  // namespace

EchoCanceller::EchoCanceller(int rate, int frame, int tail, int delay_hint, int max_delay)
    : rate_(rate),
      frame_(frame),
      factor_(split_factor(rate, frame)),
      core_(rate / factor_, frame / factor_, tail / factor_, delay_hint / factor_, max_delay / factor_) {
    if (factor_ == 1 || !core_.ok()) return;
    const size_t low = static_cast<size_t>(frame / factor_);
    played_down_ = std::make_unique<Decimator>(factor_, frame);
    captured_down_ = std::make_unique<Decimator>(factor_, frame);
    up_ = std::make_unique<Interpolator>(factor_, static_cast<int>(low));
    low_played_.assign(low, 0.0f);
    low_captured_ = low_removed_ = low_played_;
    low_history_.assign(low + static_cast<size_t>(core_.latency()), 0.0f);
    low_played_pcm_.assign(low, 0);
    low_captured_pcm_ = low_out_ = low_played_pcm_;
    removed_.assign(static_cast<size_t>(frame), 0.0f);
    delayed_.assign(static_cast<size_t>(latency()), 0);
}

EchoCanceller::~EchoCanceller() = default;

int EchoCanceller::latency() const {
    return factor_ == 1 ? core_.latency() : core_.latency() * factor_ + band_split_delay(factor_);
}

EchoCanceller::Stats EchoCanceller::stats() const {
    const SpeexCanceller::Stats &core = core_.stats();
    Stats s;
    s.delay = core.delay * factor_;
    s.estimated_delay = core.estimated_delay >= 0 ? core.estimated_delay * factor_ : -1;
    s.erle_db = core.erle_db;
    s.frames = core.frames;
    s.shadows_started = core.shadows_started;
    s.shadows_promoted = core.shadows_promoted;
    s.drift_ppm = core.drift_ppm;
    s.curve_trials = core.curve_trials;
    s.saturation = core.saturation;
    return s;
}

void EchoCanceller::process(const int16_t *played, const int16_t *captured, int16_t *out) {
    if (factor_ == 1) return core_.process(played, captured, out);
    if (!core_.ok()) {
        memmove(out, captured, sizeof(int16_t) * static_cast<size_t>(frame_));
        return;
    }
    process_split(played, captured, out);
}

// out = g x (the microphone signal, delayed) + up(y - g x low), where low is
// the decimated microphone signal, y the canceller's output for it (the
// core's latency later) and g the canceller's gain over that frame: the band below
// becomes y, the band above the microphone's scaled by g.
void EchoCanceller::process_split(const int16_t *played, const int16_t *captured, int16_t *out) {
    const int low = frame_ / factor_;
    played_down_->run(played, low_played_.data());
    captured_down_->run(captured, low_captured_.data());
    for (int j = 0; j < low; ++j) {
        low_played_pcm_[static_cast<size_t>(j)] = to_pcm(low_played_[static_cast<size_t>(j)]);
        low_captured_pcm_[static_cast<size_t>(j)] = to_pcm(low_captured_[static_cast<size_t>(j)]);
    }
    core_.process(low_played_pcm_.data(), low_captured_pcm_.data(), low_out_.data());
    // The low band as far back as the core's output: the first `low` samples.
    const size_t kept = low_history_.size() - static_cast<size_t>(low);
    memmove(low_history_.data(), low_history_.data() + low, sizeof(float) * kept);
    memcpy(low_history_.data() + kept, low_captured_.data(), sizeof(float) * static_cast<size_t>(low));
    const float *aligned = low_history_.data();

    double out_energy = 0;
    for (int16_t v : low_out_) out_energy += static_cast<double>(v) * v;
    const double in_energy = energy(aligned, low);
    const double floor = static_cast<double>(low);  // about -90 dBFS: silence passes unchanged
    const float target = static_cast<float>(std::min(1.0, sqrt((out_energy + floor) / (in_energy + floor))));
    const float start = gain_;
    for (int j = 0; j < low; ++j) {
        const float g = start + (target - start) * static_cast<float>(j + 1) / static_cast<float>(low);
        low_removed_[static_cast<size_t>(j)] = low_out_[static_cast<size_t>(j)] - g * aligned[j];
    }
    gain_ = target;
    up_->run(low_removed_.data(), removed_.data());

    const size_t size = delayed_.size();
    for (int t = 0; t < frame_; ++t) {
        const float g =
            start + (target - start) * static_cast<float>(t / factor_ + 1) / static_cast<float>(low);
        const float v = g * delayed_[delayed_head_] + removed_[static_cast<size_t>(t)];
        delayed_[delayed_head_] = captured[t];
        delayed_head_ = delayed_head_ + 1 == size ? 0 : delayed_head_ + 1;
        out[t] = to_pcm(v);
    }
}
