// Packet cipher: PKCS#7 padding to whole blocks, ECB, one packet per call.
//
// Whole blocks go straight from input to output; only the block that carries
// the pad is staged on the stack (staging whole packets nearly doubled the
// time of a voice-sized packet on the hardware rounds). Decryption
// deciphers that block first, so a rejected packet writes nothing. Packets
// stay within 4096 bytes of ciphertext; longer or negative lengths are
// refused before anything is touched.

#include "dravikclient/crypt.h"

#include <string.h>

#include <new>

#include "common/handle.h"
#include "common/secure_wipe.h"
#include "dravikclient/AES.h"

namespace {

constexpr int32_t kPacketBytes = 4096;  // longest ciphertext
constexpr int32_t kMaxBlockBytes = 32;

// The record behind a handle. The block cipher comes first, so the handle is
// also the cipher's address.
struct PacketCipher {
    AES aes;
    bool keyed;  // a key call has been made: until then packets are refused
};

PacketCipher *handle2cipher(int64_t handle) { return dravik::from_handle<PacketCipher>(handle); }

// A cipher whose lengths were accepted: only such a cipher is keyed.
AES *keyable(int64_t handle) {
    PacketCipher *cipher = handle2cipher(handle);
    return cipher && cipher->aes.Nb > 0 ? &cipher->aes : nullptr;
}

// A keyable cipher that has been keyed: only such a cipher runs packets.
const AES *usable(int64_t handle) {
    const PacketCipher *cipher = handle2cipher(handle);
    return cipher && cipher->keyed && cipher->aes.Nb > 0 ? &cipher->aes : nullptr;
}

// Whole blocks in `length` bytes and the bytes left over, for a block of 16,
// 24 or 32 bytes; constant divisors keep the hardware divider off the packet
// path.
struct Blocks {
    int32_t count, remainder;
};

Blocks split(int32_t length, int32_t block) {
    switch (block) {
        case 16: return {length / 16, length % 16};
        case 24: return {length / 24, length % 24};
        default: return {length / 32, length % 32};
    }
}

}  // namespace

extern "C" {

int64_t crypt_aes_create(int32_t keyBits, int32_t blockBits) {
    try {
        PacketCipher *cipher = new (std::nothrow) PacketCipher{AES(), false};
        if (!cipher) return 0;
        cipher->aes.SetParameters(keyBits, blockBits);
        return dravik::to_handle(cipher);
    } catch (...) {
        return 0;
    }
}

// Only the key schedule is wiped, not the whole record: in a record already
// released the first words are the allocator's free-list links, and clearing
// them would hide a second destroy from the allocator's double-free check.
void crypt_aes_destroy(int64_t handle) {
    PacketCipher *cipher = handle2cipher(handle);
    if (!cipher) return;
    dravik::secure_wipe(cipher->aes.roundKeys, sizeof cipher->aes.roundKeys);
    delete cipher;
}

void crypt_aes_setEncryptKey(int64_t handle, const uint8_t *key) {
    AES *aes = keyable(handle);
    if (!aes) return;
    aes->StartEncryption(key);
    handle2cipher(handle)->keyed = true;
}

void crypt_aes_setDecryptKey(int64_t handle, const uint8_t *key) {
    AES *aes = keyable(handle);
    if (!aes) return;
    aes->StartDecryption(key);
    handle2cipher(handle)->keyed = true;
}

int32_t crypt_aes_encrypt(int64_t handle, const uint8_t *input, uint8_t *output, int32_t length) {
    const AES *aes = usable(handle);
    if (!aes || length < 0) return -1;
    const int32_t block = aes->blockSize;
    const Blocks whole = split(length, block);
    const int32_t pad = block - whole.remainder;
    if (length > kPacketBytes - pad) return -1;
    // The partial block is staged before any output is written, so that
    // output may be input.
    const size_t lastOffset = static_cast<size_t>(whole.count) * static_cast<size_t>(block);
    uint8_t last[kMaxBlockBytes];
    for (int32_t i = 0; i < whole.remainder; ++i) last[i] = input[lastOffset + static_cast<size_t>(i)];
    for (int32_t i = whole.remainder; i < block; ++i) last[i] = static_cast<uint8_t>(pad);
    aes->Encrypt(input, output, static_cast<uint32_t>(whole.count), AES::ECB);
    aes->EncryptBlock(last, output + lastOffset);
    return 0;
}

int32_t crypt_aes_decrypt(int64_t handle, const uint8_t *input, uint8_t *output, int32_t length) {
    const AES *aes = usable(handle);
    if (!aes) return 0;
    const int32_t block = aes->blockSize;
    if (length <= 0 || length > kPacketBytes) return 0;
    const Blocks whole = split(length, block);
    if (whole.remainder != 0) return 0;
    // The last block first: its pad decides whether anything is written.
    const size_t lastOffset = static_cast<size_t>(length - block);
    uint8_t last[kMaxBlockBytes];
    aes->DecryptBlock(input + lastOffset, last);
    const int32_t pad = last[block - 1];
    if (pad == 0 || pad > block || length - pad <= 0) return 0;
    aes->Decrypt(input, output, static_cast<uint32_t>(whole.count - 1), AES::ECB);
    for (int32_t i = 0; i < block - pad; ++i) output[lastOffset + static_cast<size_t>(i)] = last[i];
    return length - pad;
}

}  // extern "C"
