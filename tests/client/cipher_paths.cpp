// The cipher's internals, built from its objects: the derived tables against
// an independent computation, and the table rounds against every hardware
// rounds variant this processor has, bit for bit.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "cipher/AES_internal.h"
#include "client/cipher_vectors.h"
#include "dravikclient/AES.h"
#include "dravikclient/crypt.h"

namespace dravik {
// Readable parameter values in test output.
void PrintTo(AesRounds rounds, std::ostream *os) {
    *os << (rounds == AesRounds::Tables ? "Tables" : rounds == AesRounds::AesNi ? "AesNi" : "Vaes");
}
}  // namespace dravik

namespace {

using namespace cipher_test;
using dravik::AesRounds;

// Fills the output buffers in MatchTables, so that a write beyond the last block shows up.
constexpr uint8_t kGuardByte = 0xA5;

// Field arithmetic written differently from the library: shift-and-add with
// xtime, inverse as x^254.
uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Adds, by XOR, the doubled values of a for which b has a bit set. For 0x63 times 3 that is 0x63 ^
// 0xC6 = 0xA5.
uint8_t mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1) p ^= a;
    return p;
}

// Nonzero field elements satisfy x^255 = 1, so x^254 is the inverse. For x = 0 the product is 0,
// which is also the value the cipher uses.
uint8_t inverse(uint8_t x) {
    uint8_t result = 1;
    for (int i = 0; i < 254; ++i) result = mul(result, x);
    return result;
}

// The shift is done in int, so the cast is needed to drop the bits pushed above the byte.
uint8_t rotl(uint8_t b, int n) { return static_cast<uint8_t>((b << n) | (b >> (8 - n))); }

// The affine step on the inverse. For x = 1 the inverse is 1, the rotations combine to 0x1F, and
// 0x1F ^ 0x63 = 0x7C, the second byte in the Samples test.
uint8_t sbox(uint8_t x) {
    const uint8_t b = inverse(x);
    return static_cast<uint8_t>(b ^ rotl(b, 1) ^ rotl(b, 2) ^ rotl(b, 3) ^ rotl(b, 4) ^ 0x63);
}

// The first byte goes in the low bits: C6, 63, 63, A5 become 0xa56363c6, the first entry of T[0].
uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}

uint32_t rotl8(uint32_t w) { return (w << 8) | (w >> 24); }

class CipherTables : public testing::Test {
   protected:
    void SetUp() override {
        // Constructing an AES builds the tables, so one has to exist before they are fetched, even
        // when this test runs alone in its process.
        AES first;
        tables = dravik::aes_tables();
    }
    dravik::AesTables tables;
};

TEST_F(CipherTables, Samples) {
    EXPECT_EQ(to_hex(Bytes(tables.byte_sub, tables.byte_sub + 16)), "637c777bf26b6fc53001672bfed7ab76");
    EXPECT_EQ(to_hex(Bytes(tables.inv_byte_sub, tables.inv_byte_sub + 16)),
              "52096ad53036a538bf40a39e81f3d7fb");
    EXPECT_EQ(to_hex(Bytes(tables.gf2_8_inv, tables.gf2_8_inv + 8)), "00018df6cb527bd1");
    // The constants start at index 1 and double in the field: 0x80 at index 8 wraps to 0x1B at 9.
    // They repeat after 51 steps, so index 52 is 1 again. Entries 0 and 59 are zero.
    EXPECT_EQ(tables.Rcon[0], 0u);
    EXPECT_EQ(tables.Rcon[1], 1u);
    EXPECT_EQ(tables.Rcon[9], 0x1bu);
    EXPECT_EQ(tables.Rcon[10], 0x36u);
    EXPECT_EQ(tables.Rcon[52], 0x01u);
    EXPECT_EQ(tables.Rcon[58], 0x40u);
    EXPECT_EQ(tables.Rcon[59], 0u);
    // The first four values are one word rotated by a byte each time; the last four are the bare
    // substituted byte in each of the four positions.
    const uint32_t firstT[8] = {0xa56363c6, 0x6363c6a5, 0x63c6a563, 0xc6a56363,
                                0x63,       0x6300,     0x630000,   0x63000000};
    const uint32_t firstI[8] = {0x50a7f451, 0xa7f45150, 0xf45150a7, 0x5150a7f4,
                                0x52,       0x5200,     0x520000,   0x52000000};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(tables.T[k][0], firstT[k]) << "T" << k;
        EXPECT_EQ(tables.I[k][0], firstI[k]) << "I" << k;
    }
}

TEST_F(CipherTables, EveryEntry) {
    // Each constant is checked against the one before it, starting from Rcon[1], which Samples
    // pins to 1. The zero entries at both ends do not follow the rule and are left out.
    for (int i = 2; i <= 58; ++i) EXPECT_EQ(tables.Rcon[i], xtime(static_cast<uint8_t>(tables.Rcon[i - 1])));
    for (int x = 0; x < 256; ++x) {
        SCOPED_TRACE(x);
        const uint8_t s = sbox(static_cast<uint8_t>(x));
        ASSERT_EQ(tables.gf2_8_inv[x], x ? inverse(static_cast<uint8_t>(x)) : 0);
        ASSERT_EQ(tables.byte_sub[x], s);
        // Indexed by s and not x. The substitution is one-to-one, so the loop still reaches all
        // 256 entries of the inverse table.
        ASSERT_EQ(tables.inv_byte_sub[s], x);
        const uint8_t t = tables.inv_byte_sub[x];
        const uint32_t t0 = word(mul(s, 2), s, s, mul(s, 3));
        const uint32_t i0 = word(mul(t, 0x0e), mul(t, 0x09), mul(t, 0x0d), mul(t, 0x0b));
        for (int k = 0; k < 4; ++k) {
            // Only k = 0 is computed from scratch. Each later table is compared with a rotation of
            // the previous one, which the preceding pass has already verified.
            ASSERT_EQ(tables.T[k][x], k ? rotl8(tables.T[k - 1][x]) : t0);
            ASSERT_EQ(tables.I[k][x], k ? rotl8(tables.I[k - 1][x]) : i0);
            ASSERT_EQ(tables.T[4 + k][x], uint32_t{s} << (8 * k));
            ASSERT_EQ(tables.I[4 + k][x], uint32_t{t} << (8 * k));
        }
    }
}

// Every byte of every table, as one string.
Bytes snapshot(const dravik::AesTables &t) {
    Bytes all(t.gf2_8_inv, t.gf2_8_inv + 256);
    all.insert(all.end(), t.byte_sub, t.byte_sub + 256);
    all.insert(all.end(), t.inv_byte_sub, t.inv_byte_sub + 256);
    auto words = [&all](const uint32_t *w, size_t n) {
        all.insert(all.end(), reinterpret_cast<const uint8_t *>(w), reinterpret_cast<const uint8_t *>(w + n));
    };
    words(t.Rcon, 60);
    for (int k = 0; k < 8; ++k) {
        words(t.T[k], 256);
        words(t.I[k], 256);
    }
    return all;
}

TEST_F(CipherTables, LaterConstructionsLeaveThemAlone) {
    // Snapshot copies the bytes, so the comparison is between contents before and after the second
    // construction and not between addresses.
    const Bytes before = snapshot(tables);
    AES second;
    EXPECT_EQ(snapshot(tables), before);
}

// Runs each test once per rounds variant the processor supports, restoring
// the best variant afterwards.
class CipherRounds : public testing::TestWithParam<AesRounds> {
   protected:
    void SetUp() override {
        // Selection fails when the processor lacks the instructions; the test is then skipped,
        // since running it on other rounds would pass without testing this variant.
        if (!dravik::aes_select_rounds(GetParam())) GTEST_SKIP() << "processor lacks these instructions";
    }
    // The selection outlasts a single test, so it is put back for whatever runs next in the
    // process.
    void TearDown() override { dravik::aes_select_rounds(dravik::aes_best_rounds()); }

    // The same call with the table rounds, the reference.
    template <class F>
    static void with_tables(F &&f) {
        // Remembers the variant under test and selects it again afterwards, so code after the call
        // runs on that variant and not on the tables.
        const AesRounds rounds = dravik::aes_current_rounds();
        dravik::aes_select_rounds(AesRounds::Tables);
        f();
        dravik::aes_select_rounds(rounds);
    }
};

std::string rounds_name(const testing::TestParamInfo<AesRounds> &info) {
    // PrintToString finds the PrintTo overload above, which must sit in the namespace of AesRounds
    // for that. Its names are purely alphanumeric, as GoogleTest requires of parameter names.
    return testing::PrintToString(info.param);
}

INSTANTIATE_TEST_SUITE_P(Rounds, CipherRounds,
                         testing::Values(AesRounds::Tables, AesRounds::AesNi, AesRounds::Vaes), rounds_name);

// Block length is fixed at 128 bits, the only size the processor's AES instructions work on.
struct KeyPair {
    KeyPair(int keyBits, const Bytes &key) {
        enc.SetParameters(keyBits, 128);
        dec.SetParameters(keyBits, 128);
        enc.StartEncryption(key.data());
        dec.StartDecryption(key.data());
    }
    AES enc, dec;
};

TEST_P(CipherRounds, KnownAnswers) {
    for (const BlockVector &v : block_vectors()) {
        if (v.blockBits != 128) continue;
        KeyPair aes(v.keyBits, counting(static_cast<size_t>(v.keyBits / 8)));
        Bytes block = hex(v.plain);
        aes.enc.EncryptBlock(block.data(), block.data());
        EXPECT_EQ(to_hex(block), v.cipher);
        aes.dec.DecryptBlock(block.data(), block.data());
        EXPECT_EQ(to_hex(block), v.plain);
    }
}

// Random keys and runs of 0 to 40 blocks (every tail of the pipelines) and
// 256: ECB and CBC in both directions, out of place and in place, equal to
// the table rounds.
TEST_P(CipherRounds, MatchTables) {
    // Each variant has its own seed, so the variants are tried on different keys and data.
    std::mt19937 rng(static_cast<unsigned>(GetParam()) + 11);
    std::vector<uint32_t> counts;
    for (uint32_t n = 0; n <= 40; ++n) counts.push_back(n);
    counts.push_back(256);
    for (int keyBits : kLengths) {
        for (uint32_t blocks : counts) {
            SCOPED_TRACE(testing::Message() << keyBits << "-bit key, " << blocks << " blocks");
            KeyPair aes(keyBits, random_bytes(rng, static_cast<size_t>(keyBits / 8)));
            // One block more than will be processed. The extra 16 bytes let the checks below
            // detect a write past the end.
            const Bytes in = random_bytes(rng, 16 * blocks + 16);
            for (AES::BlockMode mode : {AES::ECB, AES::CBC}) {
                // Both directions take the same random input. Decryption needs no genuine cipher
                // text here, since any block can be deciphered and only agreement with the tables
                // matters.
                for (const AES *cipher : {&aes.enc, &aes.dec}) {
                    auto run = [&](const uint8_t *src, uint8_t *dst) {
                        if (cipher == &aes.enc)
                            cipher->Encrypt(src, dst, blocks, mode);
                        else
                            cipher->Decrypt(src, dst, blocks, mode);
                    };
                    Bytes expect(in.size(), kGuardByte), out(in.size(), kGuardByte), inPlace = in;
                    with_tables([&] { run(in.data(), expect.data()); });
                    run(in.data(), out.data());
                    run(inPlace.data(), inPlace.data());
                    // Compares the whole buffers, including the guard block after the data. With 0
                    // blocks that means nothing at all may be written.
                    ASSERT_EQ(out, expect) << (mode == AES::ECB ? "ECB" : "CBC");
                    // The in-place buffer began as a copy of the input, so its last 16 bytes must
                    // still equal the input and are checked separately from the processed blocks.
                    ASSERT_TRUE(std::equal(expect.begin(), expect.end() - 16, inPlace.begin()));
                    ASSERT_TRUE(std::equal(in.end() - 16, in.end(), inPlace.end() - 16));
                }
            }
            Bytes expect(16), out(16);
            with_tables([&] { aes.dec.DecryptBlock(in.data(), expect.data()); });
            aes.dec.DecryptBlock(in.data(), out.data());
            ASSERT_EQ(out, expect);
        }
    }
}

// CBC against OpenSSL with a zero vector, for every key length.
TEST_P(CipherRounds, CbcAgreesWithOpenSsl) {
    std::mt19937 rng(5);
    // The order has to match kLengths, because the same index picks the OpenSSL cipher and the key
    // length.
    const EVP_CIPHER *ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    for (int i = 0; i < 3; ++i) {
        const int keyBits = kLengths[i];
        const Bytes key = random_bytes(rng, static_cast<size_t>(keyBits / 8)), iv(16, 0);
        const Bytes plain = random_bytes(rng, 16 * 37);
        Bytes theirs(plain.size()), ours(plain.size());
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, ciphers[i], nullptr, key.data(), iv.data());
        // The 592 bytes are a whole number of blocks. Without padding, the update call delivers
        // all of them and the output keeps the size of the input.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, theirs.data(), &n, plain.data(), static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_free(ctx);
        KeyPair aes(keyBits, key);
        aes.enc.Encrypt(plain.data(), ours.data(), 37, AES::CBC);
        EXPECT_EQ(ours, theirs) << keyBits;
        // Deciphers OpenSSL's output and not our own, so an error shared by both of our directions
        // could not cancel out.
        aes.dec.Decrypt(theirs.data(), ours.data(), 37, AES::CBC);
        EXPECT_EQ(ours, plain) << keyBits;
    }
}

// Packets of random lengths, enciphered by both rounds.
TEST_P(CipherRounds, PacketsMatchTables) {
    std::mt19937 rng(6);
    for (int keyBits : kLengths) {
        const Bytes key = random_bytes(rng, static_cast<size_t>(keyBits / 8));
        const int64_t enc = crypt_aes_create(keyBits, 128), dec = crypt_aes_create(keyBits, 128);
        crypt_aes_setEncryptKey(enc, key.data());
        crypt_aes_setDecryptKey(dec, key.data());
        for (int trial = 0; trial < 60; ++trial) {
            // Half of the trials stay below 200 bytes, where the short tails lie; the rest go up
            // to 4095.
            const int32_t length = static_cast<int32_t>(trial < 30 ? rng() % 200 : rng() % 4096);
            // Padding always adds 1 to 16 bytes: length 15 gives 16, and length 16 gives 32. The
            // longest packet, 4095, becomes 4096 and just fits the buffers.
            const int32_t cipherLength = 16 * (length / 16 + 1);
            const Bytes plain = random_bytes(rng, static_cast<size_t>(length));
            Bytes expect(4096), out(4096), back(4096);
            with_tables([&] { crypt_aes_encrypt(enc, plain.data(), expect.data(), length); });
            ASSERT_EQ(crypt_aes_encrypt(enc, plain.data(), out.data(), length), 0);
            // All 4096 bytes are compared, so the padding and the untouched rest of the buffer
            // must agree too, not just the packet.
            ASSERT_EQ(out, expect) << length;
            // Encryption returns 0 on success, while decryption returns the length left after the
            // padding is removed, which must be the original one.
            ASSERT_EQ(crypt_aes_decrypt(dec, out.data(), back.data(), cipherLength), length);
            ASSERT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
        }
        crypt_aes_destroy(enc);
        crypt_aes_destroy(dec);
    }
}

}  // namespace
