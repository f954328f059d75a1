// The receiver with end-to-end frames (net/sframe.h) under each protection
// of the hop (net/protection.h): dravik, SRTP and none. Frames that are
// malformed, forged, replayed or of another KID are counted by cause and
// never played or admitted as streams; without a handshake a stream is
// admitted by its first authentic frame and named by its KID, and a full
// receiver lets the stream silent longest make room. A stream named by its
// KID keeps its SSRC for RTCP: report blocks name it, and its sender's
// compounds (whoever relays them) attach to it.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/codec.h"
#include "net/protect.h"
#include "net/protection.h"
#include "net/receiver.h"
#include "net/rtcp.h"
#include "net/rtcp_stream.h"
#include "net/sframe.h"

namespace {

constexpr int kRate = 16000;
constexpr int64_t kFrameNs = 20'000'000;
const uint8_t kSecret[16] = {0xE2, 0xE0};
const uint8_t kSrtpKey[kMaxSrtpKeyBytes] = {0x5A, 0x17, 0x9E};

// The hop's protection of one direction: null for dravik, which the sender
// seals itself and the receiver opens under the handshake's keys.
std::unique_ptr<Protection> hop_protection(ProtectionKind hop, bool outbound) {
    std::string error;
    if (hop == ProtectionKind::Srtp)
        return make_srtp_protection(SrtpSuite::AeadAes128Gcm, kSrtpKey, outbound, &error);
    if (hop == ProtectionKind::None) return make_plain_protection();
    return nullptr;
}

// A sender of L16 frames (exact, so what is played can be compared) under
// SFrame with KID `kid`, as RTP stream `ssrc`, over either kind of hop.
class E2eSender {
   public:
    E2eSender(const KeySchedule &keys, uint64_t kid, uint32_t ssrc, ProtectionKind hop)
        : ssrc_(ssrc), hop_(hop_protection(hop, true)) {
        EXPECT_TRUE(sframe_.start(keys, kid));
        for (size_t i = 0; i < kNonceBytes; ++i) nonce_[i] = static_cast<uint8_t>(ssrc + i);
        EXPECT_TRUE(sealer_.start(keys, ssrc, nonce_));
    }
    Receiver::Admission announce(Receiver &r) const {
        Reject cause;
        return r.admit(ssrc_, nonce_, 0, 0, &cause);
    }
    // The frame `n` sealed by SFrame: L16 (big-endian) of the constant level n + 1.
    std::vector<uint8_t> frame(int n) {
        std::vector<uint8_t> pcm(static_cast<size_t>(kRate / 50) * 2);
        for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = static_cast<uint8_t>(n + 1);
        std::vector<uint8_t> out(pcm.size() + kSframeOverhead);
        out.resize(sframe_.seal(pcm.data(), pcm.size(), out.data(), out.size()));
        return out;
    }
    // The datagram of packet `n` carrying `payload`.
    std::vector<uint8_t> datagram(int n, const std::vector<uint8_t> &payload) {
        RtpHeader h;
        h.payload_type = kPayloadL16;
        h.sequence = static_cast<uint16_t>(1000 + n);
        h.timestamp = 5000u + static_cast<uint32_t>(n) * timestamp_step(kPayloadL16, kRate);
        h.ssrc = ssrc_;
        std::vector<uint8_t> out(kMaxDatagram);
        if (!hop_) {
            out.resize(sealer_.seal(h, 1000 + n, payload.data(), payload.size(), out.data()));
            return out;
        }
        size_t length = write_rtp_header(h, out.data());
        memcpy(out.data() + length, payload.data(), payload.size());
        length += payload.size();
        EXPECT_TRUE(hop_->protect_rtp(out.data(), &length, out.size()));
        out.resize(length);
        return out;
    }
    std::vector<uint8_t> packet(int n) { return datagram(n, frame(n)); }

   private:
    uint32_t ssrc_;
    std::unique_ptr<Protection> hop_;
    uint8_t nonce_[kNonceBytes];
    SframeSender sframe_;
    PacketSealer sealer_;
};

class E2eReceiver : public ::testing::TestWithParam<ProtectionKind> {
   protected:
    void SetUp() override { ASSERT_TRUE(keys_.derive(kSecret, sizeof kSecret)); }
    std::unique_ptr<Receiver> make(size_t max_streams) {
        inbound_ = hop_protection(GetParam(), false);
        auto r = inbound_ ? std::make_unique<Receiver>(inbound_.get(), kRate, 1, max_streams)
                          : std::make_unique<Receiver>(keys_, kRate, 1, max_streams);
        r->enable_sframe(keys_, max_streams + 8);
        return r;
    }
    // Without a handshake: no stream is announced before its frames.
    bool unkeyed() const { return GetParam() != ProtectionKind::Dravik; }
    static uint64_t rejected(const Receiver &r, Reject cause) {
        uint64_t n = 0;
        for (const RejectCounts &row : r.rejected()) n += row[static_cast<size_t>(cause)];
        return n;
    }
    static uint64_t all_rejected(const Receiver &r) {
        uint64_t n = 0;
        for (const RejectCounts &row : r.rejected())
            for (uint64_t c : row) n += c;
        return n;
    }
    KeySchedule keys_;
    std::unique_ptr<Protection> inbound_;
};

// Every payload that is not an authentic, fresh frame of the stream's KID
// is counted under its cause; none reaches a jitter buffer, and over a
// handshake none makes a stream.
TEST_P(E2eReceiver, BadFramesAreCountedByCauseAndNeverPlayed) {
    E2eSender good(keys_, 0xA1A1A1A1A1A1A1A1, 0x1111, GetParam());
    E2eSender impostor(keys_, 0xB2B2B2B2B2B2B2B2, 0x1111, GetParam());  // same SSRC, another KID
    KeySchedule other_keys;
    const uint8_t other_secret[16] = {0x0B};
    ASSERT_TRUE(other_keys.derive(other_secret, sizeof other_secret));
    E2eSender stranger(other_keys, 0xA1A1A1A1A1A1A1A1, 0x1111, GetParam());

    std::vector<uint8_t> flipped = good.frame(1);
    flipped[flipped.size() / 2] ^= 4;
    const std::vector<uint8_t> replayed = good.frame(0);  // frame 0 is taken first, below
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        Reject cause;
    } cases[] = {
        {"config byte only", {0xFF}, Reject::SframeMalformed},
        {"header without tag", std::vector<uint8_t>(12, 0x88), Reject::SframeMalformed},
        {"ciphertext changed", flipped, Reject::SframeBadTag},
        {"another key file", stranger.frame(2), Reject::SframeBadTag},
        {"plaintext Opus-like bytes", std::vector<uint8_t>(40, 0x0C), Reject::SframeBadTag},
        {"a frame taken already", replayed, Reject::SframeReplay},
        {"another KID on the stream", impostor.frame(3), Reject::SframeKidChanged},
    };
    for (bool with_stream : {false, true}) {
        auto r = make(4);
        if (!unkeyed()) {
            ASSERT_EQ(good.announce(*r), Receiver::Admission::Admitted);
        }
        int n = with_stream ? 50 : 10;  // SRTP protects each sequence number once
        if (with_stream) {
            const std::vector<uint8_t> first = good.datagram(0, replayed);
            EXPECT_TRUE(r->accept(first.data(), first.size(), 0, 0));
        }
        for (const Case &c : cases) {
            if (!with_stream && (c.cause == Reject::SframeReplay || c.cause == Reject::SframeKidChanged))
                continue;
            SCOPED_TRACE(std::string(c.name) + (with_stream ? ", stream running" : ", no stream yet"));
            const std::vector<uint8_t> d = good.datagram(n++, c.payload);
            ASSERT_FALSE(d.empty());
            const uint64_t before = rejected(*r, c.cause);
            EXPECT_FALSE(r->accept(d.data(), d.size(), 0, n * kFrameNs));
            EXPECT_EQ(rejected(*r, c.cause), before + 1);
        }
        uint64_t received = 0;
        for (const StreamReport &s : r->streams()) received += s.received;
        EXPECT_EQ(received, with_stream ? 1u : 0u) << "only the one authentic frame";
        if (unkeyed() && !with_stream) {
            EXPECT_TRUE(r->streams().empty()) << "no stream from a bad frame";
        }
    }
}

// Authentic frames are played exactly as sent, and the stream is named by
// its sender's KID.
TEST_P(E2eReceiver, AuthenticFramesPlayUnderTheSendersKid) {
    E2eSender a(keys_, 0x0123456789ABCDEF, 0x2222, GetParam());
    auto r = make(4);
    if (!unkeyed()) {
        ASSERT_EQ(a.announce(*r), Receiver::Admission::Admitted);
    }
    std::vector<int16_t> levels;
    for (int n = 0; n < 30; ++n) {
        const std::vector<uint8_t> d = a.packet(n);
        ASSERT_TRUE(r->accept(d.data(), d.size(), 0, n * kFrameNs)) << n;
        r->play(n * kFrameNs + kFrameNs / 2, [&](uint32_t ssrc, const int16_t *frame) {
            EXPECT_EQ(ssrc, 0x2222u);
            levels.push_back(frame[0]);
        });
    }
    EXPECT_EQ(all_rejected(*r), 0u);
    ASSERT_EQ(r->streams().size(), 1u);
    EXPECT_TRUE(r->streams()[0].has_kid);
    EXPECT_EQ(r->streams()[0].kid, 0x0123456789ABCDEFu);
    // Once the jitter buffer plays, frame n plays as level n + 1, in order.
    std::vector<int16_t> played;
    for (int16_t v : levels)
        if (v) played.push_back(v);
    ASSERT_GT(played.size(), 20u);
    for (size_t i = 1; i < played.size(); ++i) EXPECT_EQ(played[i] - played[i - 1], 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Hops, E2eReceiver,
                         ::testing::Values(ProtectionKind::Dravik, ProtectionKind::Srtp,
                                           ProtectionKind::None),
                         [](const ::testing::TestParamInfo<ProtectionKind> &info) {
                             return std::string(protection_name(info.param));
                         });

// A plain hop holds `max_streams`: a new sender's first authentic frame
// takes the record of the stream silent longest, which ends; senders that
// keep talking keep theirs.
TEST(E2ePlainHop, ANewStreamTakesTheRecordOfTheOneSilentLongest) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    const std::unique_ptr<Protection> plain = make_plain_protection();
    Receiver r(plain.get(), kRate, 1, 2);
    r.enable_sframe(keys, 10);
    const ProtectionKind hop = ProtectionKind::None;
    E2eSender s1(keys, 100, 0x10, hop), s2(keys, 200, 0x20, hop), s3(keys, 300, 0x30, hop);
    int64_t now = 0;
    auto send = [&](E2eSender &s, int n) {
        const std::vector<uint8_t> d = s.packet(n);
        return r.accept(d.data(), d.size(), 0, now);
    };
    for (int n = 0; n < 5; ++n, now += kFrameNs) {
        ASSERT_TRUE(send(s1, n));
        ASSERT_TRUE(send(s2, n));
    }
    for (int n = 5; n < 10; ++n, now += kFrameNs) ASSERT_TRUE(send(s2, n));  // s1 falls silent
    ASSERT_TRUE(send(s3, 0));
    std::map<uint64_t, uint64_t> held;
    for (const StreamReport &s : r.streams()) held[s.kid] += s.received;
    EXPECT_EQ(held[100], 5u) << "its record ended, its totals stay in the report";
    EXPECT_EQ(held[200], 10u);
    EXPECT_EQ(held[300], 1u);
    EXPECT_EQ(r.streams().size(), 3u);
    now += kFrameNs;
    ASSERT_TRUE(send(s2, 10)) << "a talking sender keeps its record";
    ASSERT_TRUE(send(s1, 5)) << "the silent one comes back as a new record";
    uint64_t rejected = 0;
    for (const RejectCounts &row : r.rejected())
        for (uint64_t c : row) rejected += c;
    EXPECT_EQ(rejected, 0u);
}

// Behind a forwarding server the reports come from the server's address:
// what attaches a compound to a stream is the SSRC it names.
TEST(E2ePlainHop, RtcpOfAStreamNamedByItsKidGoesByItsSsrc) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    const std::unique_ptr<Protection> plain = make_plain_protection();
    Receiver r(plain.get(), kRate, 1, 4);
    r.enable_sframe(keys, 12);
    OwnStream own;
    own.ssrc = 0xABCD;
    own.rtp_clock = kRate;
    r.set_own_stream(own);
    E2eSender s1(keys, 100, 0x10, ProtectionKind::None), s2(keys, 200, 0x20, ProtectionKind::None);
    int64_t now = 0;
    for (int n = 0; n < 5; ++n, now += kFrameNs) {
        const std::vector<uint8_t> a = s1.packet(n), b = s2.packet(n);
        ASSERT_TRUE(r.accept(a.data(), a.size(), -1, now));
        ASSERT_TRUE(r.accept(b.data(), b.size(), -1, now));
    }
    RtcpReportBlock blocks[4];
    int receiving = 0;
    ASSERT_EQ(r.report_blocks(now, blocks, 4, &receiving), 2u);
    EXPECT_EQ(blocks[0].ssrc ^ blocks[1].ssrc, 0x10u ^ 0x20u) << "each block names its stream's SSRC";
    EXPECT_TRUE(blocks[0].ssrc == 0x10 || blocks[0].ssrc == 0x20);

    RtcpCompound report;
    report.ssrc = 0x20;
    report.blocks = 1;
    report.block[0].ssrc = own.ssrc;
    report.block[0].fraction_lost = 64;
    memcpy(report.cname, "second", 6);
    report.cname_length = 6;
    std::vector<uint8_t> compound(kMaxRtcpBytes);
    compound.resize(write_rtcp(report, compound.data(), compound.size()));
    ASSERT_FALSE(compound.empty());
    ASSERT_TRUE(r.accept_rtcp(compound.data(), compound.size(), -1, now));
    for (const StreamReport &s : r.streams()) {
        SCOPED_TRACE(s.kid);
        EXPECT_EQ(s.rtcp.compounds, s.kid == 200 ? 1u : 0u);
        EXPECT_EQ(s.rtcp.reported, s.kid == 200);
        if (s.kid == 200) {
            EXPECT_EQ(s.rtcp.cname, "second");
            EXPECT_DOUBLE_EQ(s.rtcp.fraction_lost, 0.25);
        }
    }
}

}  // namespace
