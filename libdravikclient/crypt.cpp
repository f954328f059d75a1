// Packet cipher: PKCS#7 padding to whole blocks, ECB, one packet per call.
//
// Both directions stage the packet in a 4096-byte buffer on the stack, which
// sets the packet limits and lets output and input be the same buffer.
// Lengths that would not fit are refused before anything is touched.

#include "dravikclient/crypt.h"

#include <string.h>

#include <new>

#include "common/handle.h"
#include "dravikclient/AES.h"

namespace {

constexpr int32_t kWorkingBytes = 4096;

AES *handle2aes(int64_t handle) { return dravik::from_handle<AES>(handle); }

// A cipher whose lengths were accepted: only such a cipher is keyed or used.
const AES *usable(int64_t handle) {
    const AES *aes = handle2aes(handle);
    return aes && aes->Nb > 0 ? aes : nullptr;
}

// Overwrites the object through volatile stores, which the compiler keeps
// even though the memory is released right after.
void wipe(void *object, size_t size) {
    volatile uint8_t *bytes = static_cast<volatile uint8_t *>(object);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace

extern "C" {

int64_t crypt_aes_create(int32_t keyBits, int32_t blockBits) {
    try {
        AES *aes = new (std::nothrow) AES;
        if (!aes) return 0;
        aes->SetParameters(keyBits, blockBits);
        return dravik::to_handle(aes);
    } catch (...) {
        return 0;
    }
}

void crypt_aes_destroy(int64_t handle) {
    AES *aes = handle2aes(handle);
    if (!aes) return;
    wipe(aes, sizeof *aes);
    delete aes;
}

void crypt_aes_setEncryptKey(int64_t handle, const uint8_t *key) {
    if (usable(handle)) handle2aes(handle)->StartEncryption(key);
}

void crypt_aes_setDecryptKey(int64_t handle, const uint8_t *key) {
    if (usable(handle)) handle2aes(handle)->StartDecryption(key);
}

int32_t crypt_aes_encrypt(int64_t handle, const uint8_t *input, uint8_t *output, int32_t length) {
    const AES *aes = usable(handle);
    if (!aes || length < 0) return -1;
    const int32_t block = aes->blockSize;
    const int32_t pad = block - length % block;
    if (length > kWorkingBytes - pad) return -1;
    uint8_t padded[kWorkingBytes];
    if (length > 0) memcpy(padded, input, static_cast<size_t>(length));
    memset(padded + length, pad, static_cast<size_t>(pad));
    aes->Encrypt(padded, output, static_cast<uint32_t>((length + pad) / block), AES::ECB);
    return 0;
}

int32_t crypt_aes_decrypt(int64_t handle, const uint8_t *input, uint8_t *output, int32_t length) {
    const AES *aes = usable(handle);
    if (!aes) return 0;
    const int32_t block = aes->blockSize;
    if (length <= 0 || length % block != 0 || length > kWorkingBytes) return 0;
    uint8_t plain[kWorkingBytes];
    aes->Decrypt(input, plain, static_cast<uint32_t>(length / block), AES::ECB);
    const int32_t pad = plain[length - 1];
    if (pad == 0 || pad > block || length - pad <= 0) return 0;
    memcpy(output, plain, static_cast<size_t>(length - pad));
    return length - pad;
}

}  // extern "C"
