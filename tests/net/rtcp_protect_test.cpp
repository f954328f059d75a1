// RTCP under the dravik protection: the layout (8 bytes clear, the rest
// encrypted, E and the index, the tag), a round trip, every byte's
// tampering and every replay refused, another stream's keys refused, and the
// receiver taking a peer's reports and BYE only when they are authentic.
#include "net/rtcp_protect.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "net/receiver.h"
#include "net/rtcp_stream.h"

namespace {

struct Keys {
    Keys() {
        const uint8_t secret[16] = {7, 1, 2};
        schedule.derive(secret, sizeof secret);
    }
    KeySchedule schedule;
};

const uint8_t kNonce[kNonceBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOtherNonce[kNonceBytes] = {16, 2, 3};
constexpr uint32_t kSsrc = 0x11223344;

std::vector<uint8_t> compound(uint32_t ssrc, bool bye, uint32_t about = 0x55667788) {
    RtcpCompound p;
    p.ssrc = ssrc;
    p.has_sender_info = true;
    p.sender.ntp = ntp_from_ns(3'000'000'000);
    p.blocks = 1;
    p.block[0].ssrc = about;
    p.block[0].fraction_lost = 64;
    p.block[0].cumulative_lost = 12;
    p.block[0].jitter = 480;
    memcpy(p.cname, "0123456789abcdef", 16);
    p.cname_length = 16;
    p.bye = bye;
    std::vector<uint8_t> out(kMaxProtectedRtcp);
    out.resize(write_rtcp(p, out.data(), out.size()));
    return out;
}

// Protects `plain` under a fresh sender's keys, `skip` indices on.
std::vector<uint8_t> protect(const KeySchedule &keys, const std::vector<uint8_t> &plain, int skip = 0,
                             const uint8_t *nonce = kNonce) {
    RtcpKeys sender;
    EXPECT_TRUE(sender.start(keys, kSsrc, nonce));
    std::vector<uint8_t> out(kMaxProtectedRtcp);
    for (int i = 0; i <= skip; ++i) {
        memcpy(out.data(), plain.data(), plain.size());
        const size_t n = protect_rtcp(sender, out.data(), plain.size(), out.size());
        EXPECT_EQ(n, plain.size() + kRtcpTrailerBytes);
        if (i == skip) out.resize(n);
    }
    return out;
}

TEST(RtcpProtection, LayoutAndRoundTrip) {
    Keys k;
    const std::vector<uint8_t> plain = compound(kSsrc, true);
    const std::vector<uint8_t> sealed = protect(k.schedule, plain, 2);
    ASSERT_EQ(sealed.size(), plain.size() + 14);
    EXPECT_TRUE(is_rtcp(sealed.data(), sealed.size()));
    EXPECT_EQ(memcmp(sealed.data(), plain.data(), kRtcpClearBytes), 0);  // header and SSRC in clear
    size_t same = 0;
    for (size_t i = kRtcpClearBytes; i < plain.size(); ++i) same += sealed[i] == plain[i];
    EXPECT_LT(same, plain.size() / 8);  // the rest encrypted
    const size_t index_at = plain.size();
    EXPECT_EQ(sealed[index_at], 0x80);  // E set, index 2
    EXPECT_EQ(sealed[index_at + 3], 2);

    RtcpKeys receiver;
    ASSERT_TRUE(receiver.start(k.schedule, kSsrc, kNonce));
    std::vector<uint8_t> copy = sealed;
    size_t length = 0;
    EXPECT_FALSE(unprotect_rtcp(receiver, copy.data(), copy.size(), &length));
    ASSERT_EQ(length, plain.size());
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + static_cast<long>(length)), plain);
    copy = sealed;
    EXPECT_EQ(unprotect_rtcp(receiver, copy.data(), copy.size(), &length), Reject::Replay);
}

TEST(RtcpProtection, TamperingAndOtherKeysAreRefused) {
    Keys k;
    const std::vector<uint8_t> sealed = protect(k.schedule, compound(kSsrc, true));
    for (size_t i = 0; i < sealed.size(); ++i) {
        RtcpKeys receiver;
        ASSERT_TRUE(receiver.start(k.schedule, kSsrc, kNonce));
        std::vector<uint8_t> bad = sealed;
        bad[i] ^= 0x10;
        size_t length = 0;
        const std::optional<Reject> cause = unprotect_rtcp(receiver, bad.data(), bad.size(), &length);
        ASSERT_TRUE(cause) << i;
        // The SSRC names the keys: changed, it names none of this stream.
        EXPECT_EQ(*cause, i >= 4 && i < 8 ? Reject::UnknownStream : Reject::BadTag) << i;
    }
    struct Case {
        const char *what;
        const uint8_t *nonce;
        size_t cut;
        Reject expected;
    };
    const Case cases[] = {
        {"another stream's keys", kOtherNonce, 0, Reject::BadTag},
        {"cut by a byte", kNonce, 1, Reject::BadTag},
        {"cut to the trailer", kNonce, sealed.size() - kRtcpTrailerBytes - 1, Reject::TooShort},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RtcpKeys receiver;
        ASSERT_TRUE(receiver.start(k.schedule, kSsrc, c.nonce));
        std::vector<uint8_t> copy(sealed.begin(), sealed.end() - static_cast<long>(c.cut));
        size_t length = 0;
        EXPECT_EQ(unprotect_rtcp(receiver, copy.data(), copy.size(), &length), c.expected);
    }
}

// A compound authentic but with E clear is refused, not taken in clear.
TEST(RtcpProtection, TheEncryptedFlagMustBeSet) {
    Keys k;
    RtcpKeys receiver;
    ASSERT_TRUE(receiver.start(k.schedule, kSsrc, kNonce));
    std::vector<uint8_t> packet = compound(kSsrc, false);
    const size_t plain = packet.size();
    packet.resize(plain + kRtcpTrailerBytes);
    packet[plain + 3] = 5;  // index 5, E clear
    uint8_t mac_key[kKeyBytes];
    ASSERT_TRUE(k.schedule.stream_key("rtcp mac", kSsrc, kNonce, mac_key));
    PacketTagger tagger;
    ASSERT_TRUE(tagger.start(mac_key));
    ASSERT_TRUE(tagger.tag(packet.data(), plain + 4, nullptr, 0, packet.data() + plain + 4));
    size_t length = 0;
    EXPECT_EQ(unprotect_rtcp(receiver, packet.data(), packet.size(), &length), Reject::Malformed);
}

// The replay window over the index: out of order within 64 is taken once,
// older is refused.
TEST(RtcpProtection, ReplayWindowOverTheIndex) {
    Keys k;
    const std::vector<uint8_t> plain = compound(kSsrc, false);
    RtcpKeys sender, receiver;
    ASSERT_TRUE(sender.start(k.schedule, kSsrc, kNonce));
    ASSERT_TRUE(receiver.start(k.schedule, kSsrc, kNonce));
    std::vector<std::vector<uint8_t>> sealed;
    for (int i = 0; i < 80; ++i) {
        std::vector<uint8_t> out(kMaxProtectedRtcp);
        memcpy(out.data(), plain.data(), plain.size());
        out.resize(protect_rtcp(sender, out.data(), plain.size(), out.size()));
        sealed.push_back(out);
    }
    auto take = [&](int index) {
        std::vector<uint8_t> copy = sealed[static_cast<size_t>(index)];
        size_t length = 0;
        return unprotect_rtcp(receiver, copy.data(), copy.size(), &length);
    };
    EXPECT_FALSE(take(70));
    EXPECT_FALSE(take(10));  // 60 below the highest: within the window
    EXPECT_EQ(take(10), Reject::Replay);
    EXPECT_EQ(take(5), Reject::Replay);  // older than the window
    EXPECT_FALSE(take(79));
    EXPECT_EQ(take(70), Reject::Replay);
}

// The receiver takes a listed peer's protected compounds into the figures of
// its stream: what it reports about this endpoint's stream, and its BYE; a
// forged BYE (no keys) is counted as a bad tag and changes nothing.
TEST(RtcpProtection, ReceiverTakesOnlyAuthenticReports) {
    Keys k;
    Receiver receiver(k.schedule, 16000, 1, 3);
    Reject cause = Reject::TooShort;
    ASSERT_EQ(receiver.admit(kSsrc, kNonce, 0, 0, &cause), Receiver::Admission::Admitted);
    OwnStream own;
    own.ssrc = 0x55667788;
    own.rtp_clock = 48000;
    receiver.set_own_stream(own);

    const std::vector<uint8_t> forged = protect(k.schedule, compound(kSsrc, true), 0, kOtherNonce);
    EXPECT_FALSE(receiver.accept_rtcp(forged.data(), forged.size(), 0, 1'000'000'000));
    std::vector<StreamReport> streams = receiver.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_FALSE(streams[0].rtcp.bye);
    EXPECT_EQ(streams[0].rtcp.compounds, 0u);
    EXPECT_EQ(receiver.rejected()[1][static_cast<size_t>(Reject::BadTag)], 1u);

    const std::vector<uint8_t> report = protect(k.schedule, compound(kSsrc, false));
    EXPECT_TRUE(receiver.accept_rtcp(report.data(), report.size(), 0, 2'000'000'000));
    EXPECT_FALSE(receiver.accept_rtcp(report.data(), report.size(), 0, 2'000'000'000));  // a replay
    streams = receiver.streams();
    const RtcpFigures &r = streams[0].rtcp;
    EXPECT_EQ(r.compounds, 1u);
    EXPECT_TRUE(r.reported);
    EXPECT_DOUBLE_EQ(r.fraction_lost, 0.25);
    EXPECT_EQ(r.cumulative_lost, 12);
    EXPECT_DOUBLE_EQ(r.jitter_ms, 10.0);  // 480 units of 48 kHz
    EXPECT_EQ(r.cname, "0123456789abcdef");
    EXPECT_FALSE(r.bye);
    EXPECT_EQ(streams[0].last_heard_ns, 2'000'000'000);
    EXPECT_EQ(receiver.rejected()[1][static_cast<size_t>(Reject::Replay)], 1u);

    const std::vector<uint8_t> bye = protect(k.schedule, compound(kSsrc, true), 1);
    EXPECT_TRUE(receiver.accept_rtcp(bye.data(), bye.size(), 0, 3'000'000'000));
    EXPECT_TRUE(receiver.streams()[0].rtcp.bye);

    // A compound naming no stream of the call.
    const std::vector<uint8_t> stranger = protect(k.schedule, compound(0x99999999, false));
    EXPECT_FALSE(receiver.accept_rtcp(stranger.data(), stranger.size(), -1, 3'000'000'000));
    EXPECT_EQ(receiver.rejected()[0][static_cast<size_t>(Reject::UnknownStream)], 1u);
}

// The round trip of an SR answered: this endpoint's SR at 1 s, the peer's
// block with that LSR and 250 ms of DLSR, arriving at 1.3 s: 50 ms.
TEST(RtcpProtection, RoundTripFromThePeersBlock) {
    Keys k;
    Receiver receiver(k.schedule, 16000, 1, 3);
    Reject cause = Reject::TooShort;
    ASSERT_EQ(receiver.admit(kSsrc, kNonce, 0, 0, &cause), Receiver::Admission::Admitted);
    OwnStream own;
    own.ssrc = 0x55667788;
    own.ntp_offset_ns = 7'000'000'000;  // the NTP time of the clock's 0
    receiver.set_own_stream(own);
    RtcpCompound p;
    p.ssrc = kSsrc;
    p.blocks = 1;
    p.block[0].ssrc = own.ssrc;
    p.block[0].lsr = ntp_middle(ntp_from_ns(1'000'000'000 + own.ntp_offset_ns));
    p.block[0].dlsr = 65536 / 4;
    std::vector<uint8_t> plain(kMaxRtcpBytes);
    plain.resize(write_rtcp(p, plain.data(), plain.size()));
    const std::vector<uint8_t> sealed = protect(k.schedule, plain);
    ASSERT_TRUE(receiver.accept_rtcp(sealed.data(), sealed.size(), 0, 1'300'000'000));
    EXPECT_NEAR(receiver.streams()[0].rtcp.rtt_ms, 50.0, 0.05);
}

}  // namespace
