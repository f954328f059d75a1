/* Spline resampler: converts one channel of PCM16 from one rate to another a
 * frame at a time, through a natural cubic spline over each frame's samples.
 * Upsampling by 1.2 or more samples the spline at the output rate directly;
 * any other pair samples it at a whole multiple of the output rate and
 * averages groups of those samples down. Nothing carries from one frame to
 * the next.
 *
 * Handles are signed 64-bit integers holding a record's address; 0 means "no
 * object". One resampler or spline must not be used by two threads at once;
 * different ones are independent. Work buffers grow on demand and never
 * shrink: with a steady frame length and output count, processing allocates
 * nothing. */
#ifndef DRAVIKCLIENT_RESAMPLER_H
#define DRAVIKCLIENT_RESAMPLER_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Natural cubic spline through `count` samples at positions 0 .. count - 1. */
typedef struct Spline Spline;

/* Creates a resampler from `inRate` to `outRate` (samples per second).
 * `inReserved` and `outReserved` are stored and have no effect. Returns 0 when
 * a rate is 0 or less, when the rates need an oversampled rate beyond 32-bit
 * range, or when memory is exhausted. */
DRAVIK_EXPORT int64_t resampler_create(int32_t inRate, int32_t inReserved, int32_t outRate,
                                       int32_t outReserved);

/* Resamples the frame `input` of `inputCount` samples into `output`.
 * `*outputCount` on entry is the number of samples wanted, or 0 (direct mode:
 * 0 or less) to write inputCount * outRate / inRate of them, rounded down; on
 * return it holds the number written, which `output` must have room for. In
 * the averaging mode a negative `*outputCount` writes nothing and is kept.
 * Positions past the frame's last sample continue its last cubic; a frame of
 * one sample gives that sample everywhere and an empty frame gives zeros.
 * Handle 0, a negative `inputCount`, exhausted memory or a count beyond 32-bit
 * range write nothing, set `*outputCount` to 0 and leave the resampler as it
 * was. */
DRAVIK_EXPORT void resampler_process(int64_t resampler, const int16_t *input, int32_t inputCount,
                                     int16_t *output, int32_t *outputCount);

/* Releases the resampler and its work buffers. 0 is ignored. */
DRAVIK_EXPORT void resampler_delete(int64_t resampler);

/* Creates a spline of `count` knots at positions 0 .. count - 1, to be loaded
 * by _splineInit. Returns NULL when memory is exhausted. Release it with
 * _splineDelete. */
DRAVIK_EXPORT Spline *_splineCreate(uint32_t count);

/* Loads `count` samples (the count given at creation) from `samples` and
 * computes the spline's coefficients. May be called again for every new frame
 * of that length. NULL is ignored. */
DRAVIK_EXPORT void _splineInit(Spline *spline, const int16_t *samples);

/* Returns the spline's value at `position` (in samples). Positions before the
 * first knot extend the first interval's cubic and positions past the last
 * extend the last one's; a NaN position gives NaN. A spline of one knot is
 * that sample everywhere; one of no knots, or NULL, gives 0. */
DRAVIK_EXPORT float _splineCalc(Spline *spline, float position);

/* Releases the spline. NULL is ignored. */
DRAVIK_EXPORT void _splineDelete(Spline *spline);

#ifdef __cplusplus
}
#endif

#endif
