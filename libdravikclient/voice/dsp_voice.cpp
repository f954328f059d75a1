// The module-level echo canceller and noise suppressor: thin fronts over
// speexdsp's MDF echo canceller and preprocessor. There is one of each per
// process; the caller serialises each family of calls, so they take no lock.

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <string.h>

#include "dravikclient/dsp.h"
#include "speexdsp/speexdsp_forwarding.h"

namespace {

// Null while absent.
SpeexEchoState *echo_state = nullptr;
int echo_frame_size = 0;  // of the last init_echocancellation; 0 before any
SpeexPreprocessState *preprocess_state = nullptr;

}  // namespace

extern "C" {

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
        if (echo_frame_size > 0)
            memmove(out, captured, sizeof(int16_t) * static_cast<size_t>(echo_frame_size));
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
