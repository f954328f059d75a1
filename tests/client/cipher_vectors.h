// Known answers and byte helpers shared by the cipher tests.
#ifndef DRAVIK_TESTS_CIPHER_VECTORS_H
#define DRAVIK_TESTS_CIPHER_VECTORS_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace cipher_test {

using Bytes = std::vector<uint8_t>;

// Takes two digits per step and stops once either of the next two characters is the terminator, so
// an odd last digit is dropped: "616" gives the single byte 61. A pair that is not hexadecimal is
// not rejected, since strtoul turns it into 0.
inline Bytes hex(const char *text) {
    Bytes out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        // strtoul needs the closing 0 to stop after two digits.
        const char pair[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // High half first, so 0xb0 becomes "b0" and the text reads back through hex().
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// 00 01 02 ... : the key and long-block plaintext bytes of the vectors.
inline Bytes counting(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
    return out;
}

inline Bytes random_bytes(std::mt19937 &rng, size_t n) {
    Bytes out(n);
    // One draw per byte, of which the low eight bits are kept. The bytes a test sees therefore
    // depend on its seed and on the order and length of its earlier requests.
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// One block under the key 00 01 02 ... of keyBits / 8 bytes.
struct BlockVector {
    int keyBits, blockBits;
    // Hex text of blockBits / 4 digits each.
    const char *plain, *cipher;
};

// FIPS-197 appendix C for 128-bit blocks; Rijndael's longer blocks.
inline const std::vector<BlockVector> &block_vectors() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<BlockVector> vectors = {
        {128, 128, "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, 128, "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, 128, "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {128, 192, "000102030405060708090a0b0c0d0e0f1011121314151617",
         "54030626e366bba5827f46be060b53c75668fc25fb1a6074"},
        {128, 256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "21c89c4a7ae37f185597362e5d20485f6144afed71bd4a798688662e6cde7dc4"},
        {256, 256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "623d2bd4ca3796dc3d02ecf2f37fb637fd3da58509cebb67ab9265b04db51e7d"},
    };
    return vectors;
}

constexpr int kLengths[] = {128, 192, 256};

}  // namespace cipher_test

#endif
