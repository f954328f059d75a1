/* Biquad filter: low-pass and high-pass designs from cutoff, resonance and
 * sample rate, run over float blocks with history kept between calls, plus
 * the PCM16 <-> float conversions of the filter's scale (32767 is 1.0).
 *
 * Handles are signed 64-bit integers holding a record's address; 0 means "no
 * object". Calls on one filter must be serialised by the caller; different
 * filters and the conversions may run on any threads. Processing allocates
 * nothing. */
#ifndef DRAVIKCLIENT_FILTER_H
#define DRAVIKCLIENT_FILTER_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a filter with every coefficient and all history zero (it outputs
 * silence until designed). Returns 0 when memory is exhausted. */
DRAVIK_EXPORT int64_t filter_create(void);

/* Releases the filter. 0 is ignored. */
DRAVIK_EXPORT void filter_delete(int64_t filter);

/* Designs the filter for `frequency` (cutoff, Hz), `resonance` (bandwidth in
 * octaves is 1 - resonance), `lowpass` (non-zero: low-pass, 0: high-pass) at
 * `sampleRate` (samples per second). The history is kept. A frequency of 0 or
 * less makes a low-pass silent and a high-pass a pass-through; a frequency at
 * or near half the sample rate, where the design breaks down, makes a low-pass
 * a pass-through and a high-pass silent. A sample rate of 0 or less, a
 * non-finite argument, or a resonance whose design has no finite coefficients
 * leaves the filter unchanged; so does handle 0.
 *
 * Stability: a design is installed only if its single-precision feedback
 * coefficients put both poles strictly inside the unit circle (|a2| < 1 and
 * |a1| < 1 + a2, for y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2). Any other
 * design is refused and the filter keeps its previous coefficients, so an
 * installed filter's output stays bounded. This refuses every resonance of 1
 * or more (poles on or beyond the circle), and many cutoffs so low against
 * the rate that rounding moves the poles out (about 1 Hz and below at
 * 48 kHz, several hertz at 192 kHz; the rounded coefficients decide, not a
 * threshold). */
DRAVIK_EXPORT void filter_update(int64_t filter, float frequency, float resonance, int32_t lowpass,
                                 int32_t sampleRate);

/* Filters `count` samples of `in` and adds them onto the scaled previous
 * output: out[i] = retain * out[i] + y[i]. `out` is always read, even with
 * retain 0. `in` and `out` may be the same buffer (not partly overlapping).
 * Zero and subnormal outputs become +0.0. Handle 0 or a count of 0 or less
 * does nothing. */
DRAVIK_EXPORT void filter_process(int64_t filter, const float *in, float *out, float retain, int32_t count);

/* Converts `count` PCM16 samples of `in` to floats in `out`: in[i] / 32767,
 * so 32767 gives 1.0 and -32768 gives -1.0000305. */
DRAVIK_EXPORT void filter_toFloat(const int16_t *in, float *out, int32_t count);

/* Converts `count` floats of `in` to PCM16 samples in `out`: values above 1.0
 * give 32767, below -1.0 give -32767, others in[i] * 32767 truncated toward
 * zero; NaN gives 0. */
DRAVIK_EXPORT void filter_toInt(const float *in, int16_t *out, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
