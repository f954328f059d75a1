#include "voice/echo/reference_resampler.h"

#include <math.h>
#include <speex/speex_resampler.h>

#include <algorithm>

namespace {

// speexdsp's quality 2: a 32-tap interpolating filter, its passband to 88 %
// of the Nyquist frequency, about 60 dB down beyond; the echo reduction
// measured with quality 4 or 10 is no better, and costs up to nine times as much.
constexpr int kQuality = 2;

size_t at(long long position, size_t size) {
    const long long s = static_cast<long long>(size);
    return static_cast<size_t>(((position % s) + s) % s);
}

// speexdsp multiplies a position between samples (below the old
// denominator) by the new denominator in 32 bits when the ratio changes, and
// refuses the change if that overflows: denominators stay below 2^16.
constexpr spx_uint32_t kMaxDenominator = 65535;

struct Ratio {
    spx_uint32_t num = 1, den = 1;
};

// The closest fraction to 1 + ppm / 1e6 with a denominator up to
// kMaxDenominator: the last convergent of its continued fraction that fits
// (within 0.01 ppm for any drift taken).
Ratio ratio_for(double ppm) {
    const double x = 1.0 + ppm * 1e-6;
    unsigned long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = x;
    Ratio best;
    for (int step = 0; step < 32; ++step) {
        const double whole = floor(rest);
        const unsigned long long a = static_cast<unsigned long long>(whole);
        const unsigned long long p2 = a * p1 + p0, q2 = a * q1 + q0;
        if (q2 > kMaxDenominator || p2 > 2 * kMaxDenominator) break;
        best.num = static_cast<spx_uint32_t>(p2);
        best.den = static_cast<spx_uint32_t>(q2);
        if (rest - whole < 1e-12) break;
        rest = 1.0 / (rest - whole);
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
    }
    return best;
}

}  // namespace

ReferenceResampler::ReferenceResampler(int rate, int frame, int max_lag) : rate_(rate), frame_(frame) {
    if (rate <= 0 || frame <= 0 || max_lag < 0) return;
    ring_.assign(
        static_cast<size_t>(max_lag) + 2 * static_cast<size_t>(frame) + static_cast<size_t>(rate / 2), 0);
    // Room for a frame's output at the fastest drift, and for the filter's
    // history fed again when resampling starts.
    produced_.assign(static_cast<size_t>(2 * frame + 256), 0);
    int error = 0;
    // Made at the largest ratio taken, so that no later ratio needs more
    // memory: a ratio above 1 lengthens the filter.
    const spx_uint32_t in_rate = static_cast<spx_uint32_t>(rate);
    const Ratio largest = ratio_for(kMaxPpm);
    resampler_ = speex_resampler_init_frac(1, largest.num, largest.den, in_rate, in_rate, kQuality, &error);
}

ReferenceResampler::~ReferenceResampler() {
    if (resampler_) speex_resampler_destroy(resampler_);
}

void ReferenceResampler::write(const int16_t *in, int count) {
    const size_t size = ring_.size();
    size_t to = at(written_, size);
    for (int i = 0; i < count; ++i) {
        ring_[to] = in[i];
        to = to + 1 == size ? 0 : to + 1;
    }
    written_ += count;
}

// The resampler starts on the filter's length of played samples already
// written: its first output is the oldest of them, so the timeline goes on
// without a seam and the newest position written falls back by its latency.
void ReferenceResampler::start_resampling() {
    const spx_uint32_t in_rate = static_cast<spx_uint32_t>(rate_);
    const Ratio r = ratio_for(ppm_);
    speex_resampler_set_rate_frac(resampler_, r.num, r.den, in_rate, in_rate);
    speex_resampler_reset_mem(resampler_);
    speex_resampler_skip_zeros(resampler_);
    const int back =
        static_cast<int>(std::min<long long>(written_, 2LL * speex_resampler_get_input_latency(resampler_)));
    std::vector<int16_t> &history = produced_;
    const size_t size = ring_.size();
    for (int i = 0; i < back; ++i) history[static_cast<size_t>(i)] = ring_[at(written_ - back + i, size)];
    written_ -= back;
    int16_t out[256];
    spx_uint32_t in_count = static_cast<spx_uint32_t>(back), out_count = 256;
    speex_resampler_process_int(resampler_, 0, history.data(), &in_count, out, &out_count);
    write(out, static_cast<int>(out_count));
    resampling_ = true;
}

void ReferenceResampler::set_drift(double ppm) {
    if (!resampler_) return;
    ppm = std::min(kMaxPpm, std::max(-kMaxPpm, ppm));
    if (!resampling_) {
        if (ppm == 0.0) return;
        ppm_ = ppm;
        start_resampling();
        return;
    }
    const Ratio was = ratio_for(ppm_), r = ratio_for(ppm);
    if (r.num == was.num && r.den == was.den) return;
    ppm_ = ppm;
    const spx_uint32_t in_rate = static_cast<spx_uint32_t>(rate_);
    speex_resampler_set_rate_frac(resampler_, r.num, r.den, in_rate, in_rate);
}

void ReferenceResampler::push(const int16_t *played) {
    if (!resampler_) return;
    timeline_ += frame_;
    if (!resampling_) return write(played, frame_);
    spx_uint32_t in_count = static_cast<spx_uint32_t>(frame_),
                 out_count = static_cast<spx_uint32_t>(produced_.size());
    speex_resampler_process_int(resampler_, 0, played, &in_count, produced_.data(), &out_count);
    write(produced_.data(), static_cast<int>(out_count));
}

int ReferenceResampler::latency() const {
    return resampler_ ? speex_resampler_get_input_latency(resampler_) : 0;
}

void ReferenceResampler::read(int delay, int16_t *out) const {
    if (!resampler_) return;
    const size_t size = ring_.size();
    long long end = std::min(timeline_ - delay, written_);
    end = std::max(end, written_ - static_cast<long long>(size) + frame_);
    // Positions before the first push hold zeros.
    size_t from = at(end - frame_, size);
    for (int i = 0; i < frame_; ++i) {
        out[i] = ring_[from];
        from = from + 1 == size ? 0 : from + 1;
    }
}
