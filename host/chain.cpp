#include "chain.h"

#include "dravikclient.h"

namespace {

// Bandwidth of one octave (resonance 0) keeps the filters free of a peak.
constexpr float kResonance = 0.0f;

}  // namespace

bool Conditioner::open(int rate, int frame_samples, const ConditionerSettings &settings, std::string *error) {
    close();
    settings_ = settings;
    frame_ = frame_samples;
    work_.assign(static_cast<size_t>(frame_samples), 0.0f);
    const double nyquist = rate / 2.0;
    if (settings.highpass_hz < 0 || settings.highpass_hz >= nyquist || settings.lowpass_hz < 0 ||
        settings.lowpass_hz >= nyquist) {
        *error = "filter frequencies must lie between 0 and half the sample rate (" +
                 std::to_string(static_cast<int>(nyquist)) + " Hz)";
        return false;
    }
    if (settings.highpass_hz > 0) {
        highpass_ = filter_create();
        // The 0 Hz design (pass-through) first: a cutoff so low that its
        // design is refused as unstable leaves the filter at its 0 Hz limit
        // rather than at the silence of a filter never designed.
        filter_update(highpass_, 0.0f, kResonance, 0, rate);
        filter_update(highpass_, static_cast<float>(settings.highpass_hz), kResonance, 0, rate);
    }
    if (settings.lowpass_hz > 0) {
        lowpass_ = filter_create();
        filter_update(lowpass_, static_cast<float>(settings.lowpass_hz), kResonance, 1, rate);
    }
    if ((settings.highpass_hz > 0 && !highpass_) || (settings.lowpass_hz > 0 && !lowpass_)) {
        *error = "out of memory";
        return false;
    }
    if (settings.denoise) {
        if (init_denoise(frame_samples, rate) != 0) {
            *error = "the noise suppressor refused " + std::to_string(frame_samples) + "-sample frames at " +
                     std::to_string(rate) + " Hz";
            return false;
        }
        denoising_ = true;
    }
    return true;
}

void Conditioner::run(int16_t *frame) {
    if (denoising_) denoise(frame);
    if (highpass_ || lowpass_) {
        filter_toFloat(frame, work_.data(), frame_);
        // In place with retain 0: each output is the filtered input.
        if (highpass_) filter_process(highpass_, work_.data(), work_.data(), 0.0f, frame_);
        if (lowpass_) filter_process(lowpass_, work_.data(), work_.data(), 0.0f, frame_);
        filter_toInt(work_.data(), frame, frame_);
    }
    if (settings_.gain_db != 0) adjust_volume_db(frame, settings_.gain_db, frame_);
}

void Conditioner::close() {
    if (denoising_) exit_denoise();
    denoising_ = false;
    filter_delete(highpass_);
    filter_delete(lowpass_);
    highpass_ = lowpass_ = 0;
}

bool RateConverter::open(int in_rate, int out_rate, std::string *error) {
    close();
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    consumed_ = produced_ = 0;
    if (in_rate == out_rate) return true;
    resampler_ = resampler_create(in_rate, 0, out_rate, 0);
    if (!resampler_) {
        *error = "cannot convert " + std::to_string(in_rate) + " Hz to " + std::to_string(out_rate) + " Hz";
        return false;
    }
    return true;
}

void RateConverter::run(const int16_t *in, int count, std::vector<int16_t> *out) {
    if (count <= 0) return;
    if (!resampler_) {
        out->insert(out->end(), in, in + count);
        return;
    }
    consumed_ += count;
    const int64_t target = consumed_ * out_rate_ / in_rate_;
    int wanted = static_cast<int>(target - produced_);
    if (wanted <= 0) return;
    buffer_.resize(static_cast<size_t>(wanted));
    int produced = wanted;
    resampler_process(resampler_, in, count, buffer_.data(), &produced);
    if (produced > 0) {
        out->insert(out->end(), buffer_.begin(), buffer_.begin() + produced);
        produced_ += produced;
    }
}

void RateConverter::close() {
    if (resampler_) resampler_delete(resampler_);
    resampler_ = 0;
}
