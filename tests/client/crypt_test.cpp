// Packet cipher: the packet vectors, length limits and rejects (guarded
// output), wider blocks, bad handles, and agreement with OpenSSL's AES-ECB
// with PKCS#7 padding.
#include "dravikclient/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "client/cipher_vectors.h"
#include "dravikclient/AES.h"

namespace {

using namespace cipher_test;

constexpr uint8_t kGuard = 0xA5;
// 4096 bytes is the longest ciphertext the tests expect to be accepted. The 64 bytes beyond it
// keep a small overrun inside the vector, where it shows as a changed guard byte.
constexpr size_t kRoom = 4096 + 64;

// Two handles under one key: one per direction.
struct Packets {
    // The key must hold keyBits / 8 bytes. The handles are created before either key call, and
    // each gets a key for its own direction only.
    Packets(int keyBits, const Bytes &key, int blockBits = 128)
        : enc(crypt_aes_create(keyBits, blockBits)), dec(crypt_aes_create(keyBits, blockBits)) {
        crypt_aes_setEncryptKey(enc, key.data());
        crypt_aes_setDecryptKey(dec, key.data());
    }
    ~Packets() {
        crypt_aes_destroy(enc);
        crypt_aes_destroy(dec);
    }
    // The ciphertext of `plain`, sized by the guard bytes left untouched.
    Bytes encrypt(const Bytes &plain, int32_t *result = nullptr) const {
        // The whole guarded buffer is returned, not just the ciphertext, so callers cut it with
        // head() and check the rest with untouched_from().
        Bytes out(kRoom, kGuard);
        const int32_t r =
            crypt_aes_encrypt(enc, plain.data(), out.data(), static_cast<int32_t>(plain.size()));
        if (result) *result = r;
        return out;
    }
    Bytes decrypt(const Bytes &cipher, int32_t *length) const {
        // The plaintext buffer is guarded in the same way. `length` receives the raw return value,
        // which is 0 both for a refused packet and for an empty plaintext.
        Bytes out(kRoom, kGuard);
        *length = crypt_aes_decrypt(dec, cipher.data(), out.data(), static_cast<int32_t>(cipher.size()));
        return out;
    }
    int64_t enc, dec;
};

// n must not exceed bytes.size(), since the range is copied unchecked.
Bytes head(const Bytes &bytes, size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

bool untouched_from(const Bytes &bytes, size_t from) {
    return std::all_of(bytes.begin() + static_cast<long>(from), bytes.end(),
                       [](uint8_t b) { return b == kGuard; });
}

// The 3 bytes 61 62 63 are filled up with thirteen bytes of 0d to one block. The 16-byte message
// already fills a block, so a second one made only of padding follows, and its first 32 hex digits
// are the 128-bit block vector because ECB enciphers each block on its own.
TEST(Crypt, PacketVectors) {
    Packets p(128, counting(16));
    EXPECT_EQ(to_hex(head(p.encrypt(hex("616263")), 16)), "b08b1f809a035064420d1d754022ab55");
    EXPECT_EQ(to_hex(head(p.encrypt(hex("00112233445566778899aabbccddeeff")), 32)),
              "69c4e0d86a7b0430d8cdb78070b4c55a954f64f2e4e86e9eee82d20216684899");
}

TEST(Crypt, LengthsRoundTrip) {
    Packets p(128, counting(16));
    std::mt19937 rng(1);
    // The lengths sit on both sides of the block boundaries. 4095 is the longest accepted, as it
    // pads to exactly 4096.
    for (size_t length : {0, 1, 15, 16, 17, 31, 32, 160, 4080, 4095}) {
        SCOPED_TRACE(length);
        const Bytes plain = random_bytes(rng, length);
        // At least one padding byte is added, so 15 gives 16 but 16 gives 32.
        const size_t cipherLength = 16 * (length / 16 + 1);
        // Starts at a value other than success, so a result that was not stored would fail the
        // check below.
        int32_t result = 1;
        const Bytes cipher = p.encrypt(plain, &result);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(untouched_from(cipher, cipherLength));
        // A second run over the same handle must give the same bytes: nothing from one packet may
        // carry over into the next.
        EXPECT_EQ(p.encrypt(plain), cipher);

        int32_t recovered = -1;
        const Bytes back = p.decrypt(head(cipher, cipherLength), &recovered);
        EXPECT_EQ(recovered, static_cast<int32_t>(length));
        EXPECT_EQ(head(back, length), plain);
        // The padding has to stay out of the caller's buffer; only the plaintext itself may be
        // written there.
        EXPECT_TRUE(untouched_from(back, length));
    }
}

TEST(Crypt, InPlace) {
    Packets p(192, counting(24));
    std::mt19937 rng(2);
    const Bytes plain = random_bytes(rng, 100);
    const Bytes cipher = head(p.encrypt(plain), 112);
    Bytes buffer = plain;
    // 100 bytes pad to 112, so the buffer needs room for 12 more bytes before the ciphertext can
    // replace the plaintext in it.
    buffer.resize(112);
    EXPECT_EQ(crypt_aes_encrypt(p.enc, buffer.data(), buffer.data(), 100), 0);
    EXPECT_EQ(buffer, cipher);
    // Decryption also reads and writes the same buffer, and returns the 100 bytes left once the
    // padding is off.
    EXPECT_EQ(crypt_aes_decrypt(p.dec, buffer.data(), buffer.data(), 112), 100);
    EXPECT_EQ(head(buffer, 100), plain);
}

// Ciphertexts whose last block deciphers to a chosen last byte.
Bytes forged(const Bytes &key, size_t blocks, uint8_t lastByte) {
    // The raw cipher adds no padding, so the last byte chosen here is exactly what the packet
    // decryption finds where it expects the pad length.
    AES aes;
    aes.SetParameters(128, 128);
    aes.StartEncryption(key.data());
    Bytes plain(16 * blocks, 0x33);
    plain.back() = lastByte;
    Bytes cipher(plain.size());
    // The length is counted in blocks here, not in bytes as in the packet calls.
    aes.Encrypt(plain.data(), cipher.data(), static_cast<uint32_t>(blocks), AES::ECB);
    return cipher;
}

TEST(Crypt, RejectedPacketsWriteNothing) {
    const Bytes key = counting(16);
    Packets p(128, key);
    struct Case {
        size_t blocks;
        uint8_t lastByte;
    };
    // Pad 0, above 16, or as long as the packet (empty plaintext).
    for (Case c : {Case{1, 0}, Case{1, 17}, Case{1, 255}, Case{2, 0}, Case{2, 32}, Case{1, 16}}) {
        int32_t length = -1;
        // Length 0 alone would not prove a rejection, so the guard bytes must also show that no
        // deciphered data reached the output.
        const Bytes out = p.decrypt(forged(key, c.blocks, c.lastByte), &length);
        EXPECT_EQ(length, 0) << c.blocks << " blocks, last byte " << int(c.lastByte);
        EXPECT_TRUE(untouched_from(out, 0));
    }
    int32_t length = -1;
    // The accepted counterpart: the last byte says 16 while the other fifteen bytes of that block
    // are 0x33. Only the last byte is consulted, so the second block is dropped and the first
    // comes back.
    EXPECT_EQ(head(p.decrypt(forged(key, 2, 16), &length), 16), Bytes(16, 0x33));
    EXPECT_EQ(length, 16);
}

TEST(Crypt, LengthsOutsideTheWorkingBufferAreRefused) {
    Packets p(128, counting(16));
    const Bytes input(kRoom, 0);
    // 4096 is refused although it fits the limit itself, because its padding would need another
    // block, 4112 bytes in all. INT_MAX would overflow if it were rounded up before being
    // compared.
    for (int32_t length : {-1, -16, INT_MIN, 4096, 4097, INT_MAX}) {
        Bytes out(kRoom, kGuard);
        EXPECT_EQ(crypt_aes_encrypt(p.enc, input.data(), out.data(), length), -1) << length;
        EXPECT_TRUE(untouched_from(out, 0));
    }
    // Not a positive multiple of the block, or beyond 4096 bytes.
    for (int32_t length : {0, -16, 1, 15, 17, 4095, 4097, 4112, INT_MIN, INT_MAX}) {
        Bytes out(kRoom, kGuard);
        EXPECT_EQ(crypt_aes_decrypt(p.dec, input.data(), out.data(), length), 0) << length;
        EXPECT_TRUE(untouched_from(out, 0));
    }
}

// Handles for 192- and 256-bit blocks pad to their own block length.
TEST(Crypt, WiderBlocksPadToTheirBlockLength) {
    std::mt19937 rng(3);
    for (int blockBits : {192, 256}) {
        const size_t block = static_cast<size_t>(blockBits / 8);
        const Bytes key = random_bytes(rng, 32);
        Packets p(256, key, blockBits);
        // Deciphers without removing the padding, so that the pad bytes themselves can be compared
        // below.
        AES raw;
        raw.SetParameters(256, blockBits);
        raw.StartDecryption(key.data());
        // One byte less than the largest whole number of blocks within 4096. For 24-byte blocks
        // that is 170 * 24 - 1 = 4079, for 32-byte blocks 4095.
        const size_t longest = 4096 / block * block - 1;
        for (size_t length : {size_t{0}, size_t{1}, block - 1, block, block + 1, size_t{100}, longest}) {
            SCOPED_TRACE(testing::Message() << blockBits << "-bit block, length " << length);
            const Bytes plain = random_bytes(rng, length);
            const size_t cipherLength = block * (length / block + 1);
            int32_t result = 1;
            const Bytes cipher = p.encrypt(plain, &result);
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(untouched_from(cipher, cipherLength));

            Bytes padded(cipherLength);
            raw.Decrypt(cipher.data(), padded.data(), static_cast<uint32_t>(cipherLength / block), AES::ECB);
            EXPECT_EQ(head(padded, length), plain);
            // Each pad byte holds the pad length: with 24-byte blocks, a 1-byte message is
            // followed by 23 bytes of value 23.
            EXPECT_EQ(Bytes(padded.begin() + static_cast<long>(length), padded.end()),
                      Bytes(cipherLength - length, static_cast<uint8_t>(cipherLength - length)));

            int32_t recovered = -1;
            const Bytes back = p.decrypt(head(cipher, cipherLength), &recovered);
            EXPECT_EQ(recovered, static_cast<int32_t>(length));
            EXPECT_EQ(head(back, length), plain);
        }
        Bytes out(kRoom, kGuard);
        // One byte more fills the last block, so padding would need another: 4080 would become
        // 4104 with 24-byte blocks.
        EXPECT_EQ(crypt_aes_encrypt(p.enc, out.data(), out.data(), static_cast<int32_t>(longest + 1)), -1);
        // 40 or 48 bytes are more than one block but not a whole number of them. 48 would pass if
        // the length were checked against 16-byte blocks instead of the handle's 32.
        EXPECT_EQ(crypt_aes_decrypt(p.dec, out.data(), out.data(), static_cast<int32_t>(block + 16)), 0);
    }
}

// Handle 0 and handles whose lengths were rejected: nothing happens.
TEST(Crypt, UnusableHandlesDoNothing) {
    const Bytes key = counting(32), input(64, 0x10);
    // Lengths are given in bits, so a key length of 16 is rejected. The call still returns a
    // nonzero handle, which has to be destroyed like any other.
    const int64_t rejected = crypt_aes_create(16, 128);
    ASSERT_NE(rejected, 0);
    for (int64_t handle : {int64_t{0}, rejected}) {
        crypt_aes_setEncryptKey(handle, key.data());
        crypt_aes_setDecryptKey(handle, key.data());
        Bytes out(kRoom, kGuard);
        EXPECT_EQ(crypt_aes_encrypt(handle, input.data(), out.data(), 16), -1);
        EXPECT_EQ(crypt_aes_decrypt(handle, input.data(), out.data(), 16), 0);
        EXPECT_TRUE(untouched_from(out, 0));
    }
    crypt_aes_destroy(rejected);
    crypt_aes_destroy(0);
}

// A handle refuses packets until its first key call, of either direction;
// before it, its key schedule is all zeros.
TEST(Crypt, NeverKeyedHandlesRefusePackets) {
    // 32 key bytes cover the longest key in the table; shorter keys use the front of them.
    const Bytes key = counting(32), plain(40, 0x5C);
    const struct {
        int keyBits, blockBits;
    } cases[] = {{128, 128}, {192, 128}, {256, 128}, {256, 192}, {128, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.keyBits << "-bit key, " << c.blockBits << "-bit block");
        const int64_t enc = crypt_aes_create(c.keyBits, c.blockBits),
                      dec = crypt_aes_create(c.keyBits, c.blockBits);
        ASSERT_NE(enc, 0);
        ASSERT_NE(dec, 0);
        Bytes out(kRoom, kGuard);
        EXPECT_EQ(crypt_aes_encrypt(enc, plain.data(), out.data(), 40), -1);
        EXPECT_EQ(crypt_aes_decrypt(dec, plain.data(), out.data(), 32), 0);
        EXPECT_TRUE(untouched_from(out, 0));

        crypt_aes_setEncryptKey(enc, key.data());
        crypt_aes_setDecryptKey(dec, key.data());
        // The padded size of 40 bytes: 48 for 16- and 24-byte blocks, 64 for 32-byte blocks.
        const int32_t cipherLength = c.blockBits / 8 * (40 / (c.blockBits / 8) + 1);
        // The same handle that refused the packet must accept it once keyed, so the refusal leaves
        // no lasting mark.
        EXPECT_EQ(crypt_aes_encrypt(enc, plain.data(), out.data(), 40), 0);
        Bytes back(kRoom, kGuard);
        EXPECT_EQ(crypt_aes_decrypt(dec, out.data(), back.data(), cipherLength), 40);
        EXPECT_EQ(head(back, 40), plain);
        crypt_aes_destroy(enc);
        crypt_aes_destroy(dec);
    }
}

// A second destroy of one handle is a double free, and the allocator sees it
// as one: the wipe leaves the allocator's words of the released block alone.
TEST(CryptDeathTest, DestroyingAHandleTwiceIsCaught) {
    // In this style googletest starts the test program afresh for the child instead of continuing
    // from a bare fork, which is more dependable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the abort does not end this one. The dot in the
    // pattern accepts both "double free" and "double-free", as allocators and sanitizers word the
    // report differently.
    EXPECT_DEATH(
        {
            const int64_t handle = crypt_aes_create(128, 128);
            crypt_aes_setEncryptKey(handle, counting(16).data());
            crypt_aes_destroy(handle);
            crypt_aes_destroy(handle);
        },
        "double.free|use-after-free");
}

// OpenSSL's AES-ECB with PKCS#7 padding, the reference peer of the format.
struct OpenSslEcb {
    explicit OpenSslEcb(int keyBits)
        : cipher(keyBits == 128   ? EVP_aes_128_ecb()
                 : keyBits == 192 ? EVP_aes_192_ecb()
                                  : EVP_aes_256_ecb()),
          ctx(EVP_CIPHER_CTX_new()) {}
    ~OpenSslEcb() { EVP_CIPHER_CTX_free(ctx); }
    // Each run initialises the context again, so one object serves both directions and any number
    // of packets. OpenSSL pads by default after that.
    Bytes run(bool encrypt, const Bytes &key, const Bytes &in) {
        // Encryption can add up to one whole block to the input.
        Bytes out(in.size() + 16);
        int n = 0, tail = 0;
        EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
        EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
        // Update may hold back bytes, on decryption the last block whose padding must still be
        // checked. Final writes what remains after the first n bytes, so the true length is n +
        // tail.
        EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
        out.resize(static_cast<size_t>(n + tail));
        return out;
    }
    const EVP_CIPHER *cipher;
    EVP_CIPHER_CTX *ctx;
};

TEST(Crypt, AgreesWithOpenSsl) {
    std::mt19937 rng(4);
    // Each length up to 199 and from 3900 to 4095 is tried; between them, random steps of 1 to 97
    // keep the run short while still reaching varied remainders.
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 200; ++n) lengths.push_back(n);
    for (size_t n = 200; n < 3900; n += 1 + rng() % 97) lengths.push_back(n);
    for (size_t n = 3900; n < 4096; ++n) lengths.push_back(n);
    for (int keyBits : kLengths) {
        const Bytes key = random_bytes(rng, static_cast<size_t>(keyBits / 8));
        Packets p(keyBits, key);
        OpenSslEcb peer(keyBits);
        for (size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << keyBits << "-bit key, length " << length);
            const Bytes plain = random_bytes(rng, length);
            const Bytes theirs = peer.run(true, key, plain);
            // ASSERT rather than EXPECT, so that the first mismatch ends the test instead of
            // repeating over the remaining lengths.
            ASSERT_EQ(head(p.encrypt(plain), theirs.size()), theirs);
            int32_t recovered = -1;
            // Their ciphertext goes into our decryption, so both directions are checked against
            // the peer rather than only against each other.
            const Bytes back = p.decrypt(theirs, &recovered);
            ASSERT_EQ(recovered, static_cast<int32_t>(length));
            ASSERT_EQ(head(back, length), plain);
            ASSERT_EQ(peer.run(false, key, theirs), plain);
        }
    }
}

}  // namespace
