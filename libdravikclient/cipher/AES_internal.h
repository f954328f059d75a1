// Internal to the cipher: a read-only view of the tables, the switch between
// the rounds that run 128-bit blocks, and the hardware kernels. Nothing here
// is exported from the library; tests and benchmarks built from the cipher's
// objects (target dravik_cipher) use it to check the tables and to run the
// table and hardware rounds side by side.
#ifndef DRAVIK_AES_INTERNAL_H
#define DRAVIK_AES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#define DRAVIK_AES_HARDWARE 1
#endif

namespace dravik {

// The process-wide tables, valid once an AES object has been constructed.
struct AesTables {
    const uint8_t *gf2_8_inv, *byte_sub, *inv_byte_sub;
    const uint32_t *Rcon;  // 60 entries
    const uint32_t *T[8];  // T0..T7
    const uint32_t *I[8];  // I0..I7
};
AesTables aes_tables();

// Ordered by preference; each hardware kind needs the ones before it.
enum class AesRounds {
    Tables,  // table lookups: every processor and block length, not constant-time
    AesNi,   // AES instructions on one block per register
    Vaes,    // AES instructions on two blocks per 256-bit register
};

// The best rounds this processor supports (detected once, on first call).
AesRounds aes_best_rounds();

// Rounds used from now on for 128-bit blocks. Returns false, changing
// nothing, when the processor lacks the instructions. Not for use while
// another thread runs the cipher.
bool aes_select_rounds(AesRounds rounds);

// The rounds in use; aes_best_rounds() unless a selection was made.
AesRounds aes_current_rounds();

#ifdef DRAVIK_AES_HARDWARE
namespace aes_hw {

bool cpu_has_aesni();
bool cpu_has_vaes();  // also requires AVX2 and the OS saving 256-bit registers

// Kernels on the little-endian round keys of a 128-bit-block schedule:
// `roundKeys` holds Nr + 1 round keys of 16 bytes (Nr = 10, 12 or 14), the
// decryption kernels expect the equivalent-inverse schedule. `output` may
// equal `input`. The CBC kernels start from an all-zero vector.
void encrypt_ecb_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks);
void decrypt_ecb_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks);
void encrypt_cbc_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks);
void decrypt_cbc_aesni(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                       size_t blocks);
void encrypt_ecb_vaes(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                      size_t blocks);
void decrypt_ecb_vaes(const uint32_t *roundKeys, int Nr, const uint8_t *input, uint8_t *output,
                      size_t blocks);

}  // namespace aes_hw
#endif

}  // namespace dravik

#endif
