// Internal to the resampler: the records behind a resampler handle and a
// Spline pointer. Nothing here is exported; tests and fuzzers include it to
// read a record's fields.
#ifndef DRAVIKCLIENT_RESAMPLER_INTERNAL_H
#define DRAVIKCLIENT_RESAMPLER_INTERNAL_H

#include <stdint.h>

struct Spline {
    uint32_t count;      // knots
    float *x;            // knot positions: x[i] = i
    float *y;            // knot values: the samples of the current frame
    float *dy;           // dy[i] = y[i+1] - y[i]
    float *h;            // h[i] = x[i+1] - x[i]
    float *alpha;        // right-hand side of the tridiagonal system, eliminated
    float *diag;         // diagonal of the tridiagonal system, eliminated
    float *d;            // cubic coefficient of interval i
    float *c;            // quadratic coefficient at knot i
    float *b;            // linear coefficient of interval i
    float *packed;       // d, c, b, y of interval i at 4i .. 4i + 3, for the vector evaluation
    double *reciprocal;  // 1 / diag[i] in double precision, for the unit-spaced solve; [0] = 0
    uint32_t steady;     // first i from which reciprocal[i] is the same to the last interval; 0 if none
};

namespace dravik {

// Where each evaluated position of a frame falls: its interval and its offset
// from the interval's knot, for one frame length (the vector evaluation's
// inputs, computed when the length changes instead of in every frame).
struct SamplePlan {
    int32_t positions;  // positions planned; 0 when none
    uint32_t knots;     // knots of the spline planned for
    int32_t capacity;   // positions the arrays hold
    int32_t *interval;  // one block with offset, released with free()
    float *offset;
};

struct ResamplerRecord {
    int32_t inRate;
    int32_t inReserved;
    int32_t outRate;
    int32_t outReserved;
    float step;                // input samples between two evaluated positions
    int32_t intermediateRate;  // 0 in direct mode, else a multiple (2 or more) of outRate
    int16_t *intermediate;     // oversampled values of the averaging mode
    int32_t intermediateCapacity;
    Spline *spline;  // absent until the first frame
    SamplePlan plan;
};

}  // namespace dravik

#endif
