// The conditioning steps a host runs on voice frames, built from the client
// library: noise suppression, Butterworth high-pass and low-pass filters,
// gain, and rate conversion (speexdsp's resampler through the client
// library's exports, or the library's own spline resampler).
#ifndef DRAVIK_HOST_VOICE_CHAIN_H
#define DRAVIK_HOST_VOICE_CHAIN_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

// A Butterworth filter: corner frequency (-3 dB) and an even order, run as
// order/2 second-order sections.
struct FilterSetting {
    double hz = 0.0;  // 0: off
    int order = 2;
    bool on() const { return hz > 0.0; }
};

constexpr int kMaxFilterOrder = 8;

// Parses "HZ" or "HZ:ORDER". Returns an empty string, or what is wrong.
std::string parse_filter_setting(const std::string &text, FilterSetting *filter);

// The quality factor of each second-order section of a Butterworth filter
// of even `order`: 1 / (2 sin((2k - 1) pi / (2 order))), k = 1 .. order/2.
std::vector<double> butterworth_q(int order);

// The resonance argument of filter_update that gives quality factor `q` at
// `hz` and `rate`. The library's design takes a bandwidth of 1 - resonance
// octaves and sets alpha = sin(w) sinh(ln 2 / 2 * bw * w / sin(w)); the
// quality-factor form has alpha = sin(w) / (2 q), so
// bw = 2 asinh(1 / (2 q)) sin(w) / (ln 2 * w).
float resonance_for_q(double q, double hz, int rate);

// A cascade of the library's biquads; processing allocates nothing.
class ButterworthFilter {
   public:
    ButterworthFilter() = default;
    ButterworthFilter(const ButterworthFilter &) = delete;
    ButterworthFilter &operator=(const ButterworthFilter &) = delete;
    ~ButterworthFilter() { close(); }

    // `filter.hz` must lie between 0 and half the rate (exclusive).
    bool open(const FilterSetting &filter, bool lowpass, int rate);
    // Filters `count` samples (the filter's +-1.0 scale) in place.
    void run(float *samples, int count);
    void close();
    bool is_open() const { return !sections_.empty(); }

   private:
    std::vector<int64_t> sections_;
};

struct ConditionerSettings {
    bool denoise = false;
    FilterSetting highpass;
    FilterSetting lowpass;
    double gain_db = 0.0;  // amplitude decibels: the samples are multiplied by 10^(dB/20)
};

// Empty when the settings can run at `rate`; else what is wrong with them:
// a filter corner at or above half the rate, or a filter whose design the
// client library refuses at that rate (corners of a few hertz at high rates),
// with the lowest whole-hertz corner it accepts.
std::string check_conditioner(const ConditionerSettings &settings, int rate);

// Runs the settings over frames of a fixed size at one rate, in place, and
// counts the samples that clip. The client library has one noise suppressor
// per process, so at most one Conditioner with denoise on may be open at a time.
class Conditioner {
   public:
    Conditioner() = default;
    Conditioner(const Conditioner &) = delete;
    Conditioner &operator=(const Conditioner &) = delete;
    ~Conditioner() { close(); }

    bool open(int rate, int frame_samples, const ConditionerSettings &settings, std::string *error);
    // Conditions one whole frame; only its first `valid` samples count as
    // signal (the rest pads the end of a stream).
    void run(int16_t *frame, int valid);
    void close();
    long clipped() const { return clipped_; }

   private:
    ConditionerSettings settings_;
    int frame_ = 0;
    float gain_ = 1.0f;
    ButterworthFilter highpass_, lowpass_;
    bool denoising_ = false;
    long clipped_ = 0;
    std::vector<float> work_;
};

enum class ResamplerKind { kSpeex, kSpline };

struct RateSettings {
    ResamplerKind kind = ResamplerKind::kSpeex;
    int quality = 5;  // speexdsp's 0 (fastest) to 10 (best)
};

// One way of converting a rate; RateConverter keeps the stream's length.
class RateEngine {
   public:
    virtual ~RateEngine() = default;
    // Appends the output of `count` input samples; `wanted` is how many the
    // stream is due so far (an engine may deliver fewer and catch up later).
    virtual void run(const int16_t *in, int count, int wanted, std::vector<int16_t> *out) = 0;
    // Appends up to `count` samples still held inside the engine.
    virtual void drain(int count, std::vector<int16_t> *out) = 0;
};

// Converts a stream cut into blocks of any size from one rate to another.
// Over the whole stream the output has floor(inputs * out_rate / in_rate)
// samples once finish() has run.
class RateConverter {
   public:
    RateConverter() = default;
    RateConverter(const RateConverter &) = delete;
    RateConverter &operator=(const RateConverter &) = delete;
    ~RateConverter();

    bool open(int in_rate, int out_rate, const RateSettings &settings, std::string *error);
    // Appends the converted samples of `count` input samples to `out`.
    void run(const int16_t *in, int count, std::vector<int16_t> *out);
    // Ends the stream: appends what the converter still holds.
    void finish(std::vector<int16_t> *out);
    void close();

   private:
    int in_rate_ = 0;
    int out_rate_ = 0;
    int64_t consumed_ = 0;
    int64_t produced_ = 0;
    std::unique_ptr<RateEngine> engine_;
};

#endif
