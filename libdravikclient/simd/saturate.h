// Saturating PCM16 accumulation: dst[i] = clamp(dst[i] + src[i], -32768, 32767).
// A 16-bit saturating add is exactly the clamp of the 32-bit sum, so the SIMD
// paths (SSE2, and AVX2 chosen at run time) give the same samples as the
// scalar loop.
#ifndef DRAVIKCLIENT_SATURATE_H
#define DRAVIKCLIENT_SATURATE_H

#include <stdint.h>

#include "simd/kernel_table.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dravik {

inline int16_t add_saturating(int16_t a, int16_t b) {
    int32_t sum = int32_t{a} + int32_t{b};
    if (sum > 32767) sum = 32767;
    if (sum < -32768) sum = -32768;
    return static_cast<int16_t>(sum);
}

inline void accumulate_saturating_scalar(int16_t *dst, const int16_t *src, int32_t count) {
    for (int32_t i = 0; i < count; ++i) dst[i] = add_saturating(dst[i], src[i]);
}

#if defined(__SSE2__)
inline void add_eight_sse2(int16_t *dst, const int16_t *src) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_adds_epi16(d, s));
}

inline void accumulate_saturating_sse2(int16_t *dst, const int16_t *src, int32_t count) {
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        add_eight_sse2(dst + i, src + i);
        add_eight_sse2(dst + i + 8, src + i + 8);
    }
    for (; i + 8 <= count; i += 8) add_eight_sse2(dst + i, src + i);
    accumulate_saturating_scalar(dst + i, src + i, count - i);
}
#endif

#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
DRAVIK_TARGET_AVX2 inline void add_sixteen_avx2(int16_t *dst, const int16_t *src) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dst));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), _mm256_adds_epi16(d, s));
}

// Sixty-four samples a round, then sixteen, eight and one at a time.
DRAVIK_TARGET_AVX2 inline void accumulate_saturating_avx2(int16_t *dst, const int16_t *src, int32_t count) {
    int32_t i = 0;
    for (; i + 64 <= count; i += 64) {
        add_sixteen_avx2(dst + i, src + i);
        add_sixteen_avx2(dst + i + 16, src + i + 16);
        add_sixteen_avx2(dst + i + 32, src + i + 32);
        add_sixteen_avx2(dst + i + 48, src + i + 48);
    }
    for (; i + 16 <= count; i += 16) add_sixteen_avx2(dst + i, src + i);
    if (i + 8 <= count) {
        add_eight_sse2(dst + i, src + i);
        i += 8;
    }
    accumulate_saturating_scalar(dst + i, src + i, count - i);
}
#endif

using AccumulateFn = void (*)(int16_t *, const int16_t *, int32_t);

constexpr Kernel<AccumulateFn> kAccumulateKernels[] = {
    {SimdLevel::Scalar, accumulate_saturating_scalar},
#if defined(__SSE2__)
    {SimdLevel::Sse2, accumulate_saturating_sse2},
#endif
#if defined(DRAVIK_HAVE_AVX2_KERNELS) && defined(__SSE2__)
    {SimdLevel::Avx2, accumulate_saturating_avx2},
#endif
};

inline void accumulate_saturating(int16_t *dst, const int16_t *src, int32_t count) {
    static const AccumulateFn run = best_kernel(kAccumulateKernels);
    run(dst, src, count);
}

}  // namespace dravik

#endif
