// RTP framing, packet protection, key files and the replay window of the
// call's network path. The wire format is checked against OpenSSL computing
// the same HKDF keys, AES-256-CTR ciphertext and HMAC-SHA-256 tag.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "net/codec.h"
#include "net/protect.h"
#include "net/rtp.h"

namespace {

const uint8_t kSecret[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<uint8_t> reference_hkdf(const uint8_t *info, size_t info_length) {
    std::vector<uint8_t> out(32);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    size_t length = out.size();
    const char salt[] = "dravik rtp v2";
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char *>(salt), sizeof salt - 1);
    EVP_PKEY_CTX_set1_hkdf_key(ctx, kSecret, sizeof kSecret);
    EVP_PKEY_CTX_add1_hkdf_info(ctx, info, static_cast<int>(info_length));
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &length), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

RtpHeader header(uint16_t seq, uint32_t ts, uint32_t ssrc, bool stamp = false) {
    RtpHeader h;
    h.payload_type = kPayloadL16;
    h.sequence = seq;
    h.timestamp = ts;
    h.ssrc = ssrc;
    h.has_stamp = stamp;
    h.stamp_ns = stamp ? 0x0102030405060708ull : 0;
    return h;
}

RtpHeader with_stages(RtpHeader h) {
    h.has_stages = true;
    h.stages = StampStages{1067, 2, 0xFFFF, 288, 1000};
    return h;
}

TEST(Rtp, HeaderBytesAndRoundTrip) {
    const RtpHeader cases[] = {header(0, 0, 0), header(65535, 0xFFFFFFFFu, 0xDEADBEEF),
                               header(4660, 0x11223344, 0x55667788, true),
                               with_stages(header(4661, 0x11223344, 0x55667788, true))};
    for (const RtpHeader &h : cases) {
        uint8_t bytes[kRtpHeaderBytes + kStagesExtensionBytes + 16] = {};
        const size_t n = write_rtp_header(h, bytes);
        ASSERT_EQ(n, h.has_stages ? 36u : h.has_stamp ? 28u : 12u);
        EXPECT_EQ(bytes[0], h.has_stamp ? 0x90 : 0x80);  // V=2, X
        EXPECT_EQ(bytes[1], kPayloadL16);
        EXPECT_EQ(bytes[2] << 8 | bytes[3], h.sequence);
        EXPECT_EQ(static_cast<uint32_t>(bytes[8]) << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11],
                  h.ssrc);
        RtpHeader back;
        size_t at = 0;
        Reject cause;
        ASSERT_TRUE(parse_rtp_header(bytes, n + 16, &back, &at, &cause));
        EXPECT_EQ(at, n);
        EXPECT_EQ(back.sequence, h.sequence);
        EXPECT_EQ(back.timestamp, h.timestamp);
        EXPECT_EQ(back.ssrc, h.ssrc);
        EXPECT_EQ(back.has_stamp, h.has_stamp);
        EXPECT_EQ(back.stamp_ns, h.stamp_ns);
        EXPECT_EQ(back.has_stages, h.has_stages);
        const StampStages &a = back.stages, &b = h.stages;
        EXPECT_TRUE(a.capture == b.capture && a.framing == b.framing && a.processing == b.processing &&
                    a.onset_back == b.onset_back && a.next_frame == b.next_frame);
    }
}

TEST(Rtp, MalformedHeadersAreRejectedWithTheirCause) {
    struct Case {
        std::vector<uint8_t> bytes;
        Reject cause;
    };
    const Case cases[] = {
        {{0x80, 0x70, 0, 1}, Reject::TooShort},
        {{0x40, 0x70, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Reject::BadVersion},
        {{0xC0, 0x70, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Reject::BadVersion},
        {{0xA0, 0x70, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Reject::Malformed},                    // padding bit
        {{0x8F, 0x70, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Reject::Malformed},        // 15 CSRCs
        {{0x90, 0x70, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9}, Reject::Malformed},  // extension
        {{0x90, 0x70, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE}, Reject::Malformed},
    };
    for (const Case &c : cases) {
        RtpHeader h;
        size_t at = 0;
        Reject cause = Reject::Count;
        EXPECT_FALSE(parse_rtp_header(c.bytes.data(), c.bytes.size(), &h, &at, &cause));
        EXPECT_EQ(cause, c.cause) << reject_name(c.cause);
    }
}

const uint8_t kNonce[kNonceBytes] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                     0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// label || SSRC || nonce
std::vector<uint8_t> stream_info(const std::string &label, uint32_t ssrc) {
    std::vector<uint8_t> info(label.begin(), label.end());
    for (int b = 0; b < 4; ++b) info.push_back(static_cast<uint8_t>(ssrc >> (24 - 8 * b)));
    info.insert(info.end(), kNonce, kNonce + kNonceBytes);
    return info;
}

TEST(Protection, WireFormatMatchesOpenSslReference) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    PacketSealer sealer;
    const uint32_t ssrc = 0xA1B2C3D4;
    ASSERT_TRUE(sealer.start(keys, ssrc, kNonce));
    const std::vector<uint8_t> payload(37, 0x5A);
    const int64_t index = int64_t{0x00012345} << 16 | 7;
    std::vector<uint8_t> datagram(kMaxDatagram);
    datagram.resize(
        sealer.seal(header(7, 960, ssrc), index, payload.data(), payload.size(), datagram.data()));
    ASSERT_EQ(datagram.size(), 12u + 37u + 10u);

    const std::vector<uint8_t> cipher_info = stream_info("cipher", ssrc);
    const std::vector<uint8_t> cipher_key = reference_hkdf(cipher_info.data(), cipher_info.size());
    const std::vector<uint8_t> mac_info = stream_info("mac", ssrc);
    const std::vector<uint8_t> mac_key = reference_hkdf(mac_info.data(), mac_info.size());
    const uint8_t hello_info[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(std::vector<uint8_t>(keys.hello_key(), keys.hello_key() + 32),
              reference_hkdf(hello_info, sizeof hello_info));

    // Counter block: SSRC, 0 0, the 48-bit index, the block number from 0.
    const uint8_t iv[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0x00, 0x01, 0x23, 0x45, 0x00, 0x07, 0, 0, 0, 0};
    std::vector<uint8_t> expected(payload.size());
    int n1 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, cipher_key.data(), iv);
    EVP_EncryptUpdate(ctx, expected.data(), &n1, payload.data(), static_cast<int>(payload.size()));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 12, datagram.end() - 10), expected);

    // The tag covers the ROC after the datagram's bytes.
    std::vector<uint8_t> tagged(datagram.begin(), datagram.end() - 10);
    tagged.insert(tagged.end(), {0x00, 0x01, 0x23, 0x45});
    unsigned char tag[32];
    unsigned tag_length = 0;
    HMAC(EVP_sha256(), mac_key.data(), 32, tagged.data(), tagged.size(), tag, &tag_length);
    EXPECT_EQ(std::vector<uint8_t>(datagram.end() - 10, datagram.end()), std::vector<uint8_t>(tag, tag + 10));
}

// Every bit flipped and every truncation of a good datagram is refused, and
// so is the good datagram under another ROC, SSRC's nonce or key file.
TEST(Protection, NoAlteredDatagramVerifies) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    PacketSealer sealer;
    ASSERT_TRUE(sealer.start(keys, 42, kNonce));
    StreamProtection receiving;
    ASSERT_TRUE(receiving.start(keys, 42, kNonce));
    std::vector<uint8_t> good(kMaxDatagram);
    const std::vector<uint8_t> payload(40, 3);
    good.resize(sealer.seal(header(1, 2, 42, true), int64_t{7} << 16 | 1, payload.data(), payload.size(),
                            good.data()));
    auto opens = [&](const std::vector<uint8_t> &d, size_t length, StreamProtection &keys_for, uint32_t roc) {
        OpenedPacket opened;
        Reject cause;
        return parse_packet(d.data(), length, is_known_payload_type, &opened, &cause) &&
               keys_for.verify(d.data(), length, roc);
    };
    ASSERT_TRUE(opens(good, good.size(), receiving, 7));
    EXPECT_FALSE(opens(good, good.size(), receiving, 6));
    EXPECT_FALSE(opens(good, good.size(), receiving, 7 + 65536));
    for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
        std::vector<uint8_t> bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(opens(bad, bad.size(), receiving, 7)) << bit;
    }
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(opens(good, length, receiving, 7)) << length;
    std::vector<uint8_t> huge(kMaxDatagram + 1, 0x80);
    OpenedPacket opened;
    Reject cause;
    EXPECT_FALSE(parse_packet(huge.data(), huge.size(), is_known_payload_type, &opened, &cause));
    EXPECT_EQ(cause, Reject::TooLong);

    uint8_t other_nonce[kNonceBytes] = {1};
    StreamProtection other_call;
    ASSERT_TRUE(other_call.start(keys, 42, other_nonce));
    EXPECT_FALSE(opens(good, good.size(), other_call, 7));
    KeySchedule other;
    const uint8_t wrong[16] = {9};
    ASSERT_TRUE(other.derive(wrong, sizeof wrong));
    StreamProtection other_key_file;
    ASSERT_TRUE(other_key_file.start(other, 42, kNonce));
    EXPECT_FALSE(opens(good, good.size(), other_key_file, 7));
}

// Counter mode: equal payloads (silence) give unrelated ciphertext, so no
// 16-byte block of one stream's packets repeats; a receiver's keystream
// undoes the sender's for every length, split into chunks or not.
TEST(Protection, EqualPayloadsGiveUnrelatedCiphertext) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    PacketSealer sealer;
    ASSERT_TRUE(sealer.start(keys, 5, kNonce));
    const std::vector<uint8_t> silence(640, 0);
    std::set<std::vector<uint8_t>> blocks;
    size_t count = 0;
    for (int64_t index = 65530; index < 65630; ++index) {
        std::vector<uint8_t> d(kMaxDatagram);
        d.resize(sealer.seal(header(static_cast<uint16_t>(index), 0, 5), index, silence.data(),
                             silence.size(), d.data()));
        ASSERT_EQ(d.size(), 12u + 640u + 10u);
        for (size_t at = 12; at + 16 <= 12 + 640; at += 16, ++count)
            blocks.insert(std::vector<uint8_t>(d.begin() + static_cast<long>(at),
                                               d.begin() + static_cast<long>(at) + 16));
    }
    EXPECT_EQ(blocks.size(), count);

    StreamProtection a, b;
    ASSERT_TRUE(a.start(keys, 5, kNonce));
    ASSERT_TRUE(b.start(keys, 5, kNonce));
    KeystreamScratch scratch;
    for (size_t length : {1u, 15u, 16u, 17u, 2047u, 2048u, 2049u, 4095u}) {
        std::vector<uint8_t> plain(length), sealed(length), back(length);
        for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_TRUE(a.crypt(99, plain.data(), length, sealed.data(), &scratch)) << length;
        EXPECT_NE(sealed, plain) << length;
        ASSERT_TRUE(b.crypt(99, sealed.data(), length, back.data(), &scratch)) << length;
        EXPECT_EQ(back, plain) << length;
        std::vector<uint8_t> in_place = sealed;
        ASSERT_TRUE(b.crypt(99, in_place.data(), length, in_place.data(), &scratch));
        EXPECT_EQ(in_place, plain) << length;
    }
    std::vector<uint8_t> too_long(kMaxCiphertext);
    EXPECT_FALSE(a.crypt(1, too_long.data(), too_long.size(), too_long.data(), &scratch));
}

class KeyFileTest : public testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/dravik-key-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
    std::string write(const std::string &name, const std::string &text, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(KeyFileTest, Formats) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {{"00112233445566778899aabbccddeeff\n", true},
                          {"00112233 44556677 8899AABB CCDDEEFF 0011223344556677", true},
                          {std::string(64, 'f'), true},
                          {std::string(30, 'a'), false},
                          {std::string(66, 'a'), false},
                          {std::string(64, 'a') + std::string(200, ' '), false},
                          {"0011223344556677zz99aabbccddeeff", false},
                          {"", false}};
    for (const Case &c : cases) {
        const std::string path = write("key", c.text, 0600);
        KeySchedule keys;
        std::string error;
        EXPECT_EQ(keys.load(path, false, &error), c.ok) << c.text;
        if (!c.ok && !c.text.empty()) {
            EXPECT_EQ(error.find(c.text.substr(0, 8)), std::string::npos) << "the key leaks into the message";
        }
    }
}

// What is not a private regular file is refused with its reason, at once:
// a FIFO with no writer would block a plain read for ever.
TEST_F(KeyFileTest, OnlyPrivateRegularFilesAreTaken) {
    const std::string key = std::string(32, 'a');
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool allow_shared;
        bool ok;
        const char *reason;
    };
    const Case cases[] = {
        {write("private", key, 0600), false, true, ""},
        {write("owner-only-read", key, 0400), false, true, ""},
        {write("group", key, 0640), false, false, "open to its group or to others (mode 0640)"},
        {write("others", key, 0604), false, false, "--allow-shared-key-file"},
        {write("group-writable", key, 0620), false, false, "open to its group or to others"},
        {write("shared", key, 0644), true, true, ""},
        {fifo, false, false, "not a regular file"},
        {fifo, true, false, "not a regular file"},
        {dir_, false, false, "is a directory"},
        {dir_ + "/missing", false, false, "cannot read the key file"},
    };
    for (const Case &c : cases) {
        KeySchedule keys;
        std::string error, checked;
        EXPECT_EQ(keys.load(c.path, c.allow_shared, &error), c.ok) << c.path;
        EXPECT_EQ(check_key_file(c.path, c.allow_shared, &checked), c.ok) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
        EXPECT_EQ(error, checked);
    }
}

// The index estimate is the candidate nearest the highest index, across a
// roll-over either way; fresh says whether it is new.
TEST(ReplayWindow, EstimatesTheIndexAndTakesEachOnceWithinTheWindow) {
    struct Step {
        uint16_t seq;
        int64_t index;
        bool fresh;
    };
    const Step steps[] = {
        {65530, 65530, true},   {65531, 65531, true},  {65530, 65530, false},  // duplicate
        {65535, 65535, true},   {0, 65536, true},      {3, 65539, true},       // roll-over
        {65533, 65533, true},   {65533, 65533, false}, {1, 65537, true},       // late but in the window
        {200, 65736, true},     {150, 65686, true},    {100, 65636, false},    // 64 or more behind
        {65535, 65535, false},                                                 // before the roll-over
        {32000, 97536, true},                                                  // half a period ahead
        {64000, 129536, true},                                                 // ... and again
        {200, 131272, true},                                                   // into the next period
        {65000, 130536, false},                                                // nearest is behind
    };
    ReplayWindow window;
    for (const Step &s : steps) {
        const int64_t index = window.estimate(s.seq);
        EXPECT_EQ(index, s.index) << s.seq;
        EXPECT_EQ(window.fresh(index), s.fresh) << s.seq;
        if (s.fresh) window.accept(index);
    }
}

}  // namespace
