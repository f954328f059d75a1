// Spectrum transform and magnitude spectral subtraction.
//
// subtract(S, O): with S and O the forward transforms of the two frames, each
// bin keeps the phase of S and takes the magnitude max(|S| - |O|, 0); the
// inverse transform divided by the frame length is the new frame.

#include <math.h>
#include <stdlib.h>

#include "dravikclient/fft.h"
#include "signal/fft_kernels.h"
#include "simd/truncate.h"

namespace {

struct ComplexBuffer {
    explicit ComplexBuffer(int32_t points)
        : data(static_cast<float *>(malloc(sizeof(float) * 2 * static_cast<size_t>(points)))) {}
    ~ComplexBuffer() { free(data); }
    ComplexBuffer(const ComplexBuffer &) = delete;
    ComplexBuffer &operator=(const ComplexBuffer &) = delete;
    float *data;
};

void load_real(float *dst, const int16_t *samples, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        dst[2 * i] = samples[i];
        dst[2 * i + 1] = 0.0f;
    }
}

// Scales each bin of `spectrum` to the magnitude max(|S| - |O|, 0), keeping
// its phase; a bin of magnitude 0 stays 0.
void subtract_magnitudes(float *spectrum, const float *other, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        float *s = spectrum + 2 * i;
        const float *o = other + 2 * i;
        const float magnitude = hypotf(s[0], s[1]);
        const float remaining = magnitude - hypotf(o[0], o[1]);
        const float scale = (remaining > 0.0f && magnitude > 0.0f) ? remaining / magnitude : 0.0f;
        s[0] *= scale;
        s[1] *= scale;
    }
}

}  // namespace

extern "C" {

void fft(float *data, int32_t points, int32_t sign) { dravik::fft_kernels::transform(data, points, sign); }

void subtract(int16_t *samples, const int16_t *other, int32_t count) {
    if (!dravik::fft_kernels::is_power_of_two(count)) return;
    ComplexBuffer frame(count), noise(count);
    if (!frame.data || !noise.data) return;
    load_real(frame.data, samples, count);
    load_real(noise.data, other, count);
    fft(frame.data, count, -1);
    fft(noise.data, count, -1);
    subtract_magnitudes(frame.data, noise.data, count);
    fft(frame.data, count, 1);
    const float length = static_cast<float>(count);
    for (int32_t i = 0; i < count; ++i) samples[i] = dravik::saturate_to_pcm16(frame.data[2 * i] / length);
}

}  // extern "C"
