// Per-packet encryption and decryption beside OpenSSL's EVP AES-ECB doing the
// same work (context reused, PKCS#7 padding on). Our packets run once with
// the best rounds of this processor and once with the table rounds, chosen
// through the cipher's internal switch (the benchmark links its objects).
// Set OPENSSL_ia32cap=~0x200000200000000 to mask OpenSSL's AES-NI path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <vector>

#include "cipher/AES_internal.h"
#include "dravikclient/crypt.h"
#include "peer_main.h"

namespace {

using dravik::AesRounds;

// Byte i is seed + i * 131 modulo 256, so seed 7 gives 7, 138, 13 and so on. 131 is odd, so all
// 256 values appear before the pattern repeats. ours() and openssl() use the same seeds and
// therefore work on the same key and plaintext.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 131);
    return out;
}

// Makes a handle keyed for one direction only, which the caller must pass to crypt_aes_destroy.
// The 32 key bytes cover the longest key size; a 128-bit key needs just 16 of them.
int64_t keyed(int keyBits, bool encrypt) {
    const int64_t handle = crypt_aes_create(keyBits, 128);
    const std::vector<uint8_t> key = bytes(32, 7);
    if (encrypt)
        crypt_aes_setEncryptKey(handle, key.data());
    else
        crypt_aes_setDecryptKey(handle, key.data());
    return handle;
}

// PKCS#7 adds 1 to 16 bytes, a whole block when the length is already a multiple of 16: 160
// becomes 176, while 4095 becomes 4096.
int32_t cipher_length(int32_t length) { return 16 * (length / 16 + 1); }

// Arguments: key bits, plaintext bytes, rounds (AesRounds).
void ours(benchmark::State &state, bool encrypt) {
    const int keyBits = static_cast<int>(state.range(0));
    const int32_t length = static_cast<int32_t>(state.range(1));
    // Tested before any handle exists, so the early return has nothing to release.
    if (!dravik::aes_select_rounds(static_cast<AesRounds>(state.range(2)))) {
        state.SkipWithError("rounds not supported here");
        return;
    }
    // Both directions are keyed whichever one is timed, because the decrypt run needs ciphertext
    // made with enc.
    const int64_t enc = keyed(keyBits, true), dec = keyed(keyBits, false);
    // 4096 is exactly cipher_length(4095), the largest packet in kPacketBytes; a longer packet
    // there needs larger buffers here.
    std::vector<uint8_t> plain = bytes(static_cast<size_t>(length), 1), cipher(4096), out(4096);
    // Runs outside the timed loop and supplies the input of the decrypt case.
    crypt_aes_encrypt(enc, plain.data(), cipher.data(), length);
    for (auto _ : state) {
        if (encrypt)
            benchmark::DoNotOptimize(crypt_aes_encrypt(enc, plain.data(), out.data(), length));
        else
            benchmark::DoNotOptimize(
                crypt_aes_decrypt(dec, cipher.data(), out.data(), cipher_length(length)));
        // DoNotOptimize covers only the returned value; this makes the compiler treat the bytes
        // written to out as read.
        benchmark::ClobberMemory();
    }
    // Counts plaintext bytes in both directions, as openssl() does, so padding does not skew the
    // comparison.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    crypt_aes_destroy(enc);
    crypt_aes_destroy(dec);
    // The selection outlasts this run, so the best rounds are put back for whatever follows.
    dravik::aes_select_rounds(dravik::aes_best_rounds());
}

void BM_ours_encrypt(benchmark::State &state) { ours(state, true); }
void BM_ours_decrypt(benchmark::State &state) { ours(state, false); }

// Any size other than 128 or 192 gets the 256-bit cipher.
const EVP_CIPHER *ecb(int keyBits) {
    return keyBits == 128 ? EVP_aes_128_ecb() : keyBits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
}

// One packet through a keyed context: re-initialised without key, update, final.
int openssl_packet(EVP_CIPHER_CTX *ctx, const uint8_t *in, int length, uint8_t *out) {
    int n = 0, tail = 0;
    // The null cipher and key keep those already set, and -1 keeps the direction. The call clears
    // the state left by the previous packet's final step, so the context can be used again without
    // repeating the key schedule.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, -1);
    EVP_CipherUpdate(ctx, out, &n, in, length);
    // When encrypting, this writes the padded last block: 160 bytes give 160 from the update and
    // 16 here. When decrypting, it releases the block held back by the update, less its padding.
    EVP_CipherFinal_ex(ctx, out + n, &tail);
    return n + tail;
}

// Arguments: key bits, plaintext bytes.
void openssl(benchmark::State &state, bool encrypt) {
    const int keyBits = static_cast<int>(state.range(0));
    const int length = static_cast<int>(state.range(1));
    const std::vector<uint8_t> key = bytes(32, 7), plain = bytes(static_cast<size_t>(length), 1);
    // EVP may need up to one block more than the input length while decrypting, hence the extra 16
    // bytes.
    std::vector<uint8_t> cipher(4096 + 16), out(4096 + 16);
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, ecb(keyBits), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, ecb(keyBits), nullptr, key.data(), nullptr);
    const int cipherLength = openssl_packet(enc, plain.data(), length, cipher.data());
    for (auto _ : state) {
        if (encrypt)
            benchmark::DoNotOptimize(openssl_packet(enc, plain.data(), length, out.data()));
        else
            benchmark::DoNotOptimize(openssl_packet(dec, cipher.data(), cipherLength, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
}

void BM_openssl_encrypt(benchmark::State &state) { openssl(state, true); }
void BM_openssl_decrypt(benchmark::State &state) { openssl(state, false); }

const std::vector<int64_t> kKeyBits = {128, 256};
const std::vector<int64_t> kPacketBytes = {160, 480, 1024, 4095};
// Benchmark arguments are int64_t, so the enumerators are stored as numbers and ours() casts them
// back.
const std::vector<int64_t> kRounds = {static_cast<int64_t>(AesRounds::Tables),
                                      static_cast<int64_t>(AesRounds::AesNi),
                                      static_cast<int64_t>(AesRounds::Vaes)};

BENCHMARK(BM_openssl_encrypt)->ArgsProduct({kKeyBits, kPacketBytes});
BENCHMARK(BM_openssl_decrypt)->ArgsProduct({kKeyBits, kPacketBytes});
BENCHMARK(BM_ours_encrypt)->ArgsProduct({kKeyBits, kPacketBytes, kRounds});
BENCHMARK(BM_ours_decrypt)->ArgsProduct({kKeyBits, kPacketBytes, kRounds});

}  // namespace

int main(int argc, char **argv) {
    // Read only to be reported with the results. getenv returns null when the variable is unset,
    // so a text takes its place below.
    const char *mask = getenv("OPENSSL_ia32cap");
    return run_with_peers(argc, argv,
                          {{"peer_openssl", "EVP AES-ECB, PKCS#7 padding, context reused per packet"},
                           {"OPENSSL_ia32cap", mask ? mask : "(unset: AES-NI in use)"}});
}
