// Kernel tables of the spline: the interval coefficients from the finished c
// (SSE2 four intervals at a time, AVX2 eight), and the samples of planned
// positions (SSE2 four positions per vector, AVX2 eight). Each has a scalar
// reference; each value comes from the same operations in every entry, so all
// give the same bits. AVX2 is chosen at run time. The coefficients divide by
// 3 and -3 with the divider: off the solve's chains it has the throughput.
#ifndef DRAVIKCLIENT_SPLINE_KERNELS_H
#define DRAVIKCLIENT_SPLINE_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "resampler/resampler_internal.h"
#include "simd/kernel_table.h"
#include "simd/truncate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace dravik {

// For i = 0 .. intervals - 1 (intervals < count): b[i] = dy[i] + (2c[i] +
// c[i+1]) / -3, d[i] = (c[i+1] - c[i]) / 3, and packed[4i .. 4i+3] = d[i],
// c[i], b[i], y[i]. Reads c[0 .. intervals], dy and y; `s` is not changed,
// only the arrays it points to.
using IntervalCoefficientsFn = void (*)(const Spline *s, uint32_t intervals);

inline void interval_coefficients_from(const Spline *s, uint32_t first, uint32_t intervals) {
    for (uint32_t i = first; i < intervals; ++i) {
        const float ci = s->c[i], cnext = s->c[i + 1];
        const float bi = s->dy[i] + ((ci + ci) + cnext) / -3.0f;
        const float di = (cnext - ci) / 3.0f;
        s->b[i] = bi;
        s->d[i] = di;
        float *packed = s->packed + 4 * static_cast<size_t>(i);
        packed[0] = di;
        packed[1] = ci;
        packed[2] = bi;
        packed[3] = s->y[i];
    }
}

inline void interval_coefficients_scalar(const Spline *s, uint32_t intervals) {
    interval_coefficients_from(s, 0, intervals);
}

#if defined(__SSE2__)
// Intervals first .. first + 3 of `a`, a copy of the spline whose pointers
// the stores cannot change.
inline void four_intervals_sse2(const Spline &a, uint32_t first) {
    const __m128 ci = _mm_loadu_ps(a.c + first);
    const __m128 cnext = _mm_loadu_ps(a.c + first + 1);
    __m128 b = _mm_add_ps(_mm_loadu_ps(a.dy + first),
                          _mm_div_ps(_mm_add_ps(_mm_add_ps(ci, ci), cnext), _mm_set1_ps(-3.0f)));
    __m128 d = _mm_div_ps(_mm_sub_ps(cnext, ci), _mm_set1_ps(3.0f));
    _mm_storeu_ps(a.b + first, b);
    _mm_storeu_ps(a.d + first, d);
    __m128 c = ci, y = _mm_loadu_ps(a.y + first);
    _MM_TRANSPOSE4_PS(d, c, b, y);
    float *packed = a.packed + 4 * static_cast<size_t>(first);
    _mm_storeu_ps(packed, d);
    _mm_storeu_ps(packed + 4, c);
    _mm_storeu_ps(packed + 8, b);
    _mm_storeu_ps(packed + 12, y);
}

inline void interval_coefficients_sse2(const Spline *s, uint32_t intervals) {
    const Spline a = *s;
    uint32_t i = 0;
    for (; i + 4 <= intervals; i += 4) four_intervals_sse2(a, i);
    interval_coefficients_from(s, i, intervals);
}
#endif

#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
// Intervals first .. first + 7. The transposition works in each 128-bit half:
// row r holds the entries of intervals first + r and first + 4 + r.
DRAVIK_TARGET_AVX2 inline void eight_intervals_avx2(const Spline &a, uint32_t first) {
    const __m256 ci = _mm256_loadu_ps(a.c + first);
    const __m256 cnext = _mm256_loadu_ps(a.c + first + 1);
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(ci, ci), cnext);
    const __m256 b = _mm256_add_ps(_mm256_loadu_ps(a.dy + first), _mm256_div_ps(sum, _mm256_set1_ps(-3.0f)));
    const __m256 d = _mm256_div_ps(_mm256_sub_ps(cnext, ci), _mm256_set1_ps(3.0f));
    _mm256_storeu_ps(a.b + first, b);
    _mm256_storeu_ps(a.d + first, d);
    const __m256 y = _mm256_loadu_ps(a.y + first);
    const __m256 dcLow = _mm256_unpacklo_ps(d, ci), dcHigh = _mm256_unpackhi_ps(d, ci);
    const __m256 byLow = _mm256_unpacklo_ps(b, y), byHigh = _mm256_unpackhi_ps(b, y);
    const __m256 row0 = _mm256_shuffle_ps(dcLow, byLow, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 row1 = _mm256_shuffle_ps(dcLow, byLow, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 row2 = _mm256_shuffle_ps(dcHigh, byHigh, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 row3 = _mm256_shuffle_ps(dcHigh, byHigh, _MM_SHUFFLE(3, 2, 3, 2));
    float *packed = a.packed + 4 * static_cast<size_t>(first);
    _mm256_storeu_ps(packed, _mm256_permute2f128_ps(row0, row1, 0x20));
    _mm256_storeu_ps(packed + 8, _mm256_permute2f128_ps(row2, row3, 0x20));
    _mm256_storeu_ps(packed + 16, _mm256_permute2f128_ps(row0, row1, 0x31));
    _mm256_storeu_ps(packed + 24, _mm256_permute2f128_ps(row2, row3, 0x31));
}

DRAVIK_TARGET_AVX2 inline void interval_coefficients_avx2(const Spline *s, uint32_t intervals) {
    const Spline a = *s;
    uint32_t i = 0;
    for (; i + 8 <= intervals; i += 8) eight_intervals_avx2(a, i);
    for (; i + 4 <= intervals; i += 4) four_intervals_sse2(a, i);
    interval_coefficients_from(s, i, intervals);
}
#endif

constexpr Kernel<IntervalCoefficientsFn> kIntervalCoefficientKernels[] = {
    {SimdLevel::Scalar, interval_coefficients_scalar},
#if defined(__SSE2__)
    {SimdLevel::Sse2, interval_coefficients_sse2},
#endif
#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
    {SimdLevel::Avx2, interval_coefficients_avx2},
#endif
};

inline void interval_coefficients(const Spline *s, uint32_t intervals) {
    static const IntervalCoefficientsFn run = best_kernel(kIntervalCoefficientKernels);
    run(s, intervals);
}

// dst[j] = the PCM16 sample (saturate_to_pcm16) of the cubic of interval
// interval[j] at offset[j] from its knot, from its entry d, c, b, y in
// packed, for j = 0 .. count - 1.
using PlannedSamplesFn = void (*)(const float *packed, const int32_t *interval, const float *offset,
                                  int32_t count, int16_t *dst);

inline float packed_cubic(const float *packed, int32_t interval, float t) {
    const float *e = packed + 4 * static_cast<size_t>(interval);
    return ((e[0] * t + e[1]) * t + e[2]) * t + e[3];
}

inline void planned_samples_scalar(const float *packed, const int32_t *interval, const float *offset,
                                   int32_t count, int16_t *dst) {
    for (int32_t j = 0; j < count; ++j)
        dst[j] = saturate_to_pcm16(packed_cubic(packed, interval[j], offset[j]));
}

#if defined(__SSE2__)
// The cubics of intervals lane[0 .. 3] at offsets t, as int32 lanes that a
// signed pack turns into saturate_to_pcm16 of each: below -32768 the
// conversion gives at most -32768 (INT32_MIN out of range), which the pack
// saturates to -32768; NaN is zeroed.
inline __m128i evaluate_four_sse2(const float *packed, const int32_t *lane, __m128 t) {
    __m128 d = _mm_loadu_ps(packed + 4 * static_cast<size_t>(lane[0]));
    __m128 c = _mm_loadu_ps(packed + 4 * static_cast<size_t>(lane[1]));
    __m128 b = _mm_loadu_ps(packed + 4 * static_cast<size_t>(lane[2]));
    __m128 y = _mm_loadu_ps(packed + 4 * static_cast<size_t>(lane[3]));
    _MM_TRANSPOSE4_PS(d, c, b, y);
    __m128 value =
        _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(d, t), c), t), b), t), y);
    value = _mm_min_ps(_mm_set1_ps(32767.0f), value);  // keeps NaN
    value = _mm_and_ps(value, _mm_cmpord_ps(value, value));
    return _mm_cvttps_epi32(value);
}

inline void planned_samples_sse2(const float *packed, const int32_t *interval, const float *offset,
                                 int32_t count, int16_t *dst) {
    int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128i low = evaluate_four_sse2(packed, interval + j, _mm_loadu_ps(offset + j));
        const __m128i high = evaluate_four_sse2(packed, interval + j + 4, _mm_loadu_ps(offset + j + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), _mm_packs_epi32(low, high));
    }
    planned_samples_scalar(packed, interval + j, offset + j, count - j, dst + j);
}
#endif

#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
// The entries of intervals lane[r] and lane[r + 4] in the two halves.
DRAVIK_TARGET_AVX2 inline __m256 entry_pair(const float *packed, const int32_t *lane, int r) {
    const __m128 low = _mm_loadu_ps(packed + 4 * static_cast<size_t>(lane[r]));
    const __m128 high = _mm_loadu_ps(packed + 4 * static_cast<size_t>(lane[r + 4]));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// evaluate_four_sse2 for the eight positions lane[0 .. 7], packed to PCM16.
DRAVIK_TARGET_AVX2 inline __m128i evaluate_eight_avx2(const float *packed, const int32_t *lane, __m256 t) {
    const __m256 r0 = entry_pair(packed, lane, 0), r1 = entry_pair(packed, lane, 1);
    const __m256 r2 = entry_pair(packed, lane, 2), r3 = entry_pair(packed, lane, 3);
    const __m256 low01 = _mm256_unpacklo_ps(r0, r1), low23 = _mm256_unpacklo_ps(r2, r3);
    const __m256 high01 = _mm256_unpackhi_ps(r0, r1), high23 = _mm256_unpackhi_ps(r2, r3);
    const __m256 d = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 c = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 b = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 y = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 value = _mm256_add_ps(
        _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(d, t), c), t), b), t), y);
    value = _mm256_min_ps(_mm256_set1_ps(32767.0f), value);  // keeps NaN
    value = _mm256_and_ps(value, _mm256_cmp_ps(value, value, _CMP_ORD_Q));
    const __m256i whole = _mm256_cvttps_epi32(value);
    return _mm_packs_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
}

DRAVIK_TARGET_AVX2 inline void planned_samples_avx2(const float *packed, const int32_t *interval,
                                                    const float *offset, int32_t count, int16_t *dst) {
    int32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m128i samples = evaluate_eight_avx2(packed, interval + j, _mm256_loadu_ps(offset + j));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), samples);
    }
    planned_samples_scalar(packed, interval + j, offset + j, count - j, dst + j);
}
#endif

constexpr Kernel<PlannedSamplesFn> kPlannedSampleKernels[] = {
    {SimdLevel::Scalar, planned_samples_scalar},
#if defined(__SSE2__)
    {SimdLevel::Sse2, planned_samples_sse2},
#endif
#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
    {SimdLevel::Avx2, planned_samples_avx2},
#endif
};

inline void planned_samples(const float *packed, const int32_t *interval, const float *offset, int32_t count,
                            int16_t *dst) {
    static const PlannedSamplesFn run = best_kernel(kPlannedSampleKernels);
    run(packed, interval, offset, count, dst);
}

}  // namespace dravik

#endif
