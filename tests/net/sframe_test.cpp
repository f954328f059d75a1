// End-to-end frame protection: the header encoding, the key derivation and
// the AES-128-GCM frames checked against the published test vectors of the
// AES_128_GCM_SHA256_128 suite, then the sender's counter, the receiver's
// per-KID replay window and its refusals by cause.
#include "net/sframe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/protect.h"

namespace {

std::vector<uint8_t> unhex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

struct HeaderCase {
    uint64_t kid;
    uint64_t ctr;
    const char *header;
};

// From the published header vectors: each length class of KID and CTR,
// inline values, and both ends of every byte length.
const HeaderCase kHeaders[] = {
    {0x0, 0x0, "00"},
    {0x0, 0x100, "090100"},
    {0xff, 0x0, "80ff"},
    {0x100, 0x100, "9901000100"},
    {0x1000000, 0x0, "b001000000"},
    {0x1000000, 0x1, "b101000000"},
    {0x1000000, 0xff, "b801000000ff"},
    {0x1000000, 0xffff, "b901000000ffff"},
    {0x1000000, 0xffffffffffffffff, "bf01000000ffffffffffffffff"},
    {0xffffffff, 0x100000000, "bcffffffff0100000000"},
    {0x100000000, 0x0, "c00100000000"},
    {0xffffffffff, 0xffffff, "caffffffffffffffff"},
    {0x10000000000, 0x1000000000000, "de01000000000001000000000000"},
    {0xffffffffffff, 0x1, "d1ffffffffffff"},
    {0x1000000000000, 0xff, "e801000000000000ff"},
    {0xffffffffffffff, 0x10000, "eaffffffffffffff010000"},
    {0x100000000000000, 0x0, "f00100000000000000"},
    {0x100000000000000, 0x100000000000000, "ff01000000000000000100000000000000"},
    {0x100000000000000, 0xffffffffffffffff, "ff0100000000000000ffffffffffffffff"},
};

TEST(SframeHeader, EncodesAndParsesThePublishedVectors) {
    for (const HeaderCase &c : kHeaders) {
        SCOPED_TRACE(c.header);
        uint8_t out[kSframeMaxHeader];
        const size_t n = write_sframe_header(c.kid, c.ctr, out);
        EXPECT_EQ(hex(out, n), c.header);
        const std::vector<uint8_t> wire = unhex(c.header);
        SframeHeader h;
        size_t used = 0;
        ASSERT_TRUE(parse_sframe_header(wire.data(), wire.size(), &h, &used));
        EXPECT_EQ(h.kid, c.kid);
        EXPECT_EQ(h.ctr, c.ctr);
        EXPECT_EQ(used, wire.size());
        // Cut anywhere inside, the header is refused.
        for (size_t cut = 0; cut < wire.size(); ++cut)
            EXPECT_FALSE(parse_sframe_header(wire.data(), cut, &h, &used)) << cut;
    }
}

TEST(SframeHeader, SmallValuesStayInTheConfigByte) {
    for (uint64_t kid = 0; kid < 8; ++kid)
        for (uint64_t ctr = 0; ctr < 8; ++ctr) {
            uint8_t out[kSframeMaxHeader];
            ASSERT_EQ(write_sframe_header(kid, ctr, out), 1u);
            EXPECT_EQ(out[0], kid << 4 | ctr);
        }
}

// The suite's encryption vector: base key, KID 0x123, CTR 0x4567, metadata
// "IETF SFrame WG".
const char kBaseKey[] = "000102030405060708090a0b0c0d0e0f";
const uint64_t kKid = 0x123, kCtr = 0x4567;
const char kMetadata[] = "4945544620534672616d65205747";
const char kPlain[] = "64726166742d696574662d736672616d652d656e63";
const char kCipher[] = "9901234567b7412c2513a1b66dbb48841bbaf17f598751176ad847681a69c6d0b091c07018ce4adb34eb";

TEST(SframeKey, DerivesThePublishedKeyAndSalt) {
    const std::vector<uint8_t> base = unhex(kBaseKey);
    uint8_t key[kSframeKeyBytes], salt[kSframeSaltBytes];
    ASSERT_TRUE(derive_sframe_key(base.data(), base.size(), kKid, key, salt));
    EXPECT_EQ(hex(key, sizeof key), "d34f547f4ca4f9a7447006fe7fcbf768");
    EXPECT_EQ(hex(salt, sizeof salt), "75234edefe07819026751816");
}

TEST(SframeKey, SealsAndOpensThePublishedFrame) {
    const std::vector<uint8_t> base = unhex(kBaseKey), meta = unhex(kMetadata), plain = unhex(kPlain),
                               cipher = unhex(kCipher);
    SframeKey key;
    ASSERT_TRUE(key.start(base.data(), base.size(), kKid));
    std::vector<uint8_t> out(plain.size() + kSframeOverhead);
    const size_t n =
        key.seal(kCtr, meta.data(), meta.size(), plain.data(), plain.size(), out.data(), out.size());
    EXPECT_EQ(hex(out.data(), n), kCipher);

    SframeKey reader;
    ASSERT_TRUE(reader.start(base.data(), base.size(), kKid));
    SframeHeader h;
    size_t header = 0;
    ASSERT_TRUE(parse_sframe_header(cipher.data(), cipher.size(), &h, &header));
    std::vector<uint8_t> back(cipher.size());
    ASSERT_TRUE(
        reader.open(cipher.data(), cipher.size(), header, h.ctr, meta.data(), meta.size(), back.data()));
    EXPECT_EQ(hex(back.data(), plain.size()), kPlain);
    // Other metadata, or any bit of the frame flipped, and it does not open.
    EXPECT_FALSE(reader.open(cipher.data(), cipher.size(), header, h.ctr, nullptr, 0, back.data()));
    for (size_t i = 0; i < cipher.size(); ++i) {
        std::vector<uint8_t> bad = cipher;
        bad[i] ^= 0x01;
        if (i < header) continue;  // a changed header is a changed CTR or KID: the receiver's case
        EXPECT_FALSE(
            reader.open(bad.data(), bad.size(), header, h.ctr, meta.data(), meta.size(), back.data()))
            << i;
    }
}

class SframeCall : public ::testing::Test {
   protected:
    void SetUp() override {
        const uint8_t secret[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        ASSERT_TRUE(keys_.derive(secret, sizeof secret));
    }
    std::vector<uint8_t> frame(SframeSender &sender, const std::string &text) {
        std::vector<uint8_t> out(text.size() + kSframeOverhead);
        out.resize(
            sender.seal(reinterpret_cast<const uint8_t *>(text.data()), text.size(), out.data(), out.size()));
        return out;
    }
    bool open(SframeReceiver &r, const std::vector<uint8_t> &f, std::string *text, uint64_t *kid,
              Reject *cause, int64_t now_ns = 0) {
        std::vector<uint8_t> out(f.size() + 1);
        size_t n = 0;
        if (!r.open(f.data(), f.size(), now_ns, out.data(), &n, kid, cause)) return false;
        text->assign(reinterpret_cast<const char *>(out.data()), n);
        return true;
    }
    KeySchedule keys_;
};

TEST_F(SframeCall, EachSenderHasItsOwnKeyAndCounter) {
    SframeSender a, b;
    ASSERT_TRUE(a.start(keys_, 0x1111222233334444));
    ASSERT_TRUE(b.start(keys_, 0x5555666677778888));
    const std::vector<uint8_t> a0 = frame(a, "same words"), b0 = frame(b, "same words"),
                               a1 = frame(a, "same words");
    ASSERT_FALSE(a0.empty());
    EXPECT_NE(a0, b0);
    EXPECT_NE(a0, a1);
    SframeHeader h;
    size_t n = 0;
    ASSERT_TRUE(parse_sframe_header(a1.data(), a1.size(), &h, &n));
    EXPECT_EQ(h.kid, 0x1111222233334444u);
    EXPECT_EQ(h.ctr, 1u);

    SframeReceiver r(keys_, 4);
    std::string text;
    uint64_t kid = 0;
    Reject cause = Reject::Count;
    ASSERT_TRUE(open(r, b0, &text, &kid, &cause));
    EXPECT_EQ(text, "same words");
    EXPECT_EQ(kid, 0x5555666677778888u);
    ASSERT_TRUE(open(r, a1, &text, &kid, &cause));
    ASSERT_TRUE(open(r, a0, &text, &kid, &cause));  // late, inside the window
    EXPECT_EQ(kid, 0x1111222233334444u);
    EXPECT_EQ(r.kids(), 2u);
}

TEST_F(SframeCall, RefusesByCause) {
    SframeSender a;
    ASSERT_TRUE(a.start(keys_, 42));
    const std::vector<uint8_t> good = frame(a, "hello");
    ASSERT_GT(good.size(), kSframeTagBytes);
    std::vector<uint8_t> tampered = good;
    tampered[good.size() - 1] ^= 0x80;
    std::vector<uint8_t> other_kid = good;
    other_kid[1] ^= 1;  // KID 42 is one byte after the config byte
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + 1 + 1 + kSframeTagBytes - 1);
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
        Reject cause;
    } cases[] = {
        {"empty", {}, Reject::SframeMalformed},
        {"header cut", {0x80}, Reject::SframeMalformed},
        {"shorter than the tag", truncated, Reject::SframeMalformed},
        {"tag changed", tampered, Reject::SframeBadTag},
        {"KID changed", other_kid, Reject::SframeBadTag},
    };
    SframeReceiver r(keys_, 4);
    for (const Case &c : cases) {
        std::string text;
        uint64_t kid = 0;
        Reject cause = Reject::Count;
        EXPECT_FALSE(open(r, c.frame, &text, &kid, &cause)) << c.name;
        EXPECT_EQ(cause, c.cause) << c.name;
    }
    EXPECT_EQ(r.kids(), 0u) << "a frame that did not authenticate takes no slot";
    std::string text;
    uint64_t kid = 0;
    Reject cause = Reject::Count;
    ASSERT_TRUE(open(r, good, &text, &kid, &cause));
    EXPECT_FALSE(open(r, good, &text, &kid, &cause));
    EXPECT_EQ(cause, Reject::SframeReplay);
}

TEST_F(SframeCall, ReplayWindowSlidesWithTheHighestCounter) {
    SframeSender a;
    ASSERT_TRUE(a.start(keys_, 7));
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 100; ++i) frames.push_back(frame(a, "f" + std::to_string(i)));
    SframeReceiver r(keys_, 2);
    std::string text;
    uint64_t kid = 0;
    Reject cause = Reject::Count;
    ASSERT_TRUE(open(r, frames[99], &text, &kid, &cause));
    EXPECT_TRUE(open(r, frames[99 - 63], &text, &kid, &cause)) << "the oldest inside the window";
    EXPECT_FALSE(open(r, frames[99 - 64], &text, &kid, &cause)) << "older than the window";
    EXPECT_EQ(cause, Reject::SframeReplay);
    EXPECT_FALSE(open(r, frames[99 - 63], &text, &kid, &cause));
    EXPECT_EQ(cause, Reject::SframeReplay);
}

TEST_F(SframeCall, AFullTableRetiresTheKidSilentLongest) {
    SframeSender s1, s2, s3;
    ASSERT_TRUE(s1.start(keys_, 100));
    ASSERT_TRUE(s2.start(keys_, 200));
    ASSERT_TRUE(s3.start(keys_, 300));
    SframeReceiver r(keys_, 2);
    std::string text;
    uint64_t kid = 0;
    Reject cause = Reject::Count;
    const std::vector<uint8_t> one = frame(s1, "1");
    ASSERT_TRUE(open(r, one, &text, &kid, &cause, 1000));
    ASSERT_TRUE(open(r, frame(s2, "2"), &text, &kid, &cause, 2000));
    ASSERT_TRUE(open(r, frame(s3, "3"), &text, &kid, &cause, 3000));
    EXPECT_EQ(r.kids(), 2u);
    // KID 100 lost its window: even its unseen frames are refused, not replayed.
    EXPECT_FALSE(open(r, frame(s1, "later"), &text, &kid, &cause, 4000));
    EXPECT_EQ(cause, Reject::SframeReplay);
    EXPECT_FALSE(open(r, one, &text, &kid, &cause, 4000));
    EXPECT_EQ(cause, Reject::SframeReplay);
    EXPECT_TRUE(open(r, frame(s2, "2b"), &text, &kid, &cause, 5000));
}

TEST_F(SframeCall, SenderRefusesWhatDoesNotFit) {
    SframeSender a;
    ASSERT_TRUE(a.start(keys_, 1));
    uint8_t plain[64] = {}, out[64 + kSframeOverhead];
    EXPECT_EQ(a.seal(plain, sizeof plain, out, sizeof out - 1 - (kSframeMaxHeader - 2)), 0u);
    EXPECT_GT(a.seal(plain, sizeof plain, out, sizeof out), 0u);
}

}  // namespace
