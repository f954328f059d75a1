/* Spectrum transform: an in-place radix-2 decimation-in-time FFT of complex
 * single-precision data, and a spectral subtraction of two PCM16 frames built
 * on it. Both keep no state and may run on any thread, concurrently on
 * different buffers. */
#ifndef DRAVIKCLIENT_FFT_H
#define DRAVIKCLIENT_FFT_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transforms `points` complex values in place: `data` holds 2 * points floats,
 * real then imaginary part of each value. X[k] = sum over t of
 * x[t] * exp(j * sign * 2 * pi * t * k / points), with `sign` -1 (forward) or
 * +1 (inverse); there is no scaling, so forward then inverse multiplies by
 * `points`. Allocates nothing. A `points` of 1 or less, or one that is not a
 * power of two, leaves `data` unchanged. The vector and portable code paths
 * give the same results bit for bit. */
DRAVIK_EXPORT void fft(float *data, int32_t points, int32_t sign);

/* Spectral subtraction: removes the magnitude spectrum of `other` from that of
 * `samples` (both `count` PCM16 samples), keeping the phase of `samples`, and
 * writes the result back into `samples`, saturated to -32768..32767 and
 * truncated toward zero. A frame minus itself is silence; a frame minus
 * silence is the frame to within one step. `count` must be a power of two;
 * any other count, 0 or less, or exhausted memory leaves `samples` unchanged.
 * Allocates two work buffers of `count` complex values per call. */
DRAVIK_EXPORT void subtract(int16_t *samples, const int16_t *other, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
