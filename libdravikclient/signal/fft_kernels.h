// Radix-2 decimation-in-time FFT kernels: a portable path and an AVX2 path
// (one kernel table, chosen at run time) that give the same results bit for
// bit.
//
// The transform's value is defined by one order of operations: the
// bit-reversal permutation, then log2(n) passes; pass s works on blocks of
// 2^s values with a twiddle carried from 1 + 0j by a single-precision
// rotation recurrence, w <- (w.re*c - w.im*r, w.re*r + w.im*c). Butterflies
// within a pass touch disjoint values, so the kernels may visit them in any
// order as long as each one does the same operations on the same twiddle:
// up to kMaxTabledPoints the twiddles of every pass and the pairs of the
// bit reversal come from tables built once per process by the same
// recurrence; larger transforms run each pass's recurrence per call. The
// butterflies run block by block, several at a time in vector registers. The
// vector code is compiled without FMA, because a fused multiply-add rounds
// differently.
//
// Kept in a header so that the tests can run both paths on any machine.
#ifndef DRAVIKCLIENT_FFT_KERNELS_H
#define DRAVIKCLIENT_FFT_KERNELS_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "simd/kernel_table.h"

namespace dravik {
namespace fft_kernels {

// Twiddles per chunk of a pass: 4 KiB of stack.
constexpr int32_t kTwiddleChunk = 512;

inline bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

inline int log2_of(int32_t power_of_two) { return __builtin_ctz(static_cast<uint32_t>(power_of_two)); }

// Rotation of one twiddle step in a pass with half-block `half`: c = cos(pi/half)
// in single precision, r = sign * sin(pi/half) in double, rounded to single.
struct Rotation {
    float c;
    float r;
};

inline Rotation pass_rotation(int32_t half, int32_t sign) {
    const float theta = 3.14159274f / static_cast<float>(half);
    return Rotation{cosf(theta),
                    static_cast<float>(static_cast<double>(sign) * sin(static_cast<double>(theta)))};
}

// Advances a twiddle by one rotation step, both parts from the old value.
inline void rotate(float *wre, float *wim, Rotation rot) {
    const float im = *wre * rot.r + *wim * rot.c;
    const float re = *wre * rot.c - *wim * rot.r;
    *wre = re;
    *wim = im;
}

// Fills tw with `count` twiddles (re, im pairs) from `w` on; `w` advances after
// every twiddle except the pass's last one (index half - 1).
inline void fill_twiddles(float *tw, int32_t first, int32_t count, int32_t half, Rotation rot, float *wre,
                          float *wim) {
    for (int32_t k = 0; k < count; ++k) {
        tw[2 * k] = *wre;
        tw[2 * k + 1] = *wim;
        if (first + k < half - 1) rotate(wre, wim, rot);
    }
}

// Reverses the low `bits` bits (bits <= 16).
inline uint32_t reverse_bits(uint32_t x, int bits) {
    x = ((x & 0x5555u) << 1) | ((x >> 1) & 0x5555u);
    x = ((x & 0x3333u) << 2) | ((x >> 2) & 0x3333u);
    x = ((x & 0x0f0fu) << 4) | ((x >> 4) & 0x0f0fu);
    x = ((x & 0x00ffu) << 8) | ((x >> 8) & 0x00ffu);
    return x >> (16 - bits);
}

// Largest transform whose twiddles and bit-reversal pairs come from the
// process-wide tables.
constexpr int32_t kMaxTabledPoints = 4096;
constexpr int kMaxTabledBits = 12;
// Pairs p < rev(p) of every tabled size 4 .. 4096: of the 2^bits indices,
// 2^ceil(bits / 2) are their own reversal and the rest pair up.
constexpr int32_t swap_pairs_up_to(int bits) {
    return bits < 2
               ? 0
               : swap_pairs_up_to(bits - 1) + ((int32_t{1} << bits) - (int32_t{1} << ((bits + 1) / 2))) / 2;
}
constexpr int32_t kSwapPairs = swap_pairs_up_to(kMaxTabledBits);

// Built once per process (on first use, thread-safe) and read-only after.
// twiddles[s][h + k] (complex, s = 0 for sign -1 and 1 for sign +1) is
// twiddle k of the pass with half-block h, from that pass's recurrence
// exactly as the pass would run it: the values do not depend on n. swaps
// holds, for each n = 2^bits, the index pairs (p, rev p) with p < rev p,
// packed p | rev p << 16, from swapStart[bits] to swapStart[bits + 1].
struct FftTables {
    FftTables() {
        for (int s = 0; s < 2; ++s) {
            const int32_t sign = s ? 1 : -1;
            for (int32_t half = 1; half < kMaxTabledPoints; half *= 2) {
                float wre = 1.0f, wim = 0.0f;
                fill_twiddles(twiddles[s] + 2 * half, 0, half, half, pass_rotation(half, sign), &wre, &wim);
            }
        }
        int32_t count = 0;
        for (int bits = 0; bits <= kMaxTabledBits; ++bits) {
            swapStart[bits] = count;
            for (uint32_t p = 0; bits >= 2 && p < (1u << bits); ++p) {
                const uint32_t q = reverse_bits(p, bits);
                if (p < q) swaps[count++] = p | q << 16;
            }
        }
        swapStart[kMaxTabledBits + 1] = count;
    }

    const float *twiddles_for(int32_t sign) const { return twiddles[sign > 0]; }

    alignas(32) float twiddles[2][2 * kMaxTabledPoints];
    uint32_t swaps[kSwapPairs];
    int32_t swapStart[kMaxTabledBits + 2];
};

// One butterfly: t = w * v; v = u - t; u = u + t.
inline void butterfly(float *u, float *v, float wre, float wim) {
    const float tre = wre * v[0] - wim * v[1];
    const float tim = wre * v[1] + wim * v[0];
    const float ure = u[0], uim = u[1];
    v[0] = ure - tre;
    v[1] = uim - tim;
    u[0] = ure + tre;
    u[1] = uim + tim;
}

inline void swap_values(float *data, uint32_t p, uint32_t q) {
    uint64_t a, b;
    memcpy(&a, data + 2 * p, sizeof a);
    memcpy(&b, data + 2 * q, sizeof b);
    memcpy(data + 2 * p, &b, sizeof b);
    memcpy(data + 2 * q, &a, sizeof a);
}

// Bit-reversal permutation of n = 2^bits values, bits > kMaxTabledBits. An
// index is split into a high part A, an optional middle bit and a low part B
// of `half` bits each; its reversal is (rev B, middle, rev A). Visiting A < A'
// and pairing (A, m, rev A') with (A', m, rev A) swaps every pair p < rev(p)
// exactly once and leaves the self-reversed indices alone, without a
// data-dependent branch.
template <class Reverse>
inline void swap_reversed_pairs(float *data, int bits, Reverse reverse) {
    const int half = bits / 2;
    const int shift = half + (bits & 1);
    const uint32_t side = 1u << half;
    for (uint32_t mid = 0; mid < (1u << shift); mid += 1u << half) {
        for (uint32_t a = 0; a + 1 < side; ++a) {
            const uint32_t high = (a << shift) | mid;
            const uint32_t low = reverse(a) | mid;
            for (uint32_t a2 = a + 1; a2 < side; ++a2)
                swap_values(data, high | reverse(a2), (a2 << shift) | low);
        }
    }
}

// Largest half-index width whose reversal table lives on the stack (8 KiB).
constexpr int kReverseTableBits = 12;

inline void bit_reverse_untabled(float *data, int bits) {
    const int half = bits / 2;
    if (half > kReverseTableBits)
        return swap_reversed_pairs(data, bits, [half](uint32_t x) { return reverse_bits(x, half); });
    uint16_t table[1u << kReverseTableBits];
    for (uint32_t x = 0; x < (1u << half); ++x) table[x] = static_cast<uint16_t>(reverse_bits(x, half));
    swap_reversed_pairs(data, bits, [&table](uint32_t x) { return uint32_t{table[x]}; });
}

// The process-wide tables (built on the first call).
inline const FftTables &fft_tables() {
    static const FftTables tables;
    return tables;
}

// Bit-reversal permutation of a tabled size n = 2^bits.
inline void bit_reverse_tabled(float *data, int bits, const FftTables &tables) {
    const uint32_t *pair = tables.swaps + tables.swapStart[bits];
    const uint32_t *end = tables.swaps + tables.swapStart[bits + 1];
    for (; pair < end; ++pair) swap_values(data, *pair & 0xFFFFu, *pair >> 16);
}

// Butterflies of one pass over every block, for twiddles k0 .. k0 + count - 1.
inline void butterflies_portable(float *data, int32_t n, int32_t half, int32_t k0, int32_t count,
                                 const float *tw) {
    for (int32_t b = 0; b < n; b += 2 * half) {
        float *u = data + 2 * (b + k0);
        float *v = u + 2 * half;
        for (int32_t k = 0; k < count; ++k) butterfly(u + 2 * k, v + 2 * k, tw[2 * k], tw[2 * k + 1]);
    }
}

// Transforms of more than kMaxTabledPoints: each pass fills its twiddles by
// the recurrence, in chunks that stay on the stack.
inline void transform_untabled_portable(float *data, int32_t n, int32_t sign) {
    bit_reverse_untabled(data, log2_of(n));
    float tw[2 * kTwiddleChunk];
    for (int32_t half = 1; half < n; half *= 2) {
        const Rotation rot = pass_rotation(half, sign);
        float wre = 1.0f, wim = 0.0f;
        for (int32_t k0 = 0; k0 < half; k0 += kTwiddleChunk) {
            const int32_t count = half - k0 < kTwiddleChunk ? half - k0 : kTwiddleChunk;
            fill_twiddles(tw, k0, count, half, rot, &wre, &wim);
            butterflies_portable(data, n, half, k0, count, tw);
        }
    }
}

inline void transform_portable(float *data, int32_t n, int32_t sign) {
    if (n <= 1 || !is_power_of_two(n)) return;
    if (n > kMaxTabledPoints) return transform_untabled_portable(data, n, sign);
    const FftTables &tables = fft_tables();
    bit_reverse_tabled(data, log2_of(n), tables);
    const float *tw = tables.twiddles_for(sign);
    for (int32_t half = 1; half < n; half *= 2) butterflies_portable(data, n, half, 0, half, tw + 2 * half);
}

#ifdef DRAVIK_HAVE_AVX2_KERNELS

#define DRAVIK_AVX2 DRAVIK_TARGET_AVX2

// t = w * v for four complex values in (re, im) order: the even lanes get
// w.re*v.re - w.im*v.im and the odd lanes w.re*v.im + w.im*v.re, exactly the
// scalar operations.
DRAVIK_AVX2 inline __m256 complex_multiply(__m256 w, __m256 v) {
    const __m256 wre = _mm256_moveldup_ps(w);
    const __m256 wim = _mm256_movehdup_ps(w);
    const __m256 swapped = _mm256_permute_ps(v, 0xB1);
    return _mm256_addsub_ps(_mm256_mul_ps(wre, v), _mm256_mul_ps(wim, swapped));
}

DRAVIK_AVX2 inline void butterfly4(__m256 *u, __m256 *v, __m256 w) {
    const __m256 t = complex_multiply(w, *v);
    *v = _mm256_sub_ps(*u, t);
    *u = _mm256_add_ps(*u, t);
}

// Pass with half 1 (twiddle 1 + 0j) on four blocks: values 0..7 at a time.
DRAVIK_AVX2 inline void first_pass_avx2(float *data, int32_t n) {
    const __m256 one = _mm256_setr_ps(1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f);
    for (int32_t b = 0; b < n; b += 8) {
        const __m256 lo = _mm256_loadu_ps(data + 2 * b);      // values 0 1 2 3
        const __m256 hi = _mm256_loadu_ps(data + 2 * b + 8);  // values 4 5 6 7
        __m256 u =
            _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(lo), _mm256_castps_pd(hi)));  // 0 4 2 6
        __m256 v =
            _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(lo), _mm256_castps_pd(hi)));  // 1 5 3 7
        butterfly4(&u, &v, one);
        _mm256_storeu_ps(data + 2 * b,
                         _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(u), _mm256_castps_pd(v))));
        _mm256_storeu_ps(data + 2 * b + 8,
                         _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(u), _mm256_castps_pd(v))));
    }
}

// Pass with half 2 on two blocks at a time: u = values 0 1 4 5, v = 2 3 6 7.
DRAVIK_AVX2 inline void second_pass_avx2(float *data, int32_t n, const float *tw) {
    const __m128 pair = _mm_loadu_ps(tw);
    const __m256 w = _mm256_insertf128_ps(_mm256_castps128_ps256(pair), pair, 1);
    for (int32_t b = 0; b < n; b += 8) {
        const __m256 lo = _mm256_loadu_ps(data + 2 * b);
        const __m256 hi = _mm256_loadu_ps(data + 2 * b + 8);
        __m256 u = _mm256_permute2f128_ps(lo, hi, 0x20);
        __m256 v = _mm256_permute2f128_ps(lo, hi, 0x31);
        butterfly4(&u, &v, w);
        _mm256_storeu_ps(data + 2 * b, _mm256_permute2f128_ps(u, v, 0x20));
        _mm256_storeu_ps(data + 2 * b + 8, _mm256_permute2f128_ps(u, v, 0x31));
    }
}

// Butterflies of one pass for twiddles k0 .. k0 + count - 1 (a multiple of 4),
// blocks outer; for the short passes, where blocks are many.
DRAVIK_AVX2 inline void butterflies_avx2(float *data, int32_t n, int32_t half, int32_t k0, int32_t count,
                                         const float *tw) {
    for (int32_t b = 0; b < n; b += 2 * half) {
        float *u = data + 2 * (b + k0);
        float *v = u + 2 * half;
        for (int32_t k = 0; k < count; k += 4) {
            __m256 uu = _mm256_loadu_ps(u + 2 * k);
            __m256 vv = _mm256_loadu_ps(v + 2 * k);
            butterfly4(&uu, &vv, _mm256_loadu_ps(tw + 2 * k));
            _mm256_storeu_ps(u + 2 * k, uu);
            _mm256_storeu_ps(v + 2 * k, vv);
        }
    }
}

// The passes with half-blocks `half` and 2 * `half` (half a multiple of 4)
// together, four values at a time kept in registers between the two: the
// pass of half `half` on (x0, x1) and (x2, x3), then the next pass on (x0, x2)
// and (x1, x3). Every butterfly sees the same operands and twiddle as in two
// separate passes; the data is loaded and stored once instead of twice.
DRAVIK_AVX2 inline void two_passes_avx2(float *data, int32_t n, int32_t half, const float *tw,
                                        const float *tw2) {
    for (int32_t b = 0; b < n; b += 4 * half) {
        float *p0 = data + 2 * b;
        float *p1 = p0 + 2 * half;
        float *p2 = p1 + 2 * half;
        float *p3 = p2 + 2 * half;
        for (int32_t k = 0; k < half; k += 4) {
            __m256 x0 = _mm256_loadu_ps(p0 + 2 * k), x1 = _mm256_loadu_ps(p1 + 2 * k);
            __m256 x2 = _mm256_loadu_ps(p2 + 2 * k), x3 = _mm256_loadu_ps(p3 + 2 * k);
            const __m256 w = _mm256_loadu_ps(tw + 2 * k);
            butterfly4(&x0, &x1, w);
            butterfly4(&x2, &x3, w);
            butterfly4(&x0, &x2, _mm256_loadu_ps(tw2 + 2 * k));
            butterfly4(&x1, &x3, _mm256_loadu_ps(tw2 + 2 * (k + half)));
            _mm256_storeu_ps(p0 + 2 * k, x0);
            _mm256_storeu_ps(p1 + 2 * k, x1);
            _mm256_storeu_ps(p2 + 2 * k, x2);
            _mm256_storeu_ps(p3 + 2 * k, x3);
        }
    }
}

// Long passes, twiddles outer: four twiddles from the recurrence, then those
// butterflies in every block. The recurrence is a serial chain; this order
// lets the butterflies run while the next twiddles are computed. The
// twiddles go to a vector through registers: a vector load of values just
// stored one by one would stall on store forwarding.
DRAVIK_AVX2 inline void long_pass_avx2(float *data, int32_t n, int32_t half, Rotation rot) {
    float wre = 1.0f, wim = 0.0f;
    for (int32_t k = 0; k < half; k += 4) {
        // Only the pass's last twiddle (index half - 1, the last of a chunk) stays.
        const float re0 = wre, im0 = wim;
        rotate(&wre, &wim, rot);
        const float re1 = wre, im1 = wim;
        rotate(&wre, &wim, rot);
        const float re2 = wre, im2 = wim;
        rotate(&wre, &wim, rot);
        const float re3 = wre, im3 = wim;
        if (k + 3 < half - 1) rotate(&wre, &wim, rot);
        const __m256 w = _mm256_setr_ps(re0, im0, re1, im1, re2, im2, re3, im3);
        for (int32_t b = 0; b < n; b += 2 * half) {
            float *u = data + 2 * (b + k);
            float *v = u + 2 * half;
            __m256 uu = _mm256_loadu_ps(u);
            __m256 vv = _mm256_loadu_ps(v);
            butterfly4(&uu, &vv, w);
            _mm256_storeu_ps(u, uu);
            _mm256_storeu_ps(v, vv);
        }
    }
}

// Half-block length from which a pass runs twiddles outer.
constexpr int32_t kLongPass = 64;

// Transforms of up to kMaxTabledPoints (n >= 8): the table's permutation and
// twiddles, the passes block by block, two at a time.
DRAVIK_AVX2 inline void transform_tabled_avx2(float *data, int32_t n, int32_t sign) {
    const FftTables &tables = fft_tables();
    const float *tw = tables.twiddles_for(sign);
    bit_reverse_tabled(data, log2_of(n), tables);
    first_pass_avx2(data, n);
    second_pass_avx2(data, n, tw + 4);
    int32_t half = 4;
    for (; 4 * half <= n; half *= 4) two_passes_avx2(data, n, half, tw + 2 * half, tw + 4 * half);
    if (half < n) butterflies_avx2(data, n, half, 0, half, tw + 2 * half);
}

// Transforms of more than kMaxTabledPoints: the short passes from twiddles
// filled per call, the long ones with the recurrence beside the butterflies.
DRAVIK_AVX2 inline void transform_untabled_avx2(float *data, int32_t n, int32_t sign) {
    bit_reverse_untabled(data, log2_of(n));
    alignas(32) float tw[2 * kLongPass];
    for (int32_t half = 1; half < n; half *= 2) {
        const Rotation rot = pass_rotation(half, sign);
        if (half >= kLongPass) {
            long_pass_avx2(data, n, half, rot);
            continue;
        }
        float wre = 1.0f, wim = 0.0f;
        fill_twiddles(tw, 0, half, half, rot, &wre, &wim);
        if (half == 1) {
            first_pass_avx2(data, n);
        } else if (half == 2) {
            second_pass_avx2(data, n, tw);
        } else {
            butterflies_avx2(data, n, half, 0, half, tw);
        }
    }
}

DRAVIK_AVX2 inline void transform_avx2(float *data, int32_t n, int32_t sign) {
    if (n < 8) return transform_portable(data, n, sign);
    if (!is_power_of_two(n)) return;
    if (n <= kMaxTabledPoints) return transform_tabled_avx2(data, n, sign);
    transform_untabled_avx2(data, n, sign);
}

#undef DRAVIK_AVX2

#endif  // DRAVIK_HAVE_AVX2_KERNELS

using TransformFn = void (*)(float *, int32_t, int32_t);

constexpr Kernel<TransformFn> kTransformKernels[] = {
    {SimdLevel::Scalar, transform_portable},
#ifdef DRAVIK_HAVE_AVX2_KERNELS
    {SimdLevel::Avx2, transform_avx2},
#endif
};

// The transform on the fastest path this processor has.
inline void transform(float *data, int32_t n, int32_t sign) {
    static const TransformFn run = best_kernel(kTransformKernels);
    run(data, n, sign);
}

}  // namespace fft_kernels
}  // namespace dravik

#endif
