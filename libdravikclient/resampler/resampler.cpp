// Spline resampler: each frame is interpolated by a natural cubic spline
// through its own samples and sampled at the output rate, or at a whole
// multiple of it whose samples are then averaged in groups.
//
// The spline's knots sit at 0, 1, 2, ...; the tridiagonal system of the
// natural spline is solved by elimination without pivoting. The eliminated
// diagonal depends only on the knot spacing, so it is computed once when the
// spline is created; every frame then needs one forward and one backward pass
// over its own samples. All spline arithmetic is single precision in a fixed
// order of operations, so results are reproducible bit for bit.

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "common/handle.h"
#include "dravikclient/resampler.h"
#include "resampler/resampler_internal.h"
#include "resampler/spline_kernels.h"
#include "resampler/thirds.h"
#include "simd/truncate.h"

namespace {

using dravik::ResamplerRecord;

constexpr int kSplineArrays = 9;
constexpr int kPackedPerKnot = 4;

// Knots 0 .. 2^24 are exact floats, so up to 2^24 + 1 knots every spacing is
// exactly 1 and the divisions and products by it drop out without changing
// any result.
constexpr uint32_t kMaxUnitSpacedKnots = (1u << 24) + 1;

struct TableSpacing {
    const float *h;
    float operator[](uint32_t i) const { return h[i]; }
};

// Spacing of the knots and the eliminated diagonal, which depend on x alone.
void prepare_spacing(Spline *s) {
    const uint32_t last = s->count - 1;
    float *h = s->h, *diag = s->diag;
    for (uint32_t i = 0; i < last; ++i) h[i] = s->x[i + 1] - s->x[i];
    for (uint32_t i = 1; i < last; ++i) {
        const float sum = h[i - 1] + h[i];
        diag[i] = sum + sum;
    }
    for (uint32_t i = 2; i < last; ++i) diag[i] = diag[i] - (h[i - 1] * h[i - 1]) / diag[i - 1];
    s->reciprocal[0] = 0.0;
    for (uint32_t i = 1; i < last; ++i) s->reciprocal[i] = 1.0 / static_cast<double>(diag[i]);
    s->steady = 0;
    if (last < 2) return;
    uint32_t steady = last - 1;
    while (steady > 1 && s->reciprocal[steady - 1] == s->reciprocal[last - 1]) --steady;
    s->steady = steady;
}

// x / diag[i] in single precision, correctly rounded, without the divider:
// the double product x * (1 / diag[i]) lies within 2^-52 (relative) of the
// quotient. A float quotient's rounding boundary is a 25-bit odd multiple M
// of a power of two; x - M * diag is a nonzero multiple of the smaller of
// the two values' lowest bits (M * diag's odd part has more bits than a float
// holds), so the quotient lies at least 2^-49 (relative) from any boundary,
// and rounding the product to float gives the same float. Among subnormal
// quotients the same holds unless diag[i] is an even integer that is not a
// power of two; with unit spacing diag[1] = 4 and every other diag[i] lies
// strictly between 3.7 and 4. The three steps take less time than one
// division, and they sit on the solve's serial chains.
inline float divided_by_diag(const Spline *s, float x, uint32_t i) {
    return static_cast<float>(static_cast<double>(x) * s->reciprocal[i]);
}

// Coefficients of the natural spline through y (count >= 2).
template <class Spacing>
void solve(Spline *s, Spacing h) {
    const uint32_t intervals = s->count - 1;
    const float *y = s->y, *diag = s->diag;
    float *dy = s->dy, *alpha = s->alpha, *b = s->b, *c = s->c, *d = s->d;
    for (uint32_t i = 0; i < intervals; ++i) dy[i] = y[i + 1] - y[i];
    // Right-hand side and forward elimination in one pass.
    for (uint32_t i = 1; i < intervals; ++i) {
        alpha[i] = (dy[i] / h[i] - dy[i - 1] / h[i - 1]) * 3.0f;
        if (i >= 2) alpha[i] = alpha[i] - (alpha[i - 1] * h[i - 1]) / diag[i - 1];
    }
    c[0] = 0.0f;
    c[intervals] = 0.0f;
    for (uint32_t j = intervals - 1; j >= 1; --j) c[j] = (alpha[j] - h[j] * c[j + 1]) / diag[j];
    for (uint32_t i = 0; i < intervals; ++i) {
        b[i] = dy[i] / h[i] + (h[i] * ((c[i] + c[i]) + c[i + 1])) / -3.0f;
        d[i] = (c[i + 1] - c[i]) / (h[i] * 3.0f);
    }
}

// Coefficients of interval i from its two c values, for unit spacing:
// b = dy + (h * (2c[i] + c[i+1])) / -3 and d = (c[i+1] - c[i]) / (h * 3) with h = 1.
inline void set_interval(Spline *s, uint32_t i, float ci, float cnext) {
    const float bi = s->dy[i] + dravik::minus_third((ci + ci) + cnext);
    const float di = dravik::third(cnext - ci);
    s->b[i] = bi;
    s->d[i] = di;
    float *packed = s->packed + 4 * static_cast<size_t>(i);
#if defined(__SSE2__)
    // One store, so that the sampler's vector load of the entry is forwarded from it.
    _mm_storeu_ps(packed, _mm_setr_ps(di, ci, bi, s->y[i]));
#else
    packed[0] = di;
    packed[1] = ci;
    packed[2] = bi;
    packed[3] = s->y[i];
#endif
}

// The same arithmetic with every spacing 1 written out (x / 1 and x * 1 are
// exact), and the two serial chains of the elimination carried in registers:
// each step of a chain is one division and one subtraction, and a value
// stored and loaded back would add a store-forwarding delay to every step.
// All other work is interleaved with the chains and runs in their shadow.

// Loads the samples and runs the forward elimination (count >= 2); the
// conversion and difference of the knot after each step are computed beside
// the step's division.
void forward_unit_spacing(Spline *s, const int16_t *samples) {
    const uint32_t intervals = s->count - 1;
    float *y = s->y, *dy = s->dy, *alpha = s->alpha;
    float knot = static_cast<float>(samples[0]);
    y[0] = knot;
    float previousDy = 0.0f, previous = 0.0f;
    for (uint32_t i = 0; i < intervals; ++i) {
        const float nextKnot = static_cast<float>(samples[i + 1]);
        y[i + 1] = nextKnot;
        const float difference = nextKnot - knot;
        dy[i] = difference;
        knot = nextKnot;
        if (i == 1) {
            previous = (difference - previousDy) * 3.0f;
            alpha[1] = previous;
        } else if (i >= 2) {
            previous = (difference - previousDy) * 3.0f - divided_by_diag(s, previous, i - 1);
            alpha[i] = previous;
        }
        previousDy = difference;
    }
}

// Steps of the back substitution between an interval's c values and the
// computation of its coefficients. Work that waits on a value just produced
// by the chain would fill the scheduler and hold up the chain's next steps;
// lagged, its operands are ready when it is issued.
constexpr uint32_t kCoefficientLag = 4;

// Back substitution; the coefficients of interval i are worked out
// kCoefficientLag steps after both its c are known. after_interval(i) runs
// once interval i's coefficients are complete, for i = L-1 down to 0.
template <class AfterInterval>
void back_substitute_unit_spacing(Spline *s, AfterInterval after_interval) {
    // The array pointers in a local copy, which the stores into the arrays
    // cannot change: they are loaded once, not in every step.
    Spline arrays = *s;
    const uint32_t intervals = arrays.count - 1;
    const float *alpha = arrays.alpha;
    float *c = arrays.c;
    c[0] = 0.0f;
    c[intervals] = 0.0f;
    float next = 0.0f;  // c[j + 1]
    for (uint32_t j = intervals - 1; j >= 1; --j) {
        const float cj = divided_by_diag(&arrays, alpha[j] - next, j);
        c[j] = cj;
        next = cj;
        const uint32_t done = j + kCoefficientLag;
        if (done < intervals) {
            set_interval(&arrays, done, c[done], c[done + 1]);
            after_interval(done);
        }
    }
    for (uint32_t i = std::min(intervals - 1, kCoefficientLag) + 1; i-- > 0;) {
        set_interval(&arrays, i, c[i], c[i + 1]);
        after_interval(i);
    }
}

inline void load_samples(Spline *s, const int16_t *samples) {
    for (uint32_t i = 0; i < s->count; ++i) s->y[i] = samples[i];
}

// The two chains split into lanes. Each step of the elimination multiplies
// the error of its input by 1 / diag (about 0.268) before rounding, so a
// chain started kWarmUp steps early from a guess usually reaches exactly the
// value the true chain has there. The chains' index range is cut into
// segments run side by side, eight or, in shorter frames, six or four: the
// first lane starts from the true start, every other one from a guess of 0
// kWarmUp steps before its segment, and keeps its values from there on. Each
// lane's value just before its segment is then checked against the one its
// neighbour computed; where the two differ, the segment is recomputed from
// the true value until a value agrees with the lane's (from there on the two
// chains are the same). Every stored value is thus the defined arithmetic on
// the true inputs; only the time depends on how soon the lanes agree.
constexpr uint32_t kMostLanes = 8;
constexpr uint32_t kWarmUp = 16;

// How a frame's chains are split: `lanes` lanes (0: none) of `segment` steps
// beyond the warm-up.
struct LaneSplit {
    uint32_t lanes;
    uint32_t segment;
};

inline uint32_t bits_of(float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

// The most lanes the frame holds: each segment must hold the warm-up of the
// next, and every lane but the one reaching the low knots must stay where the
// reciprocal is steady. No lanes for frames of fewer than 82 knots.
inline LaneSplit lane_split(const Spline *s) {
    const uint32_t chained = s->count - 2;  // indices 1 .. count - 2
    if (s->steady == 0) return {0, 0};
    for (uint32_t lanes : {kMostLanes, 6u, 4u}) {
        if (chained < kWarmUp + lanes * kWarmUp) continue;
        const uint32_t segment = (chained - kWarmUp) / lanes;
        if (segment >= std::max(kWarmUp, s->steady)) return {lanes, segment};
    }
    return {0, 0};
}

// One elimination step at index i: alpha[i] from its right-hand side.
inline float eliminated(const Spline *s, float rhs, float previous, uint32_t i) {
    return rhs - divided_by_diag(s, previous, i - 1);
}

// Right-hand side of the elimination at index i (1 .. count - 2).
inline float rhs_at(const Spline *s, uint32_t i) { return (s->dy[i] - s->dy[i - 1]) * 3.0f; }

// Samples, differences and right-hand sides (in alpha) in plain loops.
void prepare_rows(Spline *s, const int16_t *samples) {
    const uint32_t intervals = s->count - 1;
    float *y = s->y, *dy = s->dy, *alpha = s->alpha;
    for (uint32_t i = 0; i <= intervals; ++i) y[i] = samples[i];
    for (uint32_t i = 0; i < intervals; ++i) dy[i] = y[i + 1] - y[i];
    for (uint32_t i = 1; i < intervals; ++i) alpha[i] = (dy[i] - dy[i - 1]) * 3.0f;
}

// Forward elimination in lanes over the right-hand sides in alpha. Lane k
// runs indices 1 + k * segment + t for t = 0 .. kWarmUp + segment - 1; lane 0
// stores all of them (reciprocal[0] = 0 makes its first step alpha[1] = rhs),
// the others from t = kWarmUp on. guess[k] is lane k's value at its last
// warm-up step. A lane reads the right-hand sides of its warm-up before the
// lane below overwrites them (segment >= kWarmUp).
template <uint32_t kLanes>
void forward_in_lanes(Spline *s, uint32_t segment, float *guess) {
    float *alpha = s->alpha + 1;
    const double *reciprocal = s->reciprocal;
    const double steady = s->reciprocal[s->count - 3];
    float v[kLanes] = {};
    for (uint32_t t = 0; t < kWarmUp + segment; ++t) {
#pragma GCC unroll 8
        for (uint32_t k = 0; k < kLanes; ++k) {
            const float rhs = alpha[k * segment + t];
            const double r = k == 0 ? reciprocal[t] : steady;
            v[k] = rhs - static_cast<float>(static_cast<double>(v[k]) * r);
        }
        if (t + 1 == kWarmUp) std::copy(v, v + kLanes, guess);
        alpha[t] = v[0];
        if (t >= kWarmUp) {
#pragma GCC unroll 8
            for (uint32_t k = 1; k < kLanes; ++k) alpha[k * segment + t] = v[k];
        }
    }
    // The last lane goes on, one chain, to the last index.
    float previous = v[kLanes - 1];
    for (uint32_t i = kLanes * segment + kWarmUp + 1; i < s->count - 1; ++i) {
        previous = eliminated(s, s->alpha[i], previous, i);
        s->alpha[i] = previous;
    }
}

// Lanes whose start disagrees are repaired side by side, each by a cursor
// that recomputes its lane's chain from the true value before its segment
// and stops where its value agrees with the stored one, so that the repairs'
// serial steps overlap. All cursors advance one index per round: cursor k
// trails cursor k + 1 by one segment, so what it reads its neighbour has
// already written, and a cursor that runs on into the next lane's segment
// overwrites that lane's repair with the true chain and stops, as the one
// chain would, where the two agree. Cursor values stay in registers (the
// lane loops unrolled), off the stores.
template <uint32_t kLanes>
struct Cursors {
    bool live[kLanes];
    float value[kLanes];  // each cursor's last value
};

template <uint32_t kLanes>
inline bool any_live(const Cursors<kLanes> &cursors) {
    bool any = false;
#pragma GCC unroll 8
    for (uint32_t k = 1; k < kLanes; ++k) any = any || cursors.live[k];
    return any;
}

// Checks each lane's start against its neighbour and recomputes, from the
// true value, the values that disagree.
template <uint32_t kLanes>
void repair_forward(Spline *s, uint32_t segment, const float *guess) {
    float *alpha = s->alpha;
    const uint32_t end = s->count - 1;
    Cursors<kLanes> cursors{};
#pragma GCC unroll 8
    for (uint32_t k = 1; k < kLanes; ++k) {
        const uint32_t first = 1 + k * segment + kWarmUp;
        cursors.value[k] = alpha[first - 1];
        cursors.live[k] = bits_of(alpha[first - 1]) != bits_of(guess[k]);
    }
    for (uint32_t round = 0; any_live(cursors); ++round) {
#pragma GCC unroll 8
        for (uint32_t k = 1; k < kLanes; ++k) {
            if (!cursors.live[k]) continue;
            const uint32_t i = 1 + k * segment + kWarmUp + round;
            const float value = i < end ? eliminated(s, rhs_at(s, i), cursors.value[k], i) : 0.0f;
            if (i >= end || bits_of(value) == bits_of(alpha[i])) {
                cursors.live[k] = false;
                continue;
            }
            alpha[i] = value;
            cursors.value[k] = value;
        }
    }
}

// Back substitution in lanes, mirrored: lane k runs indices L - 1 - k *
// segment - t downwards from c[L] = 0 (lane 0) or a guess of 0 (the others);
// the last lane takes the reciprocals of the low knots from the table.
template <uint32_t kLanes>
void back_in_lanes(Spline *s, uint32_t segment, float *guess) {
    const uint32_t top = s->count - 2;  // L - 1
    const float *alpha = s->alpha;
    const double *reciprocal = s->reciprocal;
    const double steady = s->reciprocal[top];
    float *c = s->c;
    c[0] = 0.0f;
    c[top + 1] = 0.0f;
    float v[kLanes] = {};
    for (uint32_t t = 0; t < kWarmUp + segment; ++t) {
#pragma GCC unroll 8
        for (uint32_t k = 0; k < kLanes; ++k) {
            const uint32_t j = top - k * segment - t;
            const double r = k == kLanes - 1 ? reciprocal[j] : steady;
            v[k] = static_cast<float>(static_cast<double>(alpha[j] - v[k]) * r);
        }
        if (t + 1 == kWarmUp) std::copy(v, v + kLanes, guess);
        c[top - t] = v[0];
        if (t >= kWarmUp) {
#pragma GCC unroll 8
            for (uint32_t k = 1; k < kLanes; ++k) c[top - k * segment - t] = v[k];
        }
    }
    float next = v[kLanes - 1];
    for (uint32_t j = top - kLanes * segment - kWarmUp; j >= 1; --j) {
        next = divided_by_diag(s, alpha[j] - next, j);
        c[j] = next;
    }
}

template <uint32_t kLanes>
void repair_back(Spline *s, uint32_t segment, const float *guess) {
    const uint32_t top = s->count - 2;
    float *c = s->c;
    Cursors<kLanes> cursors{};
#pragma GCC unroll 8
    for (uint32_t k = 1; k < kLanes; ++k) {
        const uint32_t first = top - k * segment - kWarmUp;
        cursors.value[k] = c[first + 1];
        cursors.live[k] = bits_of(c[first + 1]) != bits_of(guess[k]);
    }
    for (uint32_t round = 0; any_live(cursors); ++round) {
#pragma GCC unroll 8
        for (uint32_t k = 1; k < kLanes; ++k) {
            if (!cursors.live[k]) continue;
            const uint32_t first = top - k * segment - kWarmUp;
            const bool inside = round < first;  // index first - round >= 1
            const uint32_t j = first - round;
            const float value = inside ? divided_by_diag(s, s->alpha[j] - cursors.value[k], j) : 0.0f;
            if (!inside || bits_of(value) == bits_of(c[j])) {
                cursors.live[k] = false;
                continue;
            }
            c[j] = value;
            cursors.value[k] = value;
        }
    }
}

// Coefficients of every interval from the finished c.
void set_intervals(Spline *s) { dravik::interval_coefficients(s, s->count - 1); }

template <uint32_t kLanes>
void solve_in_lanes(Spline *s, const int16_t *samples, uint32_t segment) {
    float guess[kLanes] = {};
    prepare_rows(s, samples);
    forward_in_lanes<kLanes>(s, segment, guess);
    repair_forward<kLanes>(s, segment, guess);
    back_in_lanes<kLanes>(s, segment, guess);
    repair_back<kLanes>(s, segment, guess);
    set_intervals(s);
}

// The whole solve in lanes (split.lanes is 8, 6 or 4).
void solve_in_lanes(Spline *s, const int16_t *samples, LaneSplit split) {
    if (split.lanes == kMostLanes) return solve_in_lanes<kMostLanes>(s, samples, split.segment);
    if (split.lanes == 6) return solve_in_lanes<6>(s, samples, split.segment);
    solve_in_lanes<4>(s, samples, split.segment);
}

// Loads the samples and computes the coefficients (count >= 2).
void solve(Spline *s, const int16_t *samples) {
    if (s->count <= kMaxUnitSpacedKnots) {
        if (const LaneSplit split = lane_split(s); split.lanes) return solve_in_lanes(s, samples, split);
        forward_unit_spacing(s, samples);
        back_substitute_unit_spacing(s, [](uint32_t) {});
    } else {
        load_samples(s, samples);
        solve(s, TableSpacing{s->h});
    }
}

// Interval holding `position`, limited to 0 .. last. Negative and NaN
// positions take the first interval; huge ones the last.
inline uint32_t interval_of(float position, uint32_t last) {
    if (!(position >= 1.0f)) return 0;
    if (position >= 4294967296.0f) return last;
    const uint32_t k = static_cast<uint32_t>(position);
    return k < last ? k : last;
}

// The cubic of interval k at `position`.
inline float cubic_at(const Spline *s, uint32_t k, float position) {
    const float t = position - s->x[k];
    return ((s->d[k] * t + s->c[k]) * t + s->b[k]) * t + s->y[k];
}

float spline_value(const Spline *s, float position) {
    if (s->count == 0) return 0.0f;
    if (s->count == 1) return s->y[0];
    return cubic_at(s, interval_of(position, s->count - 2), position);
}

#if defined(__SSE2__)
// Four cubics at positions index * step. Knot k sits at the float k (exact
// up to 2^24), so t is the same difference as position - x[k].
inline __m128i sample_four(const float *packed, __m128i index, float step, __m128i last) {
    const __m128 position = _mm_mul_ps(_mm_cvtepi32_ps(index), _mm_set1_ps(step));
    const __m128i whole = _mm_cvttps_epi32(position);
    const __m128i past = _mm_cmpgt_epi32(whole, last);
    const __m128i k = _mm_or_si128(_mm_and_si128(past, last), _mm_andnot_si128(past, whole));
    alignas(16) int32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lane), k);
    return dravik::evaluate_four_sse2(packed, lane, _mm_sub_ps(position, _mm_cvtepi32_ps(k)));
}

// dst[0 .. 7] = the samples at positions first .. first + 7.
inline void sample_eight(const float *packed, int32_t first, float step, __m128i last, int16_t *dst) {
    const __m128i index = _mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i low = sample_four(packed, index, step, last);
    const __m128i high = sample_four(packed, _mm_add_epi32(index, _mm_set1_epi32(4)), step, last);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_packs_epi32(low, high));
}

// dst[0 .. 7] = the samples of planned positions first .. first + 7.
inline void sample_eight_planned(const float *packed, const dravik::SamplePlan &plan, int32_t first,
                                 int16_t *dst) {
    const int32_t *interval = plan.interval + first;
    const float *offset = plan.offset + first;
    const __m128i low = dravik::evaluate_four_sse2(packed, interval, _mm_loadu_ps(offset));
    const __m128i high = dravik::evaluate_four_sse2(packed, interval + 4, _mm_loadu_ps(offset + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_packs_epi32(low, high));
}
#endif

// dst[j] = the spline's sample at j * step for j = from .. to - 1. Positions
// here are below 2^31 (step < 1), so their integer parts convert directly.
void sample_spline_range(const Spline *s, float step, int32_t from, int32_t to, int16_t *dst) {
    if (s->count < 2) {
        const int16_t value = s->count ? static_cast<int16_t>(s->y[0]) : 0;
        for (int32_t j = from; j < to; ++j) dst[j] = value;
        return;
    }
    const uint32_t last = s->count - 2;
    int32_t j = from;
#if defined(__SSE2__)
    if (s->count <= kMaxUnitSpacedKnots) {
        const __m128i lastv = _mm_set1_epi32(static_cast<int32_t>(last));
        for (; j + 8 <= to; j += 8) sample_eight(s->packed, j, step, lastv, dst + j);
    }
#endif
    for (; j < to; ++j) {
        const float position = static_cast<float>(j) * step;
        const uint32_t whole = static_cast<uint32_t>(position);
        dst[j] = dravik::saturate_to_pcm16(cubic_at(s, whole < last ? whole : last, position));
    }
}

void sample_spline(const Spline *s, float step, int32_t count, int16_t *dst) {
    sample_spline_range(s, step, 0, count, dst);
}

// out[i] = mean of src[i*m .. i*m + m - 1], truncated toward zero. Sums of up
// to 65536 samples fit in 32 bits; wider groups are summed in 64.
template <class Sum>
void average_groups(const int16_t *src, int32_t m, int32_t count, int16_t *out) {
    for (int32_t i = 0; i < count; ++i) {
        const int16_t *group = src + static_cast<int64_t>(i) * m;
        Sum sum = 0;
        for (int32_t k = 0; k < m; ++k) sum += group[k];
        Sum mean = sum / m;
        if (mean > 32767) mean = 32767;
        if (mean < -32768) mean = -32768;
        out[i] = static_cast<int16_t>(mean);
    }
}

// The common group sizes with the size known at compile time: the division
// becomes a multiplication (the same truncating quotient) and the sum unrolls.
template <int32_t kSize>
void average_fixed_groups(const int16_t *src, int32_t count, int16_t *out) {
    for (int32_t i = 0; i < count; ++i) {
        const int16_t *group = src + static_cast<int64_t>(i) * kSize;
        int32_t sum = 0;
        for (int32_t k = 0; k < kSize; ++k) sum += group[k];
        out[i] = static_cast<int16_t>(sum / kSize);  // a mean of samples is a sample
    }
}

#if defined(__SSE2__)
// Four group sums of int16 samples, as int32 lanes: exact, since integer
// addition does not depend on order.
template <int32_t kSize>
inline __m128i four_group_sums(const int16_t *src);

template <>
inline __m128i four_group_sums<2>(const int16_t *src) {
    return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)), _mm_set1_epi16(1));
}

template <>
inline __m128i four_group_sums<4>(const int16_t *src) {
    const __m128i ones = _mm_set1_epi16(1);
    const __m128 low =
        _mm_castsi128_ps(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src)), ones));
    const __m128 high =
        _mm_castsi128_ps(_mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8)), ones));
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1))));
}

template <>
inline __m128i four_group_sums<8>(const int16_t *src) {
    const __m128i ones = _mm_set1_epi16(1);
    __m128i pair[4];
    for (int k = 0; k < 4; ++k)
        pair[k] = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 8 * k)), ones);
    const __m128i t01 =
        _mm_add_epi32(_mm_unpacklo_epi32(pair[0], pair[1]), _mm_unpackhi_epi32(pair[0], pair[1]));
    const __m128i t23 =
        _mm_add_epi32(_mm_unpacklo_epi32(pair[2], pair[3]), _mm_unpackhi_epi32(pair[2], pair[3]));
    return _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
}

inline __m128i widen_low(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i widen_high(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }

inline __m128 lanes(__m128i v) { return _mm_castsi128_ps(v); }

// Groups of three: the twelve samples widened to w0 = x0..x3, w1 = x4..x7,
// w2 = x8..x11, then dealt into x[3g], x[3g+1] and x[3g+2] and added.
template <>
inline __m128i four_group_sums<3>(const int16_t *src) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i w0 = widen_low(first), w1 = widen_high(first);
    const __m128i w2 = widen_low(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + 8)));
    const __m128 x6x9 = _mm_shuffle_ps(lanes(w1), lanes(w2), _MM_SHUFFLE(1, 1, 2, 2));
    const __m128 x0 = _mm_shuffle_ps(lanes(w0), x6x9, _MM_SHUFFLE(2, 0, 3, 0));  // x0 x3 x6 x9
    const __m128 x1x4 = _mm_shuffle_ps(lanes(w0), lanes(w1), _MM_SHUFFLE(0, 0, 1, 1));
    const __m128 x7x10 = _mm_shuffle_ps(lanes(w1), lanes(w2), _MM_SHUFFLE(2, 2, 3, 3));
    const __m128 x1 = _mm_shuffle_ps(x1x4, x7x10, _MM_SHUFFLE(2, 0, 2, 0));  // x1 x4 x7 x10
    const __m128 x2x5 = _mm_shuffle_ps(lanes(w0), lanes(w1), _MM_SHUFFLE(1, 1, 2, 2));
    const __m128 x2 = _mm_shuffle_ps(x2x5, lanes(w2), _MM_SHUFFLE(3, 0, 2, 0));  // x2 x5 x8 x11
    return _mm_add_epi32(_mm_add_epi32(_mm_castps_si128(x0), _mm_castps_si128(x1)), _mm_castps_si128(x2));
}

// Sums divided by kSize, truncating toward zero as C's division does. For
// powers of two: a bias of kSize - 1 for negative sums, then a shift. For 3:
// the float quotient of an int32 below 2^24 in magnitude lies within 2^-7 of
// the exact one, which is 0, 1/3 or 2/3 past an integer, so it truncates to
// the same integer.
template <int32_t kSize>
inline __m128i divide_sums(__m128i sum) {
    if (kSize == 3) return _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(3.0f)));
    constexpr int kShift = kSize == 2 ? 1 : kSize == 4 ? 2 : 3;
    const __m128i bias = _mm_srli_epi32(_mm_srai_epi32(sum, 31), 32 - kShift);
    return _mm_srai_epi32(_mm_add_epi32(sum, bias), kShift);
}

// average_fixed_groups four groups at a time, the rest one at a time.
template <int32_t kSize>
void average_fixed_groups_sse2(const int16_t *src, int32_t count, int16_t *out) {
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i means = divide_sums<kSize>(four_group_sums<kSize>(src + i * kSize));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(means, means));
    }
    average_fixed_groups<kSize>(src + static_cast<int64_t>(i) * kSize, count - i, out + i);
}
#define DRAVIK_AVERAGE_FIXED(size) average_fixed_groups_sse2<size>
#else
#define DRAVIK_AVERAGE_FIXED(size) average_fixed_groups<size>
#endif

void average_groups(const int16_t *src, int32_t m, int32_t count, int16_t *out) {
    switch (m) {
        case 2: return DRAVIK_AVERAGE_FIXED(2)(src, count, out);
        case 3: return DRAVIK_AVERAGE_FIXED(3)(src, count, out);
        case 4: return DRAVIK_AVERAGE_FIXED(4)(src, count, out);
        case 8: return DRAVIK_AVERAGE_FIXED(8)(src, count, out);
        case 5: return average_fixed_groups<5>(src, count, out);
        case 6: return average_fixed_groups<6>(src, count, out);
        case 7: return average_fixed_groups<7>(src, count, out);
        default: break;
    }
    if (m <= 65536) {
        average_groups<int32_t>(src, m, count, out);
    } else {
        average_groups<int64_t>(src, m, count, out);
    }
}

#if defined(__SSE2__)
// Intervals between the last completed one and those the sampler may use, so
// that the values it loads were stored a while before (see kCoefficientLag).
constexpr uint32_t kSampleLag = 4;

// Samples the spline while its back substitution is still running: groups of
// eight positions are taken from the top down as soon as the substitution
// has completed every interval they fall in, and in the averaging mode each
// group of m samples is averaged as soon as it is complete, so evaluation and
// averaging run in the shadow of the serial chain. The rest is done by
// finish().
class LaggedSampler {
   public:
    // Samples the plan's positions into dst; with groupSize > 0 (the
    // averaging mode) their means in groups of groupSize go to out.
    LaggedSampler(const Spline *s, const dravik::SamplePlan &plan, float step, int16_t *dst,
                  int32_t groupSize, int16_t *out)
        : s_(s),
          plan_(plan),
          step_(step),
          pending_(plan.positions),
          dst_(dst),
          groupSize_(groupSize),
          groupsPending_(groupSize > 0 ? plan.positions / groupSize : 0),
          out_(out) {
        update_threshold();
    }

    // Intervals from `first` on are complete.
    void intervals_done_from(uint32_t first) {
        while (static_cast<int64_t>(first) <= threshold_) {
            pending_ -= 8;
            sample_eight_planned(s_->packed, plan_, pending_, dst_ + pending_);
            update_threshold();
        }
    }

    void finish() {
        if (pending_ >= 8) {
            const int32_t rest = pending_ % 8;
            dravik::planned_samples(s_->packed, plan_.interval + rest, plan_.offset + rest, pending_ - rest,
                                    dst_ + rest);
            pending_ = rest;
        }
        if (pending_ > 0 && plan_.positions >= 8) {
            // The first eight positions again: those already sampled get the same values.
            sample_eight_planned(s_->packed, plan_, 0, dst_);
            pending_ = 0;
        }
        sample_spline_range(s_, step_, 0, pending_, dst_);
        pending_ = 0;
        average_complete_groups();
    }

   private:
    // Interval of the first position of the next group of eight; -1 when
    // fewer than eight positions remain.
    void update_threshold() { threshold_ = pending_ >= 8 ? int64_t{plan_.interval[pending_ - 8]} : -1; }

    // Averages the groups that lie wholly in the sampled positions.
    void average_complete_groups() {
        if (groupSize_ == 0) return;
        const int32_t first = pending_ == 0 ? 0 : (pending_ + groupSize_ - 1) / groupSize_;
        if (first >= groupsPending_) return;
        average_groups(dst_ + static_cast<int64_t>(first) * groupSize_, groupSize_, groupsPending_ - first,
                       out_ + first);
        groupsPending_ = first;
    }

    const Spline *s_;
    const dravik::SamplePlan &plan_;
    float step_;
    int32_t pending_;  // positions 0 .. pending_ - 1 remain
    int16_t *dst_;
    int64_t threshold_;
    int32_t groupSize_;      // 0 in direct mode
    int32_t groupsPending_;  // groups 0 .. groupsPending_ - 1 remain to be averaged
    int16_t *out_;
};
#endif

// Plans the rates: direct mode when outRate is at least 1.2 times inRate,
// otherwise the first multiple (from 2) of outRate that reaches that limit.
// Fails when a candidate leaves 32-bit range.
bool plan_rates(ResamplerRecord *r) {
    const float inF = static_cast<float>(r->inRate);
    const float outF = static_cast<float>(r->outRate);
    const float limit = inF * 1.2f;
    if (!(outF < limit)) {
        r->intermediateRate = 0;
        r->step = inF / outF;
        return true;
    }
    // Below 2^31 a conversion to float moves a value by at most 64, so every
    // multiple up to limit - 65 converts below the limit and can be skipped.
    int64_t m = 2;
    const double skip = floor((static_cast<double>(limit) - 65.0) / r->outRate);
    if (skip > static_cast<double>(m)) m = static_cast<int64_t>(skip);
    for (;; ++m) {
        const int64_t candidate = m * r->outRate;
        if (candidate > INT32_MAX) return false;
        if (static_cast<float>(candidate) >= limit) {
            r->intermediateRate = static_cast<int32_t>(candidate);
            r->step = inF / static_cast<float>(candidate);
            return true;
        }
    }
}

// Truncates a non-negative count toward zero; fails beyond 32-bit range.
bool to_count(float value, int32_t *count) {
    if (!(value < 2147483648.0f)) return false;
    *count = value > 0.0f ? static_cast<int32_t>(value) : 0;
    return true;
}

// Number of samples the call writes; false when it cannot be represented.
bool output_count(const ResamplerRecord *r, int32_t inputCount, int32_t requested, int32_t *count) {
    if (r->intermediateRate == 0) {
        if (requested > 0) {
            *count = requested;
            return true;
        }
        return to_count(static_cast<float>(inputCount) * (1.0f / r->step), count);
    }
    if (requested != 0) {
        *count = requested;
        return true;
    }
    const float ratio = static_cast<float>(r->outRate) / static_cast<float>(r->inRate);
    return to_count(static_cast<float>(inputCount) * ratio, count);
}

// Makes sure the spline has `knots` knots and the intermediate buffer holds
// `needed` samples; on failure nothing is changed.
bool reserve(ResamplerRecord *r, uint32_t knots, int64_t needed) {
    Spline *spline = nullptr;
    int16_t *buffer = nullptr;
    if (!r->spline || r->spline->count != knots) {
        spline = _splineCreate(knots);
        if (!spline) return false;
    }
    if (needed > r->intermediateCapacity) {
        if (needed > INT32_MAX ||
            !(buffer = static_cast<int16_t *>(malloc(sizeof(int16_t) * static_cast<size_t>(needed))))) {
            _splineDelete(spline);
            return false;
        }
    }
    if (spline) {
        _splineDelete(r->spline);
        r->spline = spline;
    }
    if (buffer) {
        free(r->intermediate);
        r->intermediate = buffer;
        r->intermediateCapacity = static_cast<int32_t>(needed);
    }
    return true;
}

// Makes `plan` hold the interval and offset of positions j * step for j = 0
// .. positions - 1 on a spline of `knots` knots (2 .. kMaxUnitSpacedKnots),
// the same values the evaluation would compute; the arrays only grow.
// Returns false, changing nothing, when memory is exhausted.
bool plan_positions(dravik::SamplePlan *plan, float step, int32_t positions, uint32_t knots) {
    if (plan->positions == positions && plan->knots == knots) return true;
    if (positions > plan->capacity) {
        void *block = malloc((sizeof(int32_t) + sizeof(float)) * static_cast<size_t>(positions));
        if (!block) return false;
        free(plan->interval);
        plan->interval = static_cast<int32_t *>(block);
        plan->capacity = positions;
    }
    plan->offset = reinterpret_cast<float *>(plan->interval + plan->capacity);
    const int32_t last = static_cast<int32_t>(knots - 2);
    for (int32_t j = 0; j < positions; ++j) {
        const float position = static_cast<float>(j) * step;
        const int32_t whole = static_cast<int32_t>(position);
        const int32_t k = whole > last ? last : whole;
        plan->interval[j] = k;
        plan->offset[j] = position - static_cast<float>(k);
    }
    plan->positions = positions;
    plan->knots = knots;
    return true;
}

}  // namespace

extern "C" {

int64_t resampler_create(int32_t inRate, int32_t inReserved, int32_t outRate, int32_t outReserved) {
    if (inRate <= 0 || outRate <= 0) return 0;
    ResamplerRecord plan{inRate, inReserved, outRate, outReserved, 0.0f, 0, nullptr, 0, nullptr, {}};
    if (!plan_rates(&plan)) return 0;
    return dravik::to_handle(new (std::nothrow) ResamplerRecord(plan));
}

void resampler_process(int64_t resampler, const int16_t *input, int32_t inputCount, int16_t *output,
                       int32_t *outputCount) {
    if (!outputCount) return;
    ResamplerRecord *r = dravik::from_handle<ResamplerRecord>(resampler);
    int32_t count = 0;
    if (!r || inputCount < 0 || !output_count(r, inputCount, *outputCount, &count)) {
        *outputCount = 0;
        return;
    }
    if (count <= 0) {  // nothing to write; the averaging mode keeps a negative request
        if (r->intermediateRate == 0) *outputCount = 0;
        return;
    }
    const int32_t m = r->intermediateRate ? r->intermediateRate / r->outRate : 1;
    const int64_t needed = r->intermediateRate ? static_cast<int64_t>(m) * count : 0;
    if (!reserve(r, static_cast<uint32_t>(inputCount), needed)) {
        *outputCount = 0;
        return;
    }
    const bool direct = r->intermediateRate == 0;
    int16_t *samples = direct ? output : r->intermediate;
    const int32_t positions = direct ? count : static_cast<int32_t>(needed);
    Spline *spline = r->spline;
#if defined(__SSE2__)
    if (spline->count >= 2 && spline->count <= kMaxUnitSpacedKnots &&
        plan_positions(&r->plan, r->step, positions, spline->count)) {
        if (const LaneSplit split = lane_split(spline); split.lanes) {
            solve_in_lanes(spline, input, split);
            LaggedSampler(spline, r->plan, r->step, samples, direct ? 0 : m, output).finish();
            *outputCount = count;
            return;
        }
        forward_unit_spacing(spline, input);
        LaggedSampler sampler(spline, r->plan, r->step, samples, direct ? 0 : m, output);
        back_substitute_unit_spacing(spline,
                                     [&sampler](uint32_t i) { sampler.intervals_done_from(i + kSampleLag); });
        sampler.finish();
        *outputCount = count;
        return;
    }
#endif
    _splineInit(spline, input);
    sample_spline(spline, r->step, positions, samples);
    if (!direct) average_groups(r->intermediate, m, count, output);
    *outputCount = count;
}

void resampler_delete(int64_t resampler) {
    ResamplerRecord *r = dravik::from_handle<ResamplerRecord>(resampler);
    if (!r) return;
    free(r->intermediate);
    free(r->plan.interval);
    _splineDelete(r->spline);
    delete r;
}

Spline *_splineCreate(uint32_t count) {
    Spline *s = new (std::nothrow) Spline{};
    if (!s) return nullptr;
    s->count = count;
    if (count == 0) return s;
    size_t floats = (kSplineArrays + kPackedPerKnot) * static_cast<size_t>(count);
    floats += floats & 1;  // the reciprocals that follow are 8-byte aligned
    float *block = static_cast<float *>(malloc(sizeof(float) * floats + sizeof(double) * count));
    if (!block) {
        delete s;
        return nullptr;
    }
    float **arrays[kSplineArrays] = {&s->x, &s->y, &s->dy, &s->h, &s->alpha, &s->diag, &s->d, &s->c, &s->b};
    for (int a = 0; a < kSplineArrays; ++a) *arrays[a] = block + static_cast<size_t>(a) * count;
    s->packed = block + static_cast<size_t>(kSplineArrays) * count;
    s->reciprocal = reinterpret_cast<double *>(block + floats);
    for (uint32_t i = 0; i < count; ++i) s->x[i] = static_cast<float>(i);
    prepare_spacing(s);
    return s;
}

void _splineInit(Spline *spline, const int16_t *samples) {
    if (!spline || spline->count == 0) return;
    if (spline->count == 1) {
        spline->y[0] = samples[0];
        return;
    }
    solve(spline, samples);
}

float _splineCalc(Spline *spline, float position) { return spline ? spline_value(spline, position) : 0.0f; }

void _splineDelete(Spline *spline) {
    if (!spline) return;
    free(spline->x);
    delete spline;
}

}  // extern "C"
