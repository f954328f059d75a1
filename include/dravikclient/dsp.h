/* Signal processing: stateless sample utilities, and one echo canceller and
 * one noise suppressor per loaded library (fronts over speexdsp).
 *
 * Buffers belong to the caller and are counted in samples. A count must be 0
 * or more (a negative count is outside the interface) and a buffer must hold
 * at least `count` samples. Arithmetic is single-precision float in a fixed
 * order, so results are bit-for-bit reproducible. The sample utilities keep no
 * state and may run on any thread; see below for the two instances. */
#ifndef DRAVIKCLIENT_DSP_H
#define DRAVIKCLIENT_DSP_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sample utilities ---------------------------------------------------- */

/* Mean absolute value of `count` floats, in the buffer's own units (sum of
 * |samples[i]| in order, times 1/count). Returns 0.0 for a count of 0. */
DRAVIK_EXPORT float signal_get_energy(const float *samples, int count);

/* Sets `count` PCM16 samples to 0. */
DRAVIK_EXPORT void zero_signal(int16_t *samples, int count);

/* dest[i] = dest[i] + src[i], clamped to -32768..32767, for `count` samples.
 * `src` is only read; the buffers may be the same. */
DRAVIK_EXPORT void mix(int16_t *dest, const int16_t *src, int count);

/* Mean magnitude of `count` PCM16 samples with 32768 as 1.0 (each |sample|
 * times 2^-15/count, summed in order). Returns 0.0 for a count of 0. */
DRAVIK_EXPORT float get_average_amp(const int16_t *samples, int count);

/* Peak magnitude of `count` PCM16 samples with 32768 as 1.0 (so -32768 reads
 * 1.0 and 32767 reads 0.999969482421875). Returns 0.0 for a count of 0. */
DRAVIK_EXPORT float get_maximum_amp(const int16_t *samples, int count);

/* Scales all `count` floats so that the peak magnitude of the first count/2
 * becomes 1/1.4142: scale = 1/(peak x 1.4142). NaNs never count as the peak;
 * a peak below 0.00001, or count/2 of 0, gives the scale 70711.359375. Note
 * the order: count first. A count of 0 or less changes nothing. */
DRAVIK_EXPORT void normalize(int count, float *samples);

/* Truncates `value` toward zero to a 32-bit integer (saturating at the 32-bit
 * limits; NaN gives -2147483648) and returns its low 16 bits as a signed
 * sample: plain truncation for -32769 < value < 32768, a modulo-65536 wrap
 * beyond (32768.0 gives -32768, 65536.0 gives 0, NaN gives 0). */
DRAVIK_EXPORT int16_t float2int(float value);

/* samples[i] = (float)samples[i] x factor, clamped to -32768..32767 and
 * truncated toward zero (3 x 0.5 gives 1, -3 x 0.5 gives -1), for `count`
 * samples. A NaN product gives 0. Note the order: factor before count. */
DRAVIK_EXPORT void adjust_volume(int16_t *samples, float factor, int count);

/* As adjust_volume with the factor 10^(db/10) (single-precision powf,
 * evaluated once): +10 dB multiplies by 10, +3 dB by 1.9952623, 0 dB leaves
 * the samples unchanged. */
DRAVIK_EXPORT void adjust_volume_db(int16_t *samples, int db, int count);

/* ---- Echo cancellation and noise suppression ------------------------------
 *
 * One canceller and one suppressor per loaded library, each made by its init
 * function and ended by its exit function (nothing ends them at unload). The
 * two are independent. Calls of one family must not overlap; the caller
 * serialises them. Frames are PCM16 buffers of exactly the frame size given
 * to the matching init function. */

/* Makes the echo canceller for frames of `frameSize` samples and an echo tail
 * of `filterLength` samples (note the order: tail first); a canceller that
 * exists is ended first, so adaptation starts over. Returns 1 when a
 * canceller exists after the call; 0, with no canceller, when either argument
 * is 0 or less or speexdsp made none.
 *
 * No rate can be given: speexdsp then assumes 8 kHz audio, and only 8 kHz
 * audio gets what it was designed for. Its DC notch on the microphone signal
 * is built for 8 kHz, so at higher rates its corner rises with the rate and
 * it becomes a high-pass on the near-end voice: a 300 Hz tone comes out 5 dB
 * down at 16 kHz and 22 dB down at 48 kHz (1 kHz 4 dB down), about 1 dB and
 * 5 dB of speech overall; and the time constants of its adaptation are those
 * of 8 kHz frames. A host at any other rate should build its canceller from
 * speexdsp's functions, which this library exports (see README):
 * speex_echo_state_init, then speex_echo_ctl with SPEEX_ECHO_SET_SAMPLING_RATE,
 * and for residual echo suppression a speex_preprocess_state_init of the same
 * rate and frame linked with SPEEX_PREPROCESS_SET_ECHO_STATE. */
DRAVIK_EXPORT int init_echocancellation(int filterLength, int frameSize);

/* Removes the estimated echo of `played` (the frame sent to the loudspeaker)
 * from `captured` (the microphone frame) into `out`, adapting on every call.
 * Note the order: played first. `played` and `captured` are only read.
 * Without a canceller, copies `captured` to `out` unchanged (as many samples
 * as the frame size of the last init_echocancellation; none before one). */
DRAVIK_EXPORT void echo_cancel(const int16_t *played, const int16_t *captured, int16_t *out);

/* Ends the echo canceller; does nothing when there is none. */
DRAVIK_EXPORT void exit_echocancellation(void);

/* Makes the noise suppressor (speexdsp's preprocessor with denoising on and
 * every other setting at its default, voice-activity detection off) for
 * frames of `frameSize` samples at `sampleRate` samples per second; a
 * suppressor that exists is ended first. Returns 0 on success; -1, with no
 * suppressor, when either argument is 0 or less or speexdsp made none. */
DRAVIK_EXPORT int init_denoise(int frameSize, int sampleRate);

/* Denoises `frame` in place and returns speexdsp's result for it (1 while
 * voice-activity detection is off). Without a suppressor the frame is left
 * unchanged and 1 is returned. */
DRAVIK_EXPORT int denoise(int16_t *frame);

/* Ends the noise suppressor; does nothing when there is none. */
DRAVIK_EXPORT void exit_denoise(void);

#ifdef __cplusplus
}
#endif

#endif
