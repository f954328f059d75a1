// The conditioning steps a host runs on voice frames, built from the client
// library: noise suppression, high-pass and low-pass filters, gain, and rate
// conversion.
#ifndef DRAVIK_HOST_CHAIN_H
#define DRAVIK_HOST_CHAIN_H

#include <stdint.h>

#include <string>
#include <vector>

struct ConditionerSettings {
    bool denoise = false;
    double highpass_hz = 0.0;  // 0: off
    double lowpass_hz = 0.0;   // 0: off
    int gain_db = 0;
};

// Runs the settings over frames of a fixed size at one rate, in place. The
// client library has one noise suppressor per process, so at most one
// Conditioner with denoise on may be open at a time.
class Conditioner {
   public:
    Conditioner() = default;
    Conditioner(const Conditioner &) = delete;
    Conditioner &operator=(const Conditioner &) = delete;
    ~Conditioner() { close(); }

    bool open(int rate, int frame_samples, const ConditionerSettings &settings, std::string *error);
    void run(int16_t *frame);
    void close();

   private:
    ConditionerSettings settings_;
    int frame_ = 0;
    int64_t highpass_ = 0;
    int64_t lowpass_ = 0;
    bool denoising_ = false;
    std::vector<float> work_;
};

// Converts a stream cut into frames from one rate to another and keeps the
// output length exact over the whole stream (the resampler itself drops the
// fraction of every frame).
class RateConverter {
   public:
    RateConverter() = default;
    RateConverter(const RateConverter &) = delete;
    RateConverter &operator=(const RateConverter &) = delete;
    ~RateConverter() { close(); }

    bool open(int in_rate, int out_rate, std::string *error);
    // Appends the converted samples of `count` input samples to `out`.
    void run(const int16_t *in, int count, std::vector<int16_t> *out);
    void close();

   private:
    int in_rate_ = 0;
    int out_rate_ = 0;
    int64_t resampler_ = 0;
    int64_t consumed_ = 0;
    int64_t produced_ = 0;
    std::vector<int16_t> buffer_;
};

#endif
