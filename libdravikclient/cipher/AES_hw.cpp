// Hardware rounds for 128-bit blocks: the x86 AES instructions on the round
// keys of the table cipher's schedules. Words are packed least significant
// byte first, so the bytes of roundKeys in memory are the FIPS-197 round key
// bytes; the decryption schedule is already the equivalent inverse cipher's,
// which is what AESDEC expects.
//
// AESENC has a latency of several cycles but accepts a new operation every
// cycle or two, so ECB keeps eight registers of independent blocks in flight;
// with VAES each 256-bit register carries two blocks. Only the functions
// compiled with target attributes use the instructions, and they are reached
// only after the run-time check; the rest of the library stays baseline.

#include "cipher/AES_internal.h"

#ifdef DRAVIK_AES_HARDWARE

#include <cpuid.h>
#include <immintrin.h>

#define DRAVIK_TARGET_AESNI __attribute__((target("aes")))
#define DRAVIK_TARGET_VAES __attribute__((target("aes,avx2,vaes")))

namespace dravik {
namespace aes_hw {
namespace {

constexpr int kInFlight = 8;  // registers of independent blocks per ECB step

DRAVIK_TARGET_AESNI inline __m128i load128(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}
DRAVIK_TARGET_AESNI inline void store128(void *p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

template <int Nr>
DRAVIK_TARGET_AESNI inline void load_keys(const uint32_t *roundKeys, __m128i (&k)[Nr + 1]) {
#pragma GCC unroll 15
    for (int r = 0; r <= Nr; ++r) k[r] = load128(roundKeys + 4 * r);
}

template <int Nr, int W>
DRAVIK_TARGET_AESNI inline void encrypt_regs(const __m128i (&k)[Nr + 1], __m128i (&b)[W]) {
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) b[i] = _mm_xor_si128(b[i], k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r)
#pragma GCC unroll 8
        for (int i = 0; i < W; ++i) b[i] = _mm_aesenc_si128(b[i], k[r]);
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) b[i] = _mm_aesenclast_si128(b[i], k[Nr]);
}

template <int Nr, int W>
DRAVIK_TARGET_AESNI inline void decrypt_regs(const __m128i (&k)[Nr + 1], __m128i (&b)[W]) {
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) b[i] = _mm_xor_si128(b[i], k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r)
#pragma GCC unroll 8
        for (int i = 0; i < W; ++i) b[i] = _mm_aesdec_si128(b[i], k[r]);
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) b[i] = _mm_aesdeclast_si128(b[i], k[Nr]);
}

// W blocks, all loaded before any is stored.
template <int Nr, int W, bool Encrypt>
DRAVIK_TARGET_AESNI inline void ecb_step(const __m128i (&k)[Nr + 1], const uint8_t *in, uint8_t *out) {
    __m128i b[W];
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) b[i] = load128(in + 16 * i);
    if (Encrypt)
        encrypt_regs<Nr, W>(k, b);
    else
        decrypt_regs<Nr, W>(k, b);
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) store128(out + 16 * i, b[i]);
}

template <int Nr, bool Encrypt>
DRAVIK_TARGET_AESNI void ecb(const uint32_t *roundKeys, const uint8_t *in, uint8_t *out, size_t blocks) {
    __m128i k[Nr + 1];
    load_keys<Nr>(roundKeys, k);
    for (; blocks >= kInFlight; blocks -= kInFlight, in += 16 * kInFlight, out += 16 * kInFlight)
        ecb_step<Nr, kInFlight, Encrypt>(k, in, out);
    // The rest as 4, 2 and 1 blocks; the groups are independent and overlap.
    if (blocks & 4) {
        ecb_step<Nr, 4, Encrypt>(k, in, out);
        in += 64, out += 64;
    }
    if (blocks & 2) {
        ecb_step<Nr, 2, Encrypt>(k, in, out);
        in += 32, out += 32;
    }
    if (blocks & 1) ecb_step<Nr, 1, Encrypt>(k, in, out);
}

template <int Nr>
DRAVIK_TARGET_AESNI void cbc_encrypt(const uint32_t *roundKeys, const uint8_t *in, uint8_t *out,
                                     size_t blocks) {
    __m128i k[Nr + 1];
    load_keys<Nr>(roundKeys, k);
    __m128i chain[1] = {_mm_setzero_si128()};
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        chain[0] = _mm_xor_si128(chain[0], load128(in));
        encrypt_regs<Nr, 1>(k, chain);
        store128(out, chain[0]);
    }
}

// W blocks decrypted in parallel; `previous` is the ciphertext block before
// the first one. All W ciphertexts are loaded before any output is stored.
template <int Nr, int W>
DRAVIK_TARGET_AESNI inline __m128i cbc_decrypt_step(const __m128i (&k)[Nr + 1], __m128i previous,
                                                    const uint8_t *in, uint8_t *out) {
    __m128i c[W], b[W];
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) b[i] = c[i] = load128(in + 16 * i);
    decrypt_regs<Nr, W>(k, b);
    store128(out, _mm_xor_si128(b[0], previous));
#pragma GCC unroll 8
    for (int i = 1; i < W; ++i) store128(out + 16 * i, _mm_xor_si128(b[i], c[i - 1]));
    return c[W - 1];
}

template <int Nr>
DRAVIK_TARGET_AESNI void cbc_decrypt(const uint32_t *roundKeys, const uint8_t *in, uint8_t *out,
                                     size_t blocks) {
    __m128i k[Nr + 1];
    load_keys<Nr>(roundKeys, k);
    __m128i previous = _mm_setzero_si128();
    for (; blocks >= kInFlight; blocks -= kInFlight, in += 16 * kInFlight, out += 16 * kInFlight)
        previous = cbc_decrypt_step<Nr, kInFlight>(k, previous, in, out);
    for (; blocks > 0; --blocks, in += 16, out += 16)
        previous = cbc_decrypt_step<Nr, 1>(k, previous, in, out);
}

// VAES: two blocks per 256-bit register, the round key broadcast to both.
DRAVIK_TARGET_VAES inline __m256i load256(const void *p) {
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}
DRAVIK_TARGET_VAES inline void store256(void *p, __m256i v) {
    _mm256_storeu_si256(static_cast<__m256i *>(p), v);
}

// W registers (2W blocks), all loaded before any is stored.
template <int Nr, int W, bool Encrypt>
DRAVIK_TARGET_VAES inline void wide_step(const __m256i (&k)[Nr + 1], const uint8_t *in, uint8_t *out) {
    __m256i b[W];
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i) b[i] = _mm256_xor_si256(load256(in + 32 * i), k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r)
#pragma GCC unroll 8
        for (int i = 0; i < W; ++i)
            b[i] = Encrypt ? _mm256_aesenc_epi128(b[i], k[r]) : _mm256_aesdec_epi128(b[i], k[r]);
#pragma GCC unroll 8
    for (int i = 0; i < W; ++i)
        store256(out + 32 * i,
                 Encrypt ? _mm256_aesenclast_epi128(b[i], k[Nr]) : _mm256_aesdeclast_epi128(b[i], k[Nr]));
}

template <int Nr, bool Encrypt>
DRAVIK_TARGET_VAES void wide_ecb(const uint32_t *roundKeys, const uint8_t *in, uint8_t *out, size_t blocks) {
    __m256i k[Nr + 1];
#pragma GCC unroll 15
    for (int r = 0; r <= Nr; ++r) k[r] = _mm256_broadcastsi128_si256(load128(roundKeys + 4 * r));
    for (; blocks >= 2 * kInFlight; blocks -= 2 * kInFlight, in += 32 * kInFlight, out += 32 * kInFlight)
        wide_step<Nr, kInFlight, Encrypt>(k, in, out);
    if (blocks & 8) {
        wide_step<Nr, 4, Encrypt>(k, in, out);
        in += 128, out += 128;
    }
    if (blocks & 4) {
        wide_step<Nr, 2, Encrypt>(k, in, out);
        in += 64, out += 64;
    }
    if (blocks & 2) {
        wide_step<Nr, 1, Encrypt>(k, in, out);
        in += 32, out += 32;
    }
    if (blocks & 1) {
        __m128i k1[Nr + 1];
#pragma GCC unroll 15
        for (int r = 0; r <= Nr; ++r) k1[r] = _mm256_castsi256_si128(k[r]);
        ecb_step<Nr, 1, Encrypt>(k1, in, out);
    }
}

using Kernel = void (*)(const uint32_t *, const uint8_t *, uint8_t *, size_t);

// The instance for the round count: 10, 12 or 14.
template <template <int> class K>
Kernel by_rounds(int Nr) {
    return Nr == 10 ? K<10>::run : Nr == 12 ? K<12>::run : K<14>::run;
}

template <int Nr>
struct EncryptEcb {
    static constexpr Kernel run = ecb<Nr, true>;
};
template <int Nr>
struct DecryptEcb {
    static constexpr Kernel run = ecb<Nr, false>;
};
template <int Nr>
struct EncryptCbc {
    static constexpr Kernel run = cbc_encrypt<Nr>;
};
template <int Nr>
struct DecryptCbc {
    static constexpr Kernel run = cbc_decrypt<Nr>;
};
template <int Nr>
struct EncryptWide {
    static constexpr Kernel run = wide_ecb<Nr, true>;
};
template <int Nr>
struct DecryptWide {
    static constexpr Kernel run = wide_ecb<Nr, false>;
};

// Extended control register 0: which register states the OS saves.
uint64_t xcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return static_cast<uint64_t>(edx) << 32 | eax;
}

}  // namespace

bool cpu_has_aesni() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_AES) && (edx & bit_SSE2);
}

bool cpu_has_vaes() {
    unsigned eax, ebx, ecx, edx;
    if (!cpu_has_aesni() || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX) || (xcr0() & 6) != 6) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & bit_AVX2) && (ecx & bit_VAES);
}

void encrypt_ecb_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks) {
    by_rounds<EncryptEcb>(Nr)(roundKeys, input, output, blocks);
}
void decrypt_ecb_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks) {
    by_rounds<DecryptEcb>(Nr)(roundKeys, input, output, blocks);
}
void encrypt_cbc_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks) {
    by_rounds<EncryptCbc>(Nr)(roundKeys, input, output, blocks);
}
void decrypt_cbc_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks) {
    by_rounds<DecryptCbc>(Nr)(roundKeys, input, output, blocks);
}
void encrypt_ecb_vaes(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                      size_t blocks) {
    by_rounds<EncryptWide>(Nr)(roundKeys, input, output, blocks);
}
void decrypt_ecb_vaes(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                      size_t blocks) {
    by_rounds<DecryptWide>(Nr)(roundKeys, input, output, blocks);
}

}  // namespace aes_hw
}  // namespace dravik

#endif
