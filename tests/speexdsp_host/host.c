/* A host linked only against libdravikclient that calls every speexdsp
 * function the library exports, through speexdsp's own headers. Linking
 * proves that each name is defined in libdravikclient; the checks show that
 * the calls reach speexdsp. */
#include <dravikclient/speex_buffer.h>
#include <math.h>
#include <speex/speex_echo.h>
#include <speex/speex_jitter.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <string.h>

/* Runs six independent groups of calls in a fixed order: ring buffer, echo canceller,
   decorrelator, preprocessor, jitter buffer and resampler. A group builds its own speexdsp state,
   feeds it small synthetic signals, checks return codes or output, and destroys the state before
   returning. The groups share nothing but this counter, which CHECK raises and main turns into the
   exit status. Calls whose results go unchecked still count, since they must link and return. */
static int failures = 0;

/* Records a failure and carries on, so one run can report several. The condition is evaluated
   exactly once, which lets callers put calls with side effects inside it, and its source text
   becomes the message. The do/while wrapper makes the macro a single statement that takes a
   trailing semicolon. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

static void ring_buffer(void) {
    SpeexBuffer *ring = speex_buffer_init(16);
    char bytes[32] = "0123456789";
    CHECK(speex_buffer_write(ring, bytes, 10) == 10);
    CHECK(speex_buffer_writezeros(ring, 2) == 2);
    CHECK(speex_buffer_get_available(ring) == 12);
    /* Resizes while 12 bytes are still queued, so the read below also shows that growing the ring
       keeps its contents and their order. */
    CHECK(speex_buffer_resize(ring, 32) == 32);
    char out[32];
    CHECK(speex_buffer_read(ring, out, 12) == 12);
    /* The two explicit NULs stand for the bytes from writezeros: 10 digits + 2 zeros = 12. */
    CHECK(memcmp(out, "0123456789\0\0", 12) == 0);
    speex_buffer_destroy(ring);
}

static void echo_canceller(void) {
    enum { kFrame = 80 };
    spx_int16_t played[kFrame], captured[kFrame], out[kFrame];
    for (int i = 0; i < kFrame; ++i) {
        /* Gives a repeatable signal between -2000 and 1999; for i = 5, 4985 % 4000 - 2000 = -1015.
           The captured signal is the same at half amplitude, like a plain echo with no near-end
           speech. */
        played[i] = (spx_int16_t)((i * 997) % 4000 - 2000);
        captured[i] = (spx_int16_t)(played[i] / 2);
    }
    SpeexEchoState *echo = speex_echo_state_init(kFrame, 400);
    int frame_size = 0, rate = 16000;
    CHECK(speex_echo_ctl(echo, SPEEX_ECHO_GET_FRAME_SIZE, &frame_size) == 0 && frame_size == kFrame);
    CHECK(speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate) == 0);
    speex_echo_cancellation(echo, captured, played, out);
    speex_echo_cancel(echo, captured, played, out, NULL);
    /* Playback and capture split the work of one cancellation call in two: the state itself holds
       the played frames, so capture takes no playback argument. */
    speex_echo_playback(echo, played);
    speex_echo_capture(echo, captured, out);
    speex_echo_state_reset(echo);
    speex_echo_state_destroy(echo);

    /* One microphone and two loudspeakers. */
    SpeexEchoState *stereo = speex_echo_state_init_mc(kFrame, 400, 1, 2);
    CHECK(stereo != NULL);
    speex_echo_state_destroy(stereo);
}

static void decorrelator(void) {
    enum { kFrame = 80 };
    /* Two interleaved channels of 80 samples each, hence 160 values in both arrays. */
    spx_int16_t in[2 * kFrame], out[2 * kFrame];
    for (int i = 0; i < 2 * kFrame; ++i) in[i] = (spx_int16_t)((i * 997) % 4000 - 2000);
    SpeexDecorrState *decorrelator = speex_decorrelate_new(16000, 2, kFrame);
    CHECK(decorrelator != NULL);
    speex_decorrelate(decorrelator, in, out, 0);
    /* Overwrites the output of the strength 0 call, so the comparison below judges only strength
       100. A single differing sample is enough to pass. */
    speex_decorrelate(decorrelator, in, out, 100);
    int changed = 0;
    for (int i = 0; i < 2 * kFrame; ++i) changed |= out[i] != in[i];
    CHECK(changed);
    speex_decorrelate_destroy(decorrelator);
}

static void preprocessor(void) {
    enum { kFrame = 160 };
    spx_int16_t frame[kFrame];
    for (int i = 0; i < kFrame; ++i) frame[i] = (spx_int16_t)((i * 7919) % 2000 - 1000);
    SpeexPreprocessState *pre = speex_preprocess_state_init(kFrame, 8000);
    int on = 1, denoise = 0;
    CHECK(speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on) == 0);
    CHECK(speex_preprocess_ctl(pre, SPEEX_PREPROCESS_GET_DENOISE, &denoise) == 0 && denoise == 1);
    /* The frame is processed in place, so the next call works on this call's output. Voice
       activity detection is left off, in which case the result is 1. */
    CHECK(speex_preprocess_run(pre, frame) == 1);
    CHECK(speex_preprocess(pre, frame, NULL) == 1);
    speex_preprocess_estimate_update(pre, frame);
    speex_preprocess_state_destroy(pre);
}

static void jitter_buffer(void) {
    JitterBuffer *jitter = jitter_buffer_init(20);
    int margin = 0;
    CHECK(jitter_buffer_ctl(jitter, JITTER_BUFFER_SET_MARGIN, &margin) == 0);
    char payload[4] = "abc", received[16];
    for (spx_uint32_t t = 0; t < 5; ++t) {
        /* Packets cover 20 timestamp units apiece without gaps: t = 3 gives timestamp 60 and
           sequence 3. The length of 4 includes the terminating NUL of "abc". */
        JitterBufferPacket packet = {payload, 4, t * 20, 20, (spx_uint16_t)t, 0};
        jitter_buffer_put(jitter, &packet);
    }
    spx_int32_t offset = 0;
    JitterBufferPacket got = {received, sizeof received, 0, 0, 0, 0};
    jitter_buffer_update_delay(jitter, &got, &offset);
    /* The len field is the buffer's capacity on entry and the packet's size on return, so it is
       restored before every further fetch. */
    got.len = sizeof received;
    int status = jitter_buffer_get(jitter, &got, 20, &offset);
    /* Accepts a missing or inserted packet as well as a delivered one, because the outcome depends
       on the buffer's own delay adaptation; only an error status fails. */
    CHECK(status == JITTER_BUFFER_OK || status == JITTER_BUFFER_MISSING || status == JITTER_BUFFER_INSERTION);
    got.len = sizeof received;
    jitter_buffer_get_another(jitter, &got);
    (void)jitter_buffer_get_pointer_timestamp(jitter);
    jitter_buffer_tick(jitter);
    jitter_buffer_remaining_span(jitter, 10);
    jitter_buffer_reset(jitter);
    CHECK(jitter_buffer_get_pointer_timestamp(jitter) == 0);
    jitter_buffer_destroy(jitter);
}

static void resampler(void) {
    /* Starts at a non-success value, so the check below shows that init really wrote it. */
    int err = -1;
    SpeexResamplerState *rs = speex_resampler_init(1, 48000, 8000, 5, &err);
    CHECK(rs != NULL && err == RESAMPLER_ERR_SUCCESS);
    /* At 48000 to 8000 Hz, 480 input samples yield about 80, so 160 output slots leave ample room. */
    float in_f[480], out_f[160];
    spx_int16_t in_i[480], out_i[160];
    for (int i = 0; i < 480; ++i) {
        in_f[i] = (float)sin(i * 0.05);
        in_i[i] = (spx_int16_t)(in_f[i] * 10000.0f);
    }
    spx_uint32_t in_len = 480, out_len = 160;
    CHECK(speex_resampler_process_float(rs, 0, in_f, &in_len, out_f, &out_len) == 0 && out_len > 0);
    /* Both lengths are in/out: the call replaces them with the samples consumed and produced, so
       they must be set again before the next one. */
    in_len = 480, out_len = 160;
    CHECK(speex_resampler_process_int(rs, 0, in_i, &in_len, out_i, &out_len) == 0 && out_len > 0);
    in_len = 480, out_len = 160;
    /* With one channel, interleaved and plain layouts are identical, so the same arrays serve
       here. */
    CHECK(speex_resampler_process_interleaved_float(rs, in_f, &in_len, out_f, &out_len) == 0);
    in_len = 480, out_len = 160;
    CHECK(speex_resampler_process_interleaved_int(rs, in_i, &in_len, out_i, &out_len) == 0);

    spx_uint32_t in_rate = 0, out_rate = 0, num = 0, den = 0, stride = 0;
    int quality = 0;
    CHECK(speex_resampler_set_rate(rs, 44100, 16000) == 0);
    speex_resampler_get_rate(rs, &in_rate, &out_rate);
    CHECK(in_rate == 44100 && out_rate == 16000);
    /* The ratio is given as input over output, 48000 / 16000 = 3 / 1, and is read back below in
       that form. */
    CHECK(speex_resampler_set_rate_frac(rs, 3, 1, 48000, 16000) == 0);
    speex_resampler_get_ratio(rs, &num, &den);
    CHECK(num == 3 && den == 1);
    CHECK(speex_resampler_set_quality(rs, 3) == 0);
    speex_resampler_get_quality(rs, &quality);
    CHECK(quality == 3);
    speex_resampler_set_input_stride(rs, 1);
    speex_resampler_get_input_stride(rs, &stride);
    CHECK(stride == 1);
    speex_resampler_set_output_stride(rs, 1);
    speex_resampler_get_output_stride(rs, &stride);
    CHECK(stride == 1);
    CHECK(speex_resampler_get_input_latency(rs) > 0);
    CHECK(speex_resampler_get_output_latency(rs) > 0);
    CHECK(speex_resampler_skip_zeros(rs) == 0);
    CHECK(speex_resampler_reset_mem(rs) == 0);
    speex_resampler_destroy(rs);

    SpeexResamplerState *frac = speex_resampler_init_frac(2, 2, 1, 16000, 8000, 4, &err);
    CHECK(frac != NULL && err == RESAMPLER_ERR_SUCCESS);
    speex_resampler_destroy(frac);
    CHECK(strcmp(speex_resampler_strerror(RESAMPLER_ERR_SUCCESS), "Success.") == 0);
}

int main(void) {
    ring_buffer();
    echo_canceller();
    decorrelator();
    preprocessor();
    jitter_buffer();
    resampler();
    /* Returns 1 rather than the count, since POSIX keeps only eight bits of an exit status and 256
       failures would read as 0. */
    if (failures) return 1;
    puts("speexdsp host ok");
    return 0;
}
