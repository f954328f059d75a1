// Sample utilities and the module-level echo canceller and noise suppressor.
//
// The utilities follow a fixed single-precision order of operations (the
// build forbids contraction into fused multiply-adds), so every result is
// reproducible bit for bit; the SIMD paths in dsp_kernels.h only vectorise
// steps whose result does not depend on order. The canceller and suppressor
// are thin fronts over speexdsp's MDF echo canceller and preprocessor.

#include <math.h>
#include <string.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include "dravikclient/dsp.h"
#include "dsp_kernels.h"
#include "saturate.h"
#include "speexdsp_forwarding.h"
#include "truncate.h"

namespace {

constexpr float kPcm16Unit = 3.0517578125e-05f;  // 2^-15: a magnitude of 32768 reads 1.0
constexpr float kNormalizeTarget = 1.4142f;      // decimal 1.4142, not sqrt(2)
constexpr float kNormalizeFloor = 0.00001f;
constexpr float kNormalizeFallback = 70711.359375f;  // float(1 / (0.00001 x 1.4142))

// The single echo canceller and noise suppressor; null while absent. The
// caller serialises each family of calls, so they take no lock.
SpeexEchoState *echo_state = nullptr;
int echo_frame_size = 0;  // of the last init_echocancellation; 0 before any
SpeexPreprocessState *preprocess_state = nullptr;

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

void mix(int16_t *dest, const int16_t *src, int count) {
    dravik::accumulate_saturating(dest, src, count);
}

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

int16_t float2int(float value) {
    return dravik::truncate_to_pcm16(value);
}

void adjust_volume(int16_t *samples, float factor, int count) {
    dravik::scale_pcm16(samples, factor, count);
}

void adjust_volume_db(int16_t *samples, int db, int count) {
    const float gain = powf(10.0f, static_cast<float>(db) / 10.0f);
    // gain x sample and sample x gain are the same IEEE product.
    dravik::scale_pcm16(samples, gain, count);
}

// ---- Echo cancellation -----------------------------------------------------------

void exit_echocancellation(void) {
    if (!echo_state) return;
    speex_echo_state_destroy(echo_state);
    echo_state = nullptr;
}

int init_echocancellation(int filterLength, int frameSize) {
    exit_echocancellation();
    echo_frame_size = frameSize > 0 ? frameSize : 0;
    if (frameSize <= 0 || filterLength <= 0) return 0;
    dravik::speexdsp_resolve_all();
    echo_state = speex_echo_state_init(frameSize, filterLength);
    return echo_state ? 1 : 0;
}

void echo_cancel(const int16_t *played, const int16_t *captured, int16_t *out) {
    if (!echo_state) {
        if (echo_frame_size > 0) memmove(out, captured, sizeof(int16_t) * static_cast<size_t>(echo_frame_size));
        return;
    }
    speex_echo_cancellation(echo_state, captured, played, out);
}

// ---- Noise suppression -------------------------------------------------------------

void exit_denoise(void) {
    if (!preprocess_state) return;
    speex_preprocess_state_destroy(preprocess_state);
    preprocess_state = nullptr;
}

int init_denoise(int frameSize, int sampleRate) {
    exit_denoise();
    if (frameSize <= 0 || sampleRate <= 0) return -1;
    dravik::speexdsp_resolve_all();
    preprocess_state = speex_preprocess_state_init(frameSize, sampleRate);
    if (!preprocess_state) return -1;
    spx_int32_t on = 1;
    return speex_preprocess_ctl(preprocess_state, SPEEX_PREPROCESS_SET_DENOISE, &on);
}

int denoise(int16_t *frame) {
    if (!preprocess_state) return 1;
    return speex_preprocess_run(preprocess_state, frame);
}

}  // extern "C"
