#include "voice/chain.h"

#include <errno.h>
#include <math.h>
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "dravikclient.h"

namespace {

// The library designs with omega in single precision; the resonance is
// derived from the same omega.
constexpr float kTwoPi = 6.28318548f;

// The anti-alias low-pass in front of the spline resampler: its corner as a
// fraction of the lower rate, and its order.
constexpr double kSplineGuardFraction = 0.45;
constexpr int kSplineGuardOrder = 8;

// Output room of one speexdsp call; longer blocks take several calls.
constexpr size_t kSpeexChunk = 4096;

class SpeexEngine : public RateEngine {
   public:
    ~SpeexEngine() override {
        if (state_) speex_resampler_destroy(state_);
    }

    bool open(int in_rate, int out_rate, int quality) {
        int err = 0;
        state_ = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate),
                                      static_cast<spx_uint32_t>(out_rate), quality, &err);
        if (!state_ || err != RESAMPLER_ERR_SUCCESS) return false;
        // Output starts with the first input sample rather than with the
        // filter's delay of zeros, so the output lines up with the input.
        speex_resampler_skip_zeros(state_);
        chunk_.assign(kSpeexChunk, 0);
        zeros_.assign(static_cast<size_t>(std::max(1, speex_resampler_get_input_latency(state_))), 0);
        return true;
    }

    void run(const int16_t *in, int count, int, std::vector<int16_t> *out) override {
        for (int done = 0; done < count;) {
            spx_uint32_t in_len = static_cast<spx_uint32_t>(count - done);
            spx_uint32_t out_len = static_cast<spx_uint32_t>(chunk_.size());
            speex_resampler_process_int(state_, 0, in + done, &in_len, chunk_.data(), &out_len);
            out->insert(out->end(), chunk_.begin(), chunk_.begin() + out_len);
            done += static_cast<int>(in_len);
            if (in_len == 0 && out_len == 0) break;
        }
    }

    // What is still inside the filter comes out as the input is followed by
    // zeros; the filter's delay bounds how many zeros it takes.
    void drain(int count, std::vector<int16_t> *out) override {
        for (int rounds = 0; count > 0 && rounds < 4; ++rounds) {
            spx_uint32_t in_len = static_cast<spx_uint32_t>(zeros_.size());
            spx_uint32_t out_len =
                static_cast<spx_uint32_t>(std::min(chunk_.size(), static_cast<size_t>(count)));
            speex_resampler_process_int(state_, 0, zeros_.data(), &in_len, chunk_.data(), &out_len);
            out->insert(out->end(), chunk_.begin(), chunk_.begin() + out_len);
            count -= static_cast<int>(out_len);
        }
        out->insert(out->end(), static_cast<size_t>(std::max(0, count)), 0);
    }

   private:
    SpeexResamplerState *state_ = nullptr;
    std::vector<int16_t> chunk_;
    std::vector<int16_t> zeros_;
};

// The library's spline resampler, behind a Butterworth low-pass at 0.45 of
// the lower rate: the spline itself keeps what lies above the new Nyquist
// frequency, which would fold back as aliases.
class SplineEngine : public RateEngine {
   public:
    ~SplineEngine() override {
        if (resampler_) resampler_delete(resampler_);
    }

    bool open(int in_rate, int out_rate) {
        resampler_ = resampler_create(in_rate, 0, out_rate, 0);
        FilterSetting guard;
        guard.hz = kSplineGuardFraction * std::min(in_rate, out_rate);
        guard.order = kSplineGuardOrder;
        return resampler_ && guard_.open(guard, true, in_rate);
    }

    void run(const int16_t *in, int count, int wanted, std::vector<int16_t> *out) override {
        if (count <= 0) return;
        work_.resize(static_cast<size_t>(count));
        guarded_.resize(static_cast<size_t>(count));
        filter_toFloat(in, work_.data(), count);
        guard_.run(work_.data(), count);
        filter_toInt(work_.data(), guarded_.data(), count);
        if (wanted <= 0) return;
        const size_t start = out->size();
        out->resize(start + static_cast<size_t>(wanted));
        int produced = wanted;
        resampler_process(resampler_, guarded_.data(), count, out->data() + start, &produced);
        out->resize(start + static_cast<size_t>(std::max(0, produced)));
    }

    // Every frame is complete when it is handed in; nothing is held back.
    void drain(int count, std::vector<int16_t> *out) override {
        out->insert(out->end(), static_cast<size_t>(std::max(0, count)), 0);
    }

   private:
    int64_t resampler_ = 0;
    ButterworthFilter guard_;
    std::vector<float> work_;
    std::vector<int16_t> guarded_;
};

// Samples of `count` floats beyond the filter's full scale (+-1.0).
long count_beyond_full_scale(const float *samples, int count) {
    long n = 0;
    for (int i = 0; i < count; ++i) n += fabsf(samples[i]) > 1.0f;
    return n;
}

// Samples of the impulse response that tell two designs apart.
constexpr int kProbeSamples = 8;

// The first samples of the impulse response of a new section designed at
// 0 Hz and then at `hz`, as ButterworthFilter::open builds each section.
std::vector<float> section_response(double hz, float resonance, bool lowpass, int rate) {
    std::vector<float> response(kProbeSamples, 0.0f);
    response[0] = 1.0f;
    const int64_t section = filter_create();
    if (!section) return {};
    filter_update(section, 0.0f, 0.0f, lowpass ? 1 : 0, rate);
    if (hz > 0.0) filter_update(section, static_cast<float>(hz), resonance, lowpass ? 1 : 0, rate);
    filter_process(section, response.data(), response.data(), 0.0f, kProbeSamples);
    filter_delete(section);
    return response;
}

// True when the library installs the design of every section of `filter`:
// it refuses a design whose rounded poles are not strictly inside the unit
// circle and keeps the previous one, here the 0 Hz design, whose response
// the section then still has.
bool designs_accepted(const FilterSetting &filter, bool lowpass, int rate) {
    const std::vector<float> unchanged = section_response(0.0, 0.0f, lowpass, rate);
    for (double q : butterworth_q(filter.order)) {
        const std::vector<float> designed =
            section_response(filter.hz, resonance_for_q(q, filter.hz, rate), lowpass, rate);
        if (designed.empty() || unchanged.empty() || designed == unchanged) return false;
    }
    return true;
}

// The lowest whole number of hertz above `filter.hz` whose design the library
// accepts at `rate`; 0 when there is none below half the rate. Acceptance
// is not monotonic in the corner (the rounded coefficients decide), so the
// search starts from the corner asked for.
long lowest_accepted_corner_above(const FilterSetting &filter, bool lowpass, int rate) {
    FilterSetting candidate = filter;
    for (long hz = static_cast<long>(floor(filter.hz)) + 1; 2 * hz < rate; ++hz) {
        candidate.hz = static_cast<double>(hz);
        if (designs_accepted(candidate, lowpass, rate)) return hz;
    }
    return 0;
}

std::string format_hz(double hz) {
    char text[32];
    snprintf(text, sizeof text, "%g", hz);
    return text;
}

// Empty when `filter` can be built at `rate`; else what is wrong, with the
// lowest corner above it that can.
std::string check_design(const FilterSetting &filter, bool lowpass, int rate) {
    if (!filter.on() || designs_accepted(filter, lowpass, rate)) return "";
    const std::string option = lowpass ? "--lowpass" : "--highpass";
    const std::string order = filter.order == 2 ? "" : ":" + std::to_string(filter.order);
    std::string message = option + " " + format_hz(filter.hz) + order + " cannot be built at " +
                          std::to_string(rate) +
                          " Hz: rounded to single precision, its poles are not inside the unit circle";
    const long lowest = lowest_accepted_corner_above(filter, lowpass, rate);
    if (lowest > 0)
        message += "; the lowest whole-hertz corner above " + format_hz(filter.hz) +
                   " Hz that this rate allows is " + std::to_string(lowest) + " Hz (" + option + " " +
                   std::to_string(lowest) + order + ")";
    return message;
}

}  // namespace

std::string parse_filter_setting(const std::string &text, FilterSetting *filter) {
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double hz = strtod(begin, &end);
    if (errno || end == begin || !isfinite(hz) || hz < 0)
        return "wants a frequency in Hz, not '" + text + "'";
    long order = 2;
    if (*end == ':') {
        const char *digits = end + 1;
        order = strtol(digits, &end, 10);
        if (end == digits || *end || order < 2 || order > kMaxFilterOrder || order % 2)
            return "wants an even order from 2 to " + std::to_string(kMaxFilterOrder) +
                   " after the ':', not '" + text + "'";
    } else if (*end) {
        return "wants HZ or HZ:ORDER, not '" + text + "'";
    }
    filter->hz = hz;
    filter->order = static_cast<int>(order);
    return "";
}

std::vector<double> butterworth_q(int order) {
    std::vector<double> q;
    for (int k = 1; k <= order / 2; ++k) q.push_back(1.0 / (2.0 * sin((2 * k - 1) * M_PI / (2.0 * order))));
    return q;
}

float resonance_for_q(double q, double hz, int rate) {
    const float omega = (static_cast<float>(hz) * kTwoPi) / static_cast<float>(rate);
    const double w = omega;
    const double bandwidth = 2.0 * asinh(1.0 / (2.0 * q)) * sin(w) / (log(2.0) * w);
    return static_cast<float>(1.0 - bandwidth);
}

bool ButterworthFilter::open(const FilterSetting &filter, bool lowpass, int rate) {
    close();
    for (double q : butterworth_q(filter.order)) {
        const int64_t section = filter_create();
        if (!section) {
            close();
            return false;
        }
        // The 0 Hz design first (a high-pass passes, a low-pass is silent):
        // a cutoff so low that the library refuses its design as unstable
        // leaves the section at that limit, not at a never-designed filter's
        // silence.
        filter_update(section, 0.0f, 0.0f, lowpass ? 1 : 0, rate);
        filter_update(section, static_cast<float>(filter.hz), resonance_for_q(q, filter.hz, rate),
                      lowpass ? 1 : 0, rate);
        sections_.push_back(section);
    }
    return true;
}

void ButterworthFilter::run(float *samples, int count) {
    // In place with retain 0: each output is the filtered input.
    for (int64_t section : sections_) filter_process(section, samples, samples, 0.0f, count);
}

void ButterworthFilter::close() {
    for (int64_t section : sections_) filter_delete(section);
    sections_.clear();
}

std::string check_conditioner(const ConditionerSettings &settings, int rate) {
    const double nyquist = rate / 2.0;
    for (const FilterSetting *f : {&settings.highpass, &settings.lowpass})
        if (f->hz >= nyquist)
            return "filter frequencies must lie below half the sample rate (" + std::to_string(rate / 2) +
                   " Hz at " + std::to_string(rate) + " Hz)";
    const std::string highpass = check_design(settings.highpass, false, rate);
    return highpass.empty() ? check_design(settings.lowpass, true, rate) : highpass;
}

bool Conditioner::open(int rate, int frame_samples, const ConditionerSettings &settings, std::string *error) {
    close();
    settings_ = settings;
    frame_ = frame_samples;
    clipped_ = 0;
    gain_ = static_cast<float>(pow(10.0, settings.gain_db / 20.0));
    work_.assign(static_cast<size_t>(frame_samples), 0.0f);
    const std::string unusable = check_conditioner(settings, rate);
    if (!unusable.empty()) {
        *error = unusable;
        return false;
    }
    if ((settings.highpass.on() && !highpass_.open(settings.highpass, false, rate)) ||
        (settings.lowpass.on() && !lowpass_.open(settings.lowpass, true, rate))) {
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

void Conditioner::run(int16_t *frame, int valid) {
    if (denoising_) denoise(frame);
    if (highpass_.is_open() || lowpass_.is_open()) {
        filter_toFloat(frame, work_.data(), frame_);
        highpass_.run(work_.data(), frame_);
        lowpass_.run(work_.data(), frame_);
        clipped_ += count_beyond_full_scale(work_.data(), valid);
        filter_toInt(work_.data(), frame, frame_);
    }
    if (gain_ != 1.0f) {
        for (int i = 0; i < valid; ++i) {
            const float scaled = static_cast<float>(frame[i]) * gain_;
            clipped_ += scaled > 32767.0f || scaled < -32768.0f;
        }
        adjust_volume(frame, gain_, frame_);
    }
}

void Conditioner::close() {
    if (denoising_) exit_denoise();
    denoising_ = false;
    highpass_.close();
    lowpass_.close();
}

RateConverter::~RateConverter() = default;

bool RateConverter::open(int in_rate, int out_rate, const RateSettings &settings, std::string *error) {
    close();
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    consumed_ = produced_ = 0;
    if (in_rate == out_rate) return true;
    bool made = false;
    if (settings.kind == ResamplerKind::kSpeex) {
        auto engine = std::make_unique<SpeexEngine>();
        made = engine->open(in_rate, out_rate, settings.quality);
        engine_ = std::move(engine);
    } else {
        auto engine = std::make_unique<SplineEngine>();
        made = engine->open(in_rate, out_rate);
        engine_ = std::move(engine);
    }
    if (!made) {
        engine_.reset();
        *error = "cannot convert " + std::to_string(in_rate) + " Hz to " + std::to_string(out_rate) + " Hz";
        return false;
    }
    return true;
}

void RateConverter::run(const int16_t *in, int count, std::vector<int16_t> *out) {
    if (count <= 0) return;
    if (!engine_) {
        out->insert(out->end(), in, in + count);
        return;
    }
    consumed_ += count;
    const int wanted = static_cast<int>(consumed_ * out_rate_ / in_rate_ - produced_);
    const size_t before = out->size();
    engine_->run(in, count, wanted, out);
    produced_ += static_cast<int64_t>(out->size() - before);
}

void RateConverter::finish(std::vector<int16_t> *out) {
    if (!engine_) return;
    const int64_t due = consumed_ * out_rate_ / in_rate_ - produced_;
    if (due <= 0) return;
    const size_t before = out->size();
    engine_->drain(static_cast<int>(due), out);
    produced_ += static_cast<int64_t>(out->size() - before);
}

void RateConverter::close() { engine_.reset(); }
