// Class AES through the library's exports: known answers, parameters, both
// modes for every key and block length, in place, and misuse.
#include "dravikclient/AES.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "client/cipher_vectors.h"

namespace {

using namespace cipher_test;

// An encryption and a decryption object under one key.
struct KeyPair {
    // Lengths go in before the keys, because keying depends on the Nk that SetParameters stores.
    // Key must hold at least keyBits / 8 bytes.
    KeyPair(int keyBits, int blockBits, const Bytes &key) {
        enc.SetParameters(keyBits, blockBits);
        dec.SetParameters(keyBits, blockBits);
        enc.StartEncryption(key.data());
        dec.StartDecryption(key.data());
    }
    AES enc, dec;
};

TEST(AES, KnownAnswers) {
    for (const BlockVector &v : block_vectors()) {
        SCOPED_TRACE(testing::Message() << v.keyBits << "-bit key, " << v.blockBits << "-bit block");
        // The vectors carry no key; each one uses the counting pattern cut to its key length.
        KeyPair aes(v.keyBits, v.blockBits, counting(static_cast<size_t>(v.keyBits / 8)));
        const Bytes plain = hex(v.plain);
        Bytes out(plain.size());
        aes.enc.EncryptBlock(plain.data(), out.data());
        EXPECT_EQ(to_hex(out), v.cipher);
        // Source and destination are the same buffer, so this covers decryption in place as well
        // as the inverse; the lines after it do the same for encryption.
        aes.dec.DecryptBlock(out.data(), out.data());
        EXPECT_EQ(out, plain);
        out = plain;
        aes.enc.EncryptBlock(out.data(), out.data());
        EXPECT_EQ(to_hex(out), v.cipher);
    }
}

// FIPS-197 appendix A.1: the expanded key and its use in reverse for decryption.
TEST(AES, KeySchedules) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    KeyPair aes(128, 128, key);
    // Word 4 is the first one derived after the four key words, and word 43 is the last of the 4 *
    // (10 + 1) words that ten rounds need. The first byte sits in the low bits of each word.
    EXPECT_EQ(aes.enc.roundKeys[4], 0x17fefaa0u);   // bytes a0 fa fe 17
    EXPECT_EQ(aes.enc.roundKeys[43], 0xa60c63b6u);  // bytes b6 63 0c a6
    // Words 0 to 3 form the first round key and words 40 to 43 the last. Decryption starts with
    // the one encryption ends with, so the two groups trade places; the round keys between them
    // are not compared here.
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(aes.dec.roundKeys[c], aes.enc.roundKeys[40 + c]);
        EXPECT_EQ(aes.dec.roundKeys[40 + c], aes.enc.roundKeys[c]);
    }
}

TEST(AES, SetParameters) {
    struct Case {
        int keyBits, blockBits, blockSize, Nb, Nk, Nr;
    };
    // Nr follows the longer of key and block: max(Nk, Nb) + 6. A 128-bit key with a 192-bit block
    // gives max(4, 6) + 6 = 12.
    const Case cases[] = {
        {128, 128, 16, 4, 4, 10}, {192, 128, 16, 4, 6, 12}, {256, 128, 16, 4, 8, 14},
        {128, 192, 24, 6, 4, 12}, {192, 192, 24, 6, 6, 12}, {256, 192, 24, 6, 8, 14},
        {128, 256, 32, 8, 4, 14}, {192, 256, 32, 8, 6, 14}, {256, 256, 32, 8, 8, 14},
    };
    for (const Case &c : cases) {
        AES aes;
        aes.SetParameters(c.keyBits, c.blockBits);
        EXPECT_EQ(aes.blockSize, c.blockSize);
        EXPECT_EQ(aes.Nb, c.Nb);
        EXPECT_EQ(aes.Nk, c.Nk);
        EXPECT_EQ(aes.Nr, c.Nr) << c.keyBits << "/" << c.blockBits;
    }
}

TEST(AES, RejectedLengthsClearParametersButKeepBlockSize) {
    // Some pairs have just one bad length, such as {128, 100} and {100, 128}, so a single bad
    // value must be enough to reject both.
    const int rejected[][2] = {{16, 16}, {128, 100}, {100, 128}, {0, 0}, {-128, 128}, {128, 512}};
    for (const auto &lengths : rejected) {
        AES aes;
        // An accepted call comes first, so there are nonzero values to clear and a block size of
        // 24 that can be seen to survive.
        aes.SetParameters(256, 192);
        aes.SetParameters(lengths[0], lengths[1]);
        EXPECT_EQ(aes.Nb, 0);
        EXPECT_EQ(aes.Nk, 0);
        EXPECT_EQ(aes.Nr, 0);
        EXPECT_EQ(aes.blockSize, 24) << lengths[0] << "/" << lengths[1];
    }
}

// For every key and block length: ECB is the block transform applied block
// by block, CBC chains from a zero vector, decryption inverts both, in place
// equals out of place, and nothing carries over between calls.
TEST(AES, ModesForEveryLength) {
    // The fixed seed makes a failing combination repeat with the same keys and data.
    std::mt19937 rng(7);
    constexpr uint32_t kBlocks = 5;
    for (int keyBits : kLengths) {
        for (int blockBits : kLengths) {
            SCOPED_TRACE(testing::Message() << keyBits << "-bit key, " << blockBits << "-bit block");
            KeyPair aes(keyBits, blockBits, random_bytes(rng, static_cast<size_t>(keyBits / 8)));
            const size_t size = static_cast<size_t>(blockBits / 8);
            const Bytes plain = random_bytes(rng, kBlocks * size);

            // The expected results are built from EncryptBlock alone, independently of the mode
            // code under test. The chain starts as the zero vector.
            Bytes expectEcb(plain.size()), expectCbc(plain.size()), chain(size, 0);
            for (size_t k = 0; k < kBlocks; ++k) {
                aes.enc.EncryptBlock(&plain[k * size], &expectEcb[k * size]);
                // Chain holds the previous cipher block. After the XOR and the encryption in place
                // it is both the next CBC output and the value chained into the following block.
                for (size_t i = 0; i < size; ++i) chain[i] ^= plain[k * size + i];
                aes.enc.EncryptBlock(chain.data(), chain.data());
                std::copy(chain.begin(), chain.end(), expectCbc.begin() + static_cast<long>(k * size));
            }
            // Checks the expectation itself: XOR with a zero vector changes nothing, so the first
            // CBC block must equal the first ECB block.
            EXPECT_TRUE(std::equal(expectCbc.begin(), expectCbc.begin() + static_cast<long>(size),
                                   expectEcb.begin()));

            for (AES::BlockMode mode : {AES::ECB, AES::CBC}) {
                SCOPED_TRACE(mode == AES::ECB ? "ECB" : "CBC");
                const Bytes &expect = mode == AES::ECB ? expectEcb : expectCbc;
                Bytes out(plain.size());
                // The second call repeats the first with the same input. A chaining value kept in
                // the object would change the CBC output.
                for (int call = 0; call < 2; ++call) {
                    aes.enc.Encrypt(plain.data(), out.data(), kBlocks, mode);
                    EXPECT_EQ(out, expect);
                }
                Bytes inPlace = plain;
                aes.enc.Encrypt(inPlace.data(), inPlace.data(), kBlocks, mode);
                EXPECT_EQ(inPlace, expect);

                Bytes back(plain.size());
                aes.dec.Decrypt(out.data(), back.data(), kBlocks, mode);
                EXPECT_EQ(back, plain);
                // Decrypting in place overwrites cipher blocks that CBC still needs for the next
                // block, so this fails if the previous cipher block is not kept aside.
                aes.dec.Decrypt(inPlace.data(), inPlace.data(), kBlocks, mode);
                EXPECT_EQ(inPlace, plain);
            }
        }
    }
}

// The object is keyed for encryption first, and the later StartDecryption must fully replace that
// schedule. The cipher text comes from a separate object, so the rekeyed one only decrypts.
TEST(AES, OneObjectRekeyedForDecryption) {
    const Bytes key = counting(32);
    KeyPair reference(256, 128, key);
    const Bytes plain = counting(64);
    Bytes cipher(64), back(64);
    reference.enc.Encrypt(plain.data(), cipher.data(), 4, AES::CBC);
    AES aes;
    aes.SetParameters(256, 128);
    aes.StartEncryption(key.data());
    aes.StartDecryption(key.data());
    aes.Decrypt(cipher.data(), back.data(), 4, AES::CBC);
    EXPECT_EQ(back, plain);
}

TEST(AES, ZeroBlocksDoNothingWhateverTheMode) {
    KeyPair aes(128, 128, counting(16));
    const Bytes in(32, 1);
    Bytes out(32, 0xA5);
    // 2 is a mode that asserts in debug builds when there are blocks to process. With a count of
    // zero it has to return quietly in every build.
    for (int mode : {0, 1, 2, -1}) {
        aes.enc.Encrypt(in.data(), out.data(), 0, static_cast<AES::BlockMode>(mode));
        aes.dec.Decrypt(in.data(), out.data(), 0, static_cast<AES::BlockMode>(mode));
    }
    EXPECT_EQ(out, Bytes(32, 0xA5));
}

// Misuse: an unknown mode, or keying an object whose lengths were not
// accepted. Debug builds stop with the assertion; release builds write
// nothing.
#ifndef NDEBUG
TEST(AESDeathTest, UnknownModeAsserts) {
    KeyPair aes(128, 128, counting(16));
    Bytes buffer(32);
    // EXPECT_DEATH runs the statement in a child process and matches the text against its error
    // output, so the object and buffer are still usable for the second check.
    EXPECT_DEATH(aes.enc.Encrypt(buffer.data(), buffer.data(), 2, static_cast<AES::BlockMode>(2)),
                 "Unknown mode!");
    EXPECT_DEATH(aes.dec.Decrypt(buffer.data(), buffer.data(), 2, static_cast<AES::BlockMode>(2)),
                 "Unknown mode!");
}

TEST(AESDeathTest, KeyingWithoutParametersAsserts) {
    const Bytes key = counting(32);
    AES fresh;
    EXPECT_DEATH(fresh.StartEncryption(key.data()), "Nk > 0");
    AES rejected;
    // The 100-bit block is refused although the key length is valid, which leaves Nk at 0 just as
    // in an object that never had lengths.
    rejected.SetParameters(128, 100);
    EXPECT_DEATH(rejected.StartDecryption(key.data()), "Nk > 0");
    // KeyExpansion is called directly too, so the assertion has to cover that entry point and not
    // just the two Start calls.
    EXPECT_DEATH(rejected.KeyExpansion(key.data()), "Nk > 0");
}
#else
TEST(AES, UnknownModeWritesNothing) {
    KeyPair aes(128, 128, counting(16));
    const Bytes in(32, 1);
    // The input is all 1 and the output all 0xA5, so a plain copy of the input would be noticed as
    // well as an encryption.
    Bytes out(32, 0xA5);
    aes.enc.Encrypt(in.data(), out.data(), 2, static_cast<AES::BlockMode>(2));
    aes.dec.Decrypt(in.data(), out.data(), 2, static_cast<AES::BlockMode>(2));
    EXPECT_EQ(out, Bytes(32, 0xA5));
}

TEST(AES, KeyingWithoutParametersWritesNothing) {
    const Bytes key = counting(32);
    AES aes;
    aes.SetParameters(128, 128);
    aes.StartEncryption(key.data());
    // A byte copy of the whole roundKeys array, taken while it holds a valid schedule, to compare
    // against after the refused calls.
    const Bytes schedule(reinterpret_cast<uint8_t *>(aes.roundKeys),
                         reinterpret_cast<uint8_t *>(aes.roundKeys) + sizeof aes.roundKeys);
    aes.SetParameters(128, 100);
    // The key is shifted by one byte, so a schedule computed from it would differ from the saved
    // one; with the same key a rewrite could go unseen.
    aes.StartEncryption(key.data() + 1);
    aes.StartDecryption(key.data() + 1);
    EXPECT_TRUE(std::equal(schedule.begin(), schedule.end(), reinterpret_cast<uint8_t *>(aes.roundKeys)));
}
#endif

// Objects without accepted lengths encrypt and decrypt nothing.
TEST(AES, BlockCallsWithoutParametersWriteNothing) {
    // Two ways to have no usable lengths: never set, and refused because of the 64-bit block. Both
    // must behave alike.
    AES fresh, rejected;
    rejected.SetParameters(192, 64);
    // 64 bytes hold two blocks of the largest size, 32 bytes, so even a call that wrongly did the
    // work would stay inside the buffers.
    const Bytes in(64, 1);
    for (AES *aes : {&fresh, &rejected}) {
        Bytes out(64, 0xA5);
        aes->EncryptBlock(in.data(), out.data());
        aes->DecryptBlock(in.data(), out.data());
        aes->Encrypt(in.data(), out.data(), 2, AES::ECB);
        aes->Decrypt(in.data(), out.data(), 2, AES::CBC);
        EXPECT_EQ(out, Bytes(64, 0xA5));
    }
}

// Run alone (as ctest does), this is the process's first construction: the
// tables are built exactly once while every thread waits for them.
TEST(AES, ConcurrentFirstConstruction) {
    // The vector has to fit the buffers in the threads: a key of at most 32 bytes and a 16-byte
    // block.
    const BlockVector &v = block_vectors()[2];
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The results are read only after the joins.
    std::vector<std::string> results(8);
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            KeyPair aes(v.keyBits, v.blockBits, counting(32));
            Bytes out(16);
            aes.enc.EncryptBlock(hex(v.plain).data(), out.data());
            results[t] = to_hex(out);
        });
    for (auto &thread : threads) thread.join();
    for (const std::string &r : results) EXPECT_EQ(r, v.cipher);
}

}  // namespace
