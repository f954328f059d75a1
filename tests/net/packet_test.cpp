// RTP framing, packet protection and the replay window of the call's
// network path. The wire format is checked against OpenSSL computing the
// same HKDF keys, AES-256-ECB ciphertext and HMAC-SHA-256 tag.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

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
    const char salt[] = "dravik rtp v1";
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char *>(salt), sizeof salt - 1);
    EVP_PKEY_CTX_set1_hkdf_key(ctx, kSecret, sizeof kSecret);
    EVP_PKEY_CTX_add1_hkdf_info(ctx, info, static_cast<int>(info_length));
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &length), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::vector<uint8_t> seal(PacketSealer &sealer, const RtpHeader &h, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> datagram(kMaxDatagram);
    datagram.resize(sealer.seal(h, payload.data(), payload.size(), datagram.data()));
    return datagram;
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

TEST(Rtp, HeaderBytesAndRoundTrip) {
    const RtpHeader cases[] = {header(0, 0, 0), header(65535, 0xFFFFFFFFu, 0xDEADBEEF),
                               header(4660, 0x11223344, 0x55667788, true)};
    for (const RtpHeader &h : cases) {
        uint8_t bytes[kRtpHeaderBytes + kStampExtensionBytes + 16] = {};
        const size_t n = write_rtp_header(h, bytes);
        ASSERT_EQ(n, h.has_stamp ? 28u : 12u);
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

TEST(Protection, WireFormatMatchesOpenSslReference) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    PacketSealer sealer;
    const uint32_t ssrc = 0xA1B2C3D4;
    ASSERT_TRUE(sealer.start(keys, ssrc));
    const std::vector<uint8_t> payload(37, 0x5A);
    const std::vector<uint8_t> datagram = seal(sealer, header(7, 960, ssrc), payload);
    ASSERT_EQ(datagram.size(), 12u + 48u + 10u);

    const uint8_t cipher_info[] = {'c', 'i', 'p', 'h', 'e', 'r', 0xA1, 0xB2, 0xC3, 0xD4};
    const std::vector<uint8_t> cipher_key = reference_hkdf(cipher_info, sizeof cipher_info);
    const uint8_t mac_info[] = {'m', 'a', 'c'};
    const std::vector<uint8_t> mac_key = reference_hkdf(mac_info, sizeof mac_info);

    std::vector<uint8_t> expected(64);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, cipher_key.data(), nullptr);
    EVP_EncryptUpdate(ctx, expected.data(), &n1, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<size_t>(n1 + n2));
    EXPECT_EQ(std::vector<uint8_t>(datagram.begin() + 12, datagram.end() - 10), expected);

    unsigned char tag[32];
    unsigned tag_length = 0;
    HMAC(EVP_sha256(), mac_key.data(), 32, datagram.data(), datagram.size() - 10, tag, &tag_length);
    EXPECT_EQ(std::vector<uint8_t>(datagram.end() - 10, datagram.end()), std::vector<uint8_t>(tag, tag + 10));
}

// Every bit flipped and every truncation of a good datagram is refused.
TEST(Protection, NoAlteredDatagramOpens) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    PacketSealer sealer;
    ASSERT_TRUE(sealer.start(keys, 42));
    PacketTagger tagger;
    ASSERT_TRUE(tagger.start(keys));
    const std::vector<uint8_t> good = seal(sealer, header(1, 2, 42, true), std::vector<uint8_t>(40, 3));
    OpenedPacket opened;
    Reject cause;
    ASSERT_TRUE(open_packet(tagger, good.data(), good.size(), is_known_payload_type, &opened, &cause));
    EXPECT_EQ(opened.ciphertext_bytes, 48u);
    EXPECT_TRUE(opened.header.has_stamp);
    for (size_t bit = 0; bit < 8 * good.size(); ++bit) {
        std::vector<uint8_t> bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(open_packet(tagger, bad.data(), bad.size(), is_known_payload_type, &opened, &cause))
            << bit;
    }
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(open_packet(tagger, good.data(), length, is_known_payload_type, &opened, &cause))
            << length;
    std::vector<uint8_t> huge(kMaxDatagram + 1, 0x80);
    EXPECT_FALSE(open_packet(tagger, huge.data(), huge.size(), is_known_payload_type, &opened, &cause));
    EXPECT_EQ(cause, Reject::TooLong);

    KeySchedule other;
    const uint8_t wrong[16] = {9};
    ASSERT_TRUE(other.derive(wrong, sizeof wrong));
    PacketTagger other_tagger;
    ASSERT_TRUE(other_tagger.start(other));
    EXPECT_FALSE(open_packet(other_tagger, good.data(), good.size(), is_known_payload_type, &opened, &cause));
    EXPECT_EQ(cause, Reject::BadTag);
}

TEST(Protection, KeyFileFormats) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {{"00112233445566778899aabbccddeeff\n", true},
                          {"00112233 44556677 8899AABB CCDDEEFF 0011223344556677", true},
                          {std::string(64, 'f'), true},
                          {std::string(30, 'a'), false},
                          {std::string(66, 'a'), false},
                          {"0011223344556677zz99aabbccddeeff", false},
                          {"", false}};
    const std::string path = testing::TempDir() + "/dravik-key-test";
    for (const Case &c : cases) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.text.c_str(), f);
        fclose(f);
        KeySchedule keys;
        std::string error;
        EXPECT_EQ(keys.load(path, &error), c.ok) << c.text;
        if (!c.ok && !c.text.empty()) {
            EXPECT_EQ(error.find(c.text.substr(0, 8)), std::string::npos) << "the key leaks into the message";
        }
    }
    remove(path.c_str());
}

TEST(ReplayWindow, AcceptsEachSequenceNumberOnceWithinTheWindow) {
    struct Step {
        uint16_t seq;
        int64_t index;  // -1: refused
    };
    const Step steps[] = {
        {65530, 65530}, {65531, 65531}, {65530, -1},  // duplicate
        {65535, 65535}, {0, 65536},     {3, 65539},   // roll-over
        {65533, 65533}, {65533, -1},    {1, 65537},   // late but inside the window
        {200, 65736},   {150, 65686},   {100, -1},    // older than 64 behind the highest
        {65535, -1},                                  // from before the roll-over, now too old
    };
    ReplayWindow window;
    for (const Step &s : steps) {
        const int64_t index = window.check(s.seq);
        EXPECT_EQ(index, s.index) << s.seq;
        if (index >= 0) window.accept(index);
    }
}

}  // namespace
