// Biquad low-pass and high-pass filters (the audio-EQ cookbook designs, alpha
// in bandwidth form), run in direct form I with the history kept in the record.
//
// Design and processing follow a fixed single-precision order of operations,
// so results are reproducible bit for bit. Designs that would divide by zero
// or overflow are replaced by their limits or refused, so a filter never holds
// a non-finite coefficient. Designs whose rounded coefficients put a pole on
// or outside the unit circle are refused too: at low cutoffs the poles crowd
// z = 1, and rounding to single precision can push them out, after which the
// recursion diverges.

#include "dravikclient/filter.h"

#include <math.h>
#include <string.h>

#include <new>

#include "common/handle.h"
#include "filter/filter_internal.h"

namespace {

using dravik::FilterRecord;

struct Coefficients {
    float a0, a1, a2, b0, b1, b2;
};

constexpr float kTwoPi = 6.28318548f;
constexpr float kPi = 3.14159274f;
constexpr float kFullScale = 32767.0f;

Coefficients pass_through() { return Coefficients{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}; }
Coefficients silence() { return Coefficients{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}; }

bool is_finite(const Coefficients &k) {
    return isfinite(k.a0) && isfinite(k.a1) && isfinite(k.a2) && isfinite(k.b0) && isfinite(k.b1) &&
           isfinite(k.b2);
}

Coefficients cookbook(float omega, float bw, bool lowpass) {
    const float sn = sinf(omega);
    const float alpha = sn * sinhf(((bw * (logf(2.0f) * 0.5f)) * omega) / sn);
    const float cs = cosf(omega);
    float b0, b1, b2;
    if (lowpass) {
        b0 = (1.0f - cs) * 0.5f;
        b1 = 1.0f - cs;
        b2 = (1.0f - cs) * 0.5f;
    } else {
        b0 = (1.0f + cs) * 0.5f;
        b1 = -(1.0f + cs);
        b2 = (1.0f + cs) * 0.5f;
    }
    const float a0 = 1.0f + alpha;
    const float a1 = cs * -2.0f;
    const float a2 = 1.0f - alpha;
    return Coefficients{a0, a1 / a0, a2 / a0, b0 / a0, b1 / a0, b2 / a0};
}

// The recursion y = ... - a1*y1 - a2*y2 has both poles strictly inside the
// unit circle exactly when (a1, a2) lies inside the stability triangle:
// |a2| < 1 and |a1| < 1 + a2, tested here as |a1| - 1 < a2. In double,
// |a1| - 1 is exact for every float |a1| >= 2^-29; below, it lies within 2^-29
// of -1, where the only float a2 is -1 itself, so the comparison is still the
// exact one.
bool poles_inside_unit_circle(const Coefficients &k) {
    return fabsf(k.a2) < 1.0f && static_cast<double>(fabsf(k.a1)) - 1.0 < static_cast<double>(k.a2);
}

// Chooses the coefficients for a finite frequency and bandwidth at a positive
// rate. Returns false when the design has no finite form (filter unchanged).
bool design(float frequency, float bw, bool lowpass, int32_t sampleRate, Coefficients *out) {
    const Coefficients below = lowpass ? silence() : pass_through();  // at 0 Hz
    const Coefficients above = lowpass ? pass_through() : silence();  // at half the rate
    if (frequency <= 0.0f) {
        *out = below;
        return true;
    }
    if (2.0 * static_cast<double>(frequency) >= static_cast<double>(sampleRate)) {
        *out = above;
        return true;
    }
    const float omega = (frequency * kTwoPi) / static_cast<float>(sampleRate);
    if (omega == 0.0f) {  // underflow: indistinguishable from 0 Hz
        *out = below;
        return true;
    }
    Coefficients k = cookbook(omega, bw, lowpass);
    if (is_finite(k)) {
        *out = k;
        return true;
    }
    // Near half the rate sin(omega) vanishes and alpha overflows.
    if (omega > 0.5f * kPi) {
        *out = above;
        return true;
    }
    return false;
}

// Zero and subnormal values (exponent field all zeros) become +0.0.
inline float flush_tiny(float y) {
    uint32_t bits;
    memcpy(&bits, &y, sizeof bits);
    return (bits & 0x7f800000u) ? y : 0.0f;
}

}  // namespace

extern "C" {

int64_t filter_create(void) { return dravik::to_handle(new (std::nothrow) FilterRecord{}); }

void filter_delete(int64_t filter) { delete dravik::from_handle<FilterRecord>(filter); }

void filter_update(int64_t filter, float frequency, float resonance, int32_t lowpass, int32_t sampleRate) {
    FilterRecord *f = dravik::from_handle<FilterRecord>(filter);
    if (!f || sampleRate <= 0 || !isfinite(frequency) || !isfinite(resonance)) return;
    const float bw = 1.0f - resonance;
    Coefficients k;
    if (!design(frequency, bw, lowpass != 0, sampleRate, &k) || !poles_inside_unit_circle(k)) return;
    f->frequency = frequency;
    f->bandwidth = bw;
    f->a0 = k.a0;
    f->a1 = k.a1;
    f->a2 = k.a2;
    f->b0 = k.b0;
    f->b1 = k.b1;
    f->b2 = k.b2;
}

void filter_process(int64_t filter, const float *in, float *out, float retain, int32_t count) {
    FilterRecord *f = dravik::from_handle<FilterRecord>(filter);
    if (!f || count <= 0) return;
    const float a1 = f->a1, a2 = f->a2, b0 = f->b0, b1 = f->b1, b2 = f->b2;
    float x1 = f->x1, x2 = f->x2, y1 = f->y1, y2 = f->y2;
    for (int32_t i = 0; i < count; ++i) {
        const float x = in[i];
        float t = x1 * b1;
        t = x * b0 + t;
        t = x2 * b2 + t;
        t = t - y1 * a1;
        const float y = flush_tiny(t - y2 * a2);
        out[i] = retain * out[i] + y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    f->x1 = x1;
    f->x2 = x2;
    f->y1 = y1;
    f->y2 = y2;
}

void filter_toFloat(const int16_t *in, float *out, int32_t count) {
    for (int32_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) / kFullScale;
}

void filter_toInt(const float *in, int16_t *out, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const float x = in[i];
        if (x > 1.0f) {
            out[i] = 32767;
        } else if (x < -1.0f) {
            out[i] = -32767;
        } else if (x != x) {
            out[i] = 0;
        } else {
            out[i] = static_cast<int16_t>(x * kFullScale);
        }
    }
}

}  // extern "C"
