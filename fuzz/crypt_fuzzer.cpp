// Packet cipher under arbitrary lengths, keys and bytes. Buffers are sized
// exactly to what each call may touch, so any overrun trips AddressSanitizer;
// results are checked against the padding rules and a round trip.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "dravikclient/crypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
    if (!ok) abort();
}

// The first byte picks the lengths (mostly packet handles, sometimes wider
// blocks or rejected lengths) and whether the length field is taken as is.
struct Setup {
    explicit Setup(uint8_t selector) {
        static const int32_t keys[] = {128, 192, 256, 100};
        static const int32_t blocks[] = {128, 128, 192, 256};
        keyBits = keys[selector & 3];
        blockBits = blocks[(selector >> 2) & 3];
        rawLength = selector & 0x10;
        inPlace = selector & 0x20;
    }
    bool usable() const { return keyBits != 100; }
    int32_t block() const { return blockBits / 8; }
    int32_t keyBits, blockBits;
    bool rawLength, inPlace;
};

struct Handle {
    Handle(const Setup &s) : id(crypt_aes_create(s.keyBits, s.blockBits)) { check(id != 0); }
    ~Handle() { crypt_aes_destroy(id); }
    int64_t id;
};

int32_t read_length(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return static_cast<int32_t>(v);
}

// Encrypts `plain` (length as given, possibly out of range) and checks the
// result; returns the ciphertext, empty when refused.
Bytes encrypt(const Setup &s, const Handle &h, const Bytes &plain, int32_t length) {
    const int32_t block = s.block();
    const bool fits = s.usable() && length >= 0 && length <= 4096 - (block - length % block);
    const size_t cipherLength = fits ? static_cast<size_t>(block * (length / block + 1)) : 0;
    Bytes out(std::max(cipherLength, size_t{1}));
    int32_t result;
    if (s.inPlace && fits) {
        out.assign(plain.begin(), plain.begin() + length);
        out.resize(cipherLength);
        result = crypt_aes_encrypt(h.id, out.data(), out.data(), length);
    } else {
        result = crypt_aes_encrypt(h.id, plain.data(), out.data(), length);
    }
    check(result == (fits ? 0 : -1));
    if (!fits) return {};
    out.resize(cipherLength);
    return out;
}

// Decrypts `cipher` and checks the result's range; returns the plaintext.
Bytes decrypt(const Setup &s, const Handle &h, const Bytes &cipher) {
    const int32_t length = static_cast<int32_t>(cipher.size());
    Bytes out = cipher;
    if (out.empty()) out.resize(1);
    const int32_t result = s.inPlace ? crypt_aes_decrypt(h.id, out.data(), out.data(), length)
                                     : crypt_aes_decrypt(h.id, cipher.data(), out.data(), length);
    check(result >= 0 && result < std::max(length, 1));
    if (result > 0) check(length % s.block() == 0 && length <= 4096 && s.usable());
    out.resize(static_cast<size_t>(result));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 + 32 + 4) return 0;
    const Setup s(data[0]);
    const uint8_t *key = data + 1;
    const Bytes payload(data + 37, data + size);
    int32_t length = static_cast<int32_t>(std::min(payload.size(), size_t{5000}));
    if (s.rawLength) length = read_length(data + 33);

    Handle enc(s), dec(s);
    crypt_aes_setEncryptKey(enc.id, key);
    crypt_aes_setDecryptKey(dec.id, key);

    // The plaintext buffer holds exactly the bytes a valid length covers.
    Bytes plain = payload;
    plain.resize(static_cast<size_t>(std::clamp(length, 1, 4096)));
    const Bytes cipher = encrypt(s, enc, plain, length);
    if (!cipher.empty()) {
        const Bytes back = decrypt(s, dec, cipher);
        check(static_cast<int32_t>(back.size()) == length);
        check(std::equal(back.begin(), back.end(), plain.begin()));
    }
    decrypt(s, dec, payload);
    return 0;
}
