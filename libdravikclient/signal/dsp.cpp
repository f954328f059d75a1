// Sample utilities.
//
// They follow a fixed single-precision order of operations (the
// build forbids contraction into fused multiply-adds), so every result is
// reproducible bit for bit; the SIMD paths in dsp_kernels.h only vectorise
// steps whose result does not depend on order.

#include "dravikclient/dsp.h"

#include <math.h>
#include <string.h>

#include "signal/dsp_kernels.h"
#include "simd/saturate.h"
#include "simd/truncate.h"

namespace {

constexpr float kPcm16Unit = 3.0517578125e-05f;  // 2^-15: a magnitude of 32768 reads 1.0
constexpr float kNormalizeTarget = 1.4142f;      // decimal 1.4142, not sqrt(2)

// powf(10, db / 10) in single precision. Every level a gain control uses is
// computed once, by the same call, on first use; others are computed each time.
constexpr int kTabledDb = 200;

float gain_of_db_computed(int db) { return powf(10.0f, static_cast<float>(db) / 10.0f); }

struct GainTable {
    GainTable() {
        for (int db = -kTabledDb; db <= kTabledDb; ++db) gain[db + kTabledDb] = gain_of_db_computed(db);
    }
    float gain[2 * kTabledDb + 1];
};

float gain_of_db(int db) {
    static const GainTable table;
    if (db < -kTabledDb || db > kTabledDb) return gain_of_db_computed(db);
    return table.gain[db + kTabledDb];
}
constexpr float kNormalizeFloor = 0.00001f;
constexpr float kNormalizeFallback = 70711.359375f;  // float(1 / (0.00001 x 1.4142))
}  // namespace

extern "C" {

// ---- Sample utilities ----------------------------------------------------------

float signal_get_energy(const float *samples, int count) {
    if (count == 0) return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) sum = sum + fabsf(samples[i]);
    float reciprocal = 1.0f / static_cast<float>(count);
    return sum * reciprocal;
}

void zero_signal(int16_t *samples, int count) {
    if (count > 0) memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(count));
}

void mix(int16_t *dest, const int16_t *src, int count) { dravik::accumulate_saturating(dest, src, count); }

float get_average_amp(const int16_t *samples, int count) {
    if (count == 0) return 0.0f;
    const float scale = kPcm16Unit / static_cast<float>(count);
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) {
        float product = fabsf(static_cast<float>(samples[i])) * scale;  // rounded before the add
        sum = product + sum;
    }
    return sum;
}

float get_maximum_amp(const int16_t *samples, int count) {
    if (count == 0) return 0.0f;
    return static_cast<float>(dravik::peak_magnitude(samples, count)) * kPcm16Unit;
}

void normalize(int count, float *samples) {
    const int half = count / 2;
    const float peak = half > 0 ? dravik::peak_abs(samples, half) : 0.0f;
    float scale = kNormalizeFallback;
    if (half > 0 && peak >= kNormalizeFloor) scale = 1.0f / (peak * kNormalizeTarget);
    if (count > 0) dravik::scale_floats(samples, scale, count);
}

int16_t float2int(float value) { return dravik::truncate_to_pcm16(value); }

void adjust_volume(int16_t *samples, float factor, int count) { dravik::scale_pcm16(samples, factor, count); }

void adjust_volume_db(int16_t *samples, int db, int count) {
    const float gain = gain_of_db(db);
    // gain x sample and sample x gain are the same IEEE product.
    dravik::scale_pcm16(samples, gain, count);
}

}  // extern "C"
