// Kernel tables: every interface with SIMD implementations lists them in one
// table, portable scalar entry first, then by instruction set (SSE2, AVX2, AVX-512)
// where they exist. All entries of a table give bit-identical results. The
// dispatcher runs the last entry this processor supports, chosen once on
// first use; the tests run every supported entry against the scalar one.
#ifndef DRAVIKCLIENT_KERNEL_TABLE_H
#define DRAVIKCLIENT_KERNEL_TABLE_H

#include <stddef.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DRAVIK_HAVE_AVX2_KERNELS 1
// AVX2 without FMA: a fused multiply-add rounds differently.
#define DRAVIK_TARGET_AVX2 __attribute__((target("avx2")))
// AVX-512 foundation and byte/word instructions; -ffp-contract=off keeps
// products and sums unfused here too.
#define DRAVIK_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))
#endif

namespace dravik {

// Ordered by preference; each level needs the ones before it.
enum class SimdLevel { Scalar, Sse2, Avx2, Avx512 };

inline const char *simd_level_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::Scalar: return "scalar";
        case SimdLevel::Sse2: return "sse2";
        case SimdLevel::Avx2: return "avx2";
        case SimdLevel::Avx512: return "avx512";
    }
    return "unknown";
}

// Whether this processor runs kernels of `level` (AVX2 and AVX-512 detected once).
inline bool cpu_supports(SimdLevel level) {
    switch (level) {
        case SimdLevel::Scalar: return true;
#if defined(__SSE2__)
        case SimdLevel::Sse2: return true;
#endif
#if defined(DRAVIK_HAVE_AVX2_KERNELS)
        case SimdLevel::Avx2: {
            static const bool avx2 = __builtin_cpu_supports("avx2");
            return avx2;
        }
        case SimdLevel::Avx512: {
            static const bool avx512 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                                       __builtin_cpu_supports("avx512bw");
            return avx512;
        }
#endif
        default: return false;
    }
}

template <class Fn>
struct Kernel {
    SimdLevel level;
    Fn run;
};

// The preferred entry of `table` that this processor supports.
template <class Fn, size_t N>
Fn best_kernel(const Kernel<Fn> (&table)[N]) {
    Fn best = table[0].run;
    for (const Kernel<Fn> &entry : table)
        if (cpu_supports(entry.level)) best = entry.run;
    return best;
}

}  // namespace dravik

#endif
