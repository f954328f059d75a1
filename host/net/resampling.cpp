#include "net/resampling.h"

#include <speex/speex_resampler.h>

namespace {

// speexdsp's quality scale runs 0..10; 5 keeps aliasing of the band edge
// below -70 dB at a fraction of the cost of the top settings.
constexpr int kSpeexQuality = 5;

}  // namespace

bool VoiceResampler::open(int in_rate, int out_rate, ResamplerKind kind, std::string *error) {
    close();
    kind_ = kind;
    if (kind == ResamplerKind::Spline) {
        spline_ = std::make_unique<RateConverter>();
        return spline_->open(in_rate, out_rate, error);
    }
    if (in_rate == out_rate) return true;
    int status = 0;
    speex_ = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate), static_cast<spx_uint32_t>(out_rate),
                                  kSpeexQuality, &status);
    if (!speex_ || status != RESAMPLER_ERR_SUCCESS) {
        *error = "cannot convert " + std::to_string(in_rate) + " Hz to " + std::to_string(out_rate) + " Hz";
        close();
        return false;
    }
    // The filter's run-in of zeros is kept: each frame converts to its full
    // length at once, so frames cut from the output keep their alignment.
    buffer_.resize(static_cast<size_t>(in_rate > out_rate ? 1 : out_rate / in_rate + 1) * 8192);
    return true;
}

void VoiceResampler::run(const int16_t *in, int count, std::vector<int16_t> *out) {
    if (count <= 0) return;
    if (spline_) return spline_->run(in, count, out);
    if (!speex_) {
        out->insert(out->end(), in, in + count);
        return;
    }
    spx_uint32_t left = static_cast<spx_uint32_t>(count);
    while (left > 0) {
        spx_uint32_t taken = left;
        spx_uint32_t made = static_cast<spx_uint32_t>(buffer_.size());
        speex_resampler_process_int(speex_, 0, in, &taken, buffer_.data(), &made);
        out->insert(out->end(), buffer_.begin(), buffer_.begin() + made);
        if (taken == 0 && made == 0) break;
        in += taken;
        left -= taken;
    }
}

void VoiceResampler::close() {
    if (speex_) speex_resampler_destroy(speex_);
    speex_ = nullptr;
    spline_.reset();
}
