// Inner loops of the sample utilities: a scalar reference of each and SIMD
// versions (SSE2, and AVX2 or AVX-512 chosen at run time) that give bit-identical
// results, one kernel table per loop. Only operations whose result does not depend on evaluation order
// are vectorised: element-wise products, conversions and maxima. Sums stay
// scalar and sequential in dsp.cpp.
#ifndef DRAVIKCLIENT_DSP_KERNELS_H
#define DRAVIKCLIENT_DSP_KERNELS_H

#include <stdint.h>
#include <string.h>

#include "simd/kernel_table.h"
#include "simd/truncate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dravik {

// ---- Scalar references ------------------------------------------------------

// Largest |samples[i]| in 32-bit arithmetic (so -32768 gives 32768); 0 for none.
inline int32_t peak_magnitude_scalar(const int16_t *samples, int32_t count) {
    int32_t peak = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t magnitude = samples[i] < 0 ? -int32_t{samples[i]} : int32_t{samples[i]};
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

// Largest |samples[i]| starting from `peak`; a NaN never replaces the peak.
inline float peak_abs_from(const float *samples, int32_t count, float peak) {
    for (int32_t i = 0; i < count; ++i) {
        float magnitude = samples[i] < 0.0f ? -samples[i] : samples[i];
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

inline float peak_abs_scalar(const float *samples, int32_t count) {
    return peak_abs_from(samples, count, 0.0f);
}

// samples[i] = truncation of clamp((float)samples[i] x factor, -32768, 32767);
// a NaN product gives 0.
inline void scale_pcm16_scalar(int16_t *samples, float factor, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        samples[i] = saturate_to_pcm16(static_cast<float>(samples[i]) * factor);
}

// samples[i] = samples[i] x scale.
inline void scale_floats_scalar(float *samples, float scale, int32_t count) {
    for (int32_t i = 0; i < count; ++i) samples[i] = samples[i] * scale;
}

// ---- SSE2 -------------------------------------------------------------------
//
// Scaling: truncating a product to 32 bits and then saturating it to 16 bits
// (the signed pack) gives the same sample as clamping first and truncating
// after, as long as the truncation is exact. With |factor| < 65536 every
// product of a sample lies strictly inside +-2^31 and cannot be NaN, so the
// fast loop needs no clamp at all. Other factors take the general loop: the
// upper clamp keeps large products away from the conversion's INT32_MIN
// result, a NaN lane is zeroed, and products below -32768 convert exactly or
// to INT32_MIN, both of which the pack saturates to -32768.

inline bool scale_needs_no_clamp(float factor) { return factor > -65536.0f && factor < 65536.0f; }

#if defined(__SSE2__)

// The peak of lanes of running maxima `hi` and minima `lo` and of the
// `count` samples left over.
inline int32_t peak_of_extremes(__m128i hi, __m128i lo, const int16_t *rest, int32_t count) {
    alignas(16) int16_t highs[8], lows[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(highs), hi);
    _mm_store_si128(reinterpret_cast<__m128i *>(lows), lo);
    int32_t peak = peak_magnitude_scalar(rest, count);
    for (int k = 0; k < 8; ++k) {
        if (highs[k] > peak) peak = highs[k];
        if (-int32_t{lows[k]} > peak) peak = -int32_t{lows[k]};
    }
    return peak;
}

inline int32_t peak_magnitude_sse2(const int16_t *samples, int32_t count) {
    int32_t i = 0;
    __m128i hi = _mm_setzero_si128(), lo = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(samples + i));
        hi = _mm_max_epi16(hi, s);
        lo = _mm_min_epi16(lo, s);
    }
    return peak_of_extremes(hi, lo, samples + i, count - i);
}

// Lanes hold running maxima of magnitudes: never NaN (a NaN magnitude loses
// the max), never -0, so the maximum of all lanes and samples does not depend
// on how they are grouped. Samples i .. count - 1 are still to be seen.
inline float peak_abs_finish_sse2(__m128 peaks[4], const float *samples, int32_t i, int32_t count) {
    const __m128 magnitude_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (; i + 4 <= count; i += 4) {
        __m128 magnitude = _mm_and_ps(_mm_loadu_ps(samples + i), magnitude_mask);
        peaks[0] = _mm_max_ps(magnitude, peaks[0]);
    }
    alignas(16) float lanes[16];
    for (int k = 0; k < 4; ++k) _mm_store_ps(lanes + 4 * k, peaks[k]);
    return peak_abs_from(samples + i, count - i, peak_abs_scalar(lanes, 16));
}

inline float peak_abs_sse2(const float *samples, int32_t count) {
    const __m128 magnitude_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // Four independent maxima hide the latency of the comparison chain.
    __m128 peaks[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        for (int k = 0; k < 4; ++k) {
            __m128 magnitude = _mm_and_ps(_mm_loadu_ps(samples + i + 4 * k), magnitude_mask);
            peaks[k] = _mm_max_ps(magnitude, peaks[k]);  // magnitude > peak ? magnitude : peak
        }
    }
    return peak_abs_finish_sse2(peaks, samples, i, count);
}

inline void scale_floats_sse2(float *samples, float scale, int32_t count) {
    const __m128 s = _mm_set1_ps(scale);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) _mm_storeu_ps(samples + i, _mm_mul_ps(_mm_loadu_ps(samples + i), s));
    scale_floats_scalar(samples + i, scale, count - i);
}

template <bool kClamp>
inline __m128i scale_and_truncate_sse2(__m128i whole, __m128 factor) {
    __m128 y = _mm_mul_ps(_mm_cvtepi32_ps(whole), factor);
    if (kClamp) {
        y = _mm_min_ps(_mm_set1_ps(32767.0f), y);  // keeps NaN
        y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
    }
    return _mm_cvttps_epi32(y);
}

template <bool kClamp>
inline int32_t scale_pcm16_sse2_body(int16_t *samples, float factor, int32_t count) {
    const __m128 f = _mm_set1_ps(factor);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(samples + i));
        __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
        __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
        __m128i out =
            _mm_packs_epi32(scale_and_truncate_sse2<kClamp>(lo, f), scale_and_truncate_sse2<kClamp>(hi, f));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(samples + i), out);
    }
    return i;
}

inline void scale_pcm16_sse2(int16_t *samples, float factor, int32_t count) {
    int32_t done = scale_needs_no_clamp(factor) ? scale_pcm16_sse2_body<false>(samples, factor, count)
                                                : scale_pcm16_sse2_body<true>(samples, factor, count);
    scale_pcm16_scalar(samples + done, factor, count - done);
}

#endif

// ---- AVX2 (no FMA; the tails use the SSE2 helpers) -------------------------------

#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)

DRAVIK_TARGET_AVX2 inline int32_t peak_magnitude_avx2(const int16_t *samples, int32_t count) {
    int32_t i = 0;
    __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256();
    // Two pairs of running extremes, 32 samples a round: the loop does not
    // wait on the one-cycle chains however its code happens to be aligned.
    __m256i hi2 = hi, lo2 = lo;
    for (; i + 32 <= count; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i));
        const __m256i s2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i + 16));
        hi = _mm256_max_epi16(hi, s);
        lo = _mm256_min_epi16(lo, s);
        hi2 = _mm256_max_epi16(hi2, s2);
        lo2 = _mm256_min_epi16(lo2, s2);
    }
    hi = _mm256_max_epi16(hi, hi2);
    lo = _mm256_min_epi16(lo, lo2);
    for (; i + 16 <= count; i += 16) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i));
        hi = _mm256_max_epi16(hi, s);
        lo = _mm256_min_epi16(lo, s);
    }
    const __m128i hi128 = _mm_max_epi16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    const __m128i lo128 = _mm_min_epi16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    return peak_of_extremes(hi128, lo128, samples + i, count - i);
}

DRAVIK_TARGET_AVX2 inline float peak_abs_avx2(const float *samples, int32_t count) {
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // Four independent maxima hide the latency of the comparison chain.
    __m256 peaks[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int32_t i = 0;
    for (; i + 32 <= count; i += 32) {
        for (int k = 0; k < 4; ++k) {
            __m256 magnitude = _mm256_and_ps(_mm256_loadu_ps(samples + i + 8 * k), magnitude_mask);
            peaks[k] = _mm256_max_ps(magnitude, peaks[k]);
        }
    }
    __m128 halves[4];
    for (int k = 0; k < 4; ++k)
        halves[k] = _mm_max_ps(_mm256_castps256_ps128(peaks[k]), _mm256_extractf128_ps(peaks[k], 1));
    return peak_abs_finish_sse2(halves, samples, i, count);
}

DRAVIK_TARGET_AVX2 inline void scale_floats_avx2(float *samples, float scale, int32_t count) {
    const __m256 s = _mm256_set1_ps(scale);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(samples + i, _mm256_mul_ps(_mm256_loadu_ps(samples + i), s));
    scale_floats_scalar(samples + i, scale, count - i);
}

// Sixteen samples to floats without conversion instructions, which share few
// execution ports: with u = s + 32768 (the sign bit flipped), the bits
// 0x4B000000 + u are the float 2^23 + u, and subtracting 2^23 + 32768 leaves
// exactly s. The unpacks work within 128-bit lanes, so `low` holds samples
// 0-3 and 8-11 and `high` samples 4-7 and 12-15; the signed pack of the two
// results restores sample order.
DRAVIK_TARGET_AVX2 inline void pcm16_to_floats_avx2(__m256i samples, __m256 *low, __m256 *high) {
    const __m256i flipped = _mm256_xor_si256(samples, _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
    const __m256i exponent = _mm256_set1_epi16(0x4B00);
    const __m256 offset = _mm256_set1_ps(8421376.0f);  // 2^23 + 32768
    *low = _mm256_sub_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(flipped, exponent)), offset);
    *high = _mm256_sub_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(flipped, exponent)), offset);
}

template <bool kClamp>
DRAVIK_TARGET_AVX2 inline __m256i scale_and_truncate_avx2(__m256 value, __m256 factor) {
    __m256 y = _mm256_mul_ps(value, factor);
    if (kClamp) {
        y = _mm256_min_ps(_mm256_set1_ps(32767.0f), y);
        y = _mm256_and_ps(y, _mm256_cmp_ps(y, y, _CMP_ORD_Q));
    }
    return _mm256_cvttps_epi32(y);
}

template <bool kClamp>
DRAVIK_TARGET_AVX2 inline int32_t scale_pcm16_avx2_body(int16_t *samples, float factor, int32_t count) {
    const __m256 f = _mm256_set1_ps(factor);
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256 low, high;
        pcm16_to_floats_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i)), &low, &high);
        const __m256i packed = _mm256_packs_epi32(scale_and_truncate_avx2<kClamp>(low, f),
                                                  scale_and_truncate_avx2<kClamp>(high, f));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(samples + i), packed);
    }
    return i;
}

DRAVIK_TARGET_AVX2 inline void scale_pcm16_avx2(int16_t *samples, float factor, int32_t count) {
    int32_t done = scale_needs_no_clamp(factor) ? scale_pcm16_avx2_body<false>(samples, factor, count)
                                                : scale_pcm16_avx2_body<true>(samples, factor, count);
    scale_pcm16_scalar(samples + done, factor, count - done);
}

#endif

// ---- AVX-512 (F and BW; scaling only) ---------------------------------------------
//
// The AVX2 loop at twice the width: the unpacks and the signed pack work
// within 128-bit lanes in the same way, and a conversion out of range gives
// INT32_MIN as in the narrower loops. The rest of a buffer goes to the AVX2
// loop.

#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)

// The minimum and the conversion in their zero-masked forms with every lane
// selected: the same instructions, without the unmasked intrinsics'
// undefined source operand, which GCC 12 reports as uninitialised.
constexpr __mmask16 kAllLanes = 0xFFFF;

template <bool kClamp>
DRAVIK_TARGET_AVX512 inline __m512i scale_and_truncate_avx512(__m512 value, __m512 factor) {
    __m512 y = _mm512_mul_ps(value, factor);
    if (kClamp) {
        y = _mm512_maskz_min_ps(kAllLanes, _mm512_set1_ps(32767.0f), y);  // keeps NaN
        y = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(y, y, _CMP_ORD_Q), y);
    }
    return _mm512_maskz_cvttps_epi32(kAllLanes, y);
}

// Thirty-two samples scaled in place (see pcm16_to_floats_avx2).
template <bool kClamp>
DRAVIK_TARGET_AVX512 inline void scale_thirty_two_avx512(int16_t *samples, __m512 factor) {
    const __m512i flipped =
        _mm512_xor_si512(_mm512_loadu_si512(samples), _mm512_set1_epi16(static_cast<int16_t>(0x8000)));
    const __m512i exponent = _mm512_set1_epi16(0x4B00);
    const __m512 offset = _mm512_set1_ps(8421376.0f);  // 2^23 + 32768
    const __m512 low = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_unpacklo_epi16(flipped, exponent)), offset);
    const __m512 high = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_unpackhi_epi16(flipped, exponent)), offset);
    _mm512_storeu_si512(samples, _mm512_packs_epi32(scale_and_truncate_avx512<kClamp>(low, factor),
                                                    scale_and_truncate_avx512<kClamp>(high, factor)));
}

template <bool kClamp>
DRAVIK_TARGET_AVX512 inline int32_t scale_pcm16_avx512_body(int16_t *samples, float factor, int32_t count) {
    const __m512 f = _mm512_set1_ps(factor);
    int32_t i = 0;
    for (; i + 64 <= count; i += 64) {
        scale_thirty_two_avx512<kClamp>(samples + i, f);
        scale_thirty_two_avx512<kClamp>(samples + i + 32, f);
    }
    if (i + 32 <= count) {
        scale_thirty_two_avx512<kClamp>(samples + i, f);
        i += 32;
    }
    return i;
}

DRAVIK_TARGET_AVX512 inline void scale_pcm16_avx512(int16_t *samples, float factor, int32_t count) {
    int32_t done = scale_needs_no_clamp(factor) ? scale_pcm16_avx512_body<false>(samples, factor, count)
                                                : scale_pcm16_avx512_body<true>(samples, factor, count);
    scale_pcm16_avx2(samples + done, factor, count - done);
}

#endif

// ---- Kernel tables and dispatch ------------------------------------------------

using PeakMagnitudeFn = int32_t (*)(const int16_t *, int32_t);
using PeakAbsFn = float (*)(const float *, int32_t);
using ScaleFloatsFn = void (*)(float *, float, int32_t);
using ScalePcm16Fn = void (*)(int16_t *, float, int32_t);

#if defined(__SSE2__)
#define DRAVIK_SSE2_KERNEL(name) {SimdLevel::Sse2, name##_sse2},
#else
#define DRAVIK_SSE2_KERNEL(name)
#endif
#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
#define DRAVIK_AVX2_KERNEL(name) {SimdLevel::Avx2, name##_avx2},
#else
#define DRAVIK_AVX2_KERNEL(name)
#endif
#define DRAVIK_KERNELS(name) \
    { {SimdLevel::Scalar, name##_scalar}, DRAVIK_SSE2_KERNEL(name) DRAVIK_AVX2_KERNEL(name) }

constexpr Kernel<PeakMagnitudeFn> kPeakMagnitudeKernels[] = DRAVIK_KERNELS(peak_magnitude);
constexpr Kernel<PeakAbsFn> kPeakAbsKernels[] = DRAVIK_KERNELS(peak_abs);
constexpr Kernel<ScaleFloatsFn> kScaleFloatsKernels[] = DRAVIK_KERNELS(scale_floats);
constexpr Kernel<ScalePcm16Fn> kScalePcm16Kernels[] = {
    {SimdLevel::Scalar, scale_pcm16_scalar},
    DRAVIK_SSE2_KERNEL(scale_pcm16) DRAVIK_AVX2_KERNEL(scale_pcm16)
#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
        {SimdLevel::Avx512, scale_pcm16_avx512},
#endif
};

#undef DRAVIK_KERNELS
#undef DRAVIK_AVX2_KERNEL
#undef DRAVIK_SSE2_KERNEL

inline int32_t peak_magnitude(const int16_t *samples, int32_t count) {
    static const PeakMagnitudeFn run = best_kernel(kPeakMagnitudeKernels);
    return run(samples, count);
}

inline float peak_abs(const float *samples, int32_t count) {
    static const PeakAbsFn run = best_kernel(kPeakAbsKernels);
    return run(samples, count);
}

inline void scale_floats(float *samples, float scale, int32_t count) {
    static const ScaleFloatsFn run = best_kernel(kScaleFloatsKernels);
    run(samples, scale, count);
}

inline void scale_pcm16(int16_t *samples, float factor, int32_t count) {
    static const ScalePcm16Fn run = best_kernel(kScalePcm16Kernels);
    run(samples, factor, count);
}

}  // namespace dravik

#endif
