// Saturating PCM16 accumulation: dst[i] = clamp(dst[i] + src[i], -32768, 32767).
// A 16-bit saturating add is exactly the clamp of the 32-bit sum, so the SIMD
// path gives the same samples as the scalar loop.
#ifndef DRAVIKCLIENT_SATURATE_H
#define DRAVIKCLIENT_SATURATE_H

#include <stdint.h>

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

inline void accumulate_saturating(int16_t *dst, const int16_t *src, int32_t count) {
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= count; i += 16) {
        __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i + 8));
        __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_adds_epi16(d0, s0));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i + 8), _mm_adds_epi16(d1, s1));
    }
    for (; i + 8 <= count; i += 8) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_adds_epi16(d, s));
    }
#endif
    for (; i < count; ++i) dst[i] = add_saturating(dst[i], src[i]);
}

}  // namespace dravik

#endif
