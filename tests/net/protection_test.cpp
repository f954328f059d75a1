// The protection interface over its three implementations (dravik, SRTP
// with both suites, none): round trips across a roll-over of the sequence
// number, tampering, replays, wrong keys and suites, SRTCP; and a receiver
// without a handshake fed SRTP packets, good and bad, each bad one counted by
// its cause and never played.
#include "net/protection.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/codec.h"
#include "net/protect.h"
#include "net/receiver.h"

namespace {

constexpr uint8_t kKeyA[kMaxSrtpKeyBytes] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
constexpr uint8_t kKeyB[kMaxSrtpKeyBytes] = {9, 9, 9};
constexpr uint32_t kSsrc = 0x5eed1234;
const uint8_t kNonce[kNonceBytes] = {0xAB, 0xCD};

// One way of protecting a call: a sender and a receiver of the same keys.
struct Pair {
    std::unique_ptr<Protection> out, in;
};

struct Kind {
    const char *name;
    size_t overhead;  // bytes protect_rtp adds
    bool keyed;       // authenticates and refuses replays
    std::function<Pair(const KeySchedule &)> make;
};

Pair srtp_pair(SrtpSuite suite, const uint8_t *out_key, const uint8_t *in_key, SrtpSuite in_suite) {
    std::string error;
    Pair p{make_srtp_protection(suite, out_key, true, &error),
           make_srtp_protection(in_suite, in_key, false, &error)};
    EXPECT_TRUE(p.out && p.in) << error;
    return p;
}

SrtpKey srtp_key(SrtpSuite suite, const uint8_t *bytes) {
    SrtpKey k;
    k.suite = suite;
    std::copy(bytes, bytes + kMaxSrtpKeyBytes, k.bytes.begin());
    return k;
}

// The legs of a forwarding server: two keys of others before kKeyA's.
constexpr uint8_t kKeyC[kMaxSrtpKeyBytes] = {7, 7, 7, 7};
const std::vector<SrtpKey> &leg_keys() {
    static const std::vector<SrtpKey> keys = {srtp_key(SrtpSuite::AeadAes128Gcm, kKeyB),
                                              srtp_key(SrtpSuite::AesCm128HmacSha1_80, kKeyC),
                                              srtp_key(SrtpSuite::AeadAes128Gcm, kKeyA)};
    return keys;
}

const std::vector<Kind> &kinds() {
    static const std::vector<Kind> all = {
        {"dravik", kTagBytes, true,
         [](const KeySchedule &keys) {
             return Pair{make_dravik_protection(keys, kSsrc, kNonce),
                         make_dravik_protection(keys, kSsrc, kNonce)};
         }},
        {"srtp-gcm", 16, true,
         [](const KeySchedule &) {
             return srtp_pair(SrtpSuite::AeadAes128Gcm, kKeyA, kKeyA, SrtpSuite::AeadAes128Gcm);
         }},
        {"srtp-aes-cm", 10, true,
         [](const KeySchedule &) {
             return srtp_pair(SrtpSuite::AesCm128HmacSha1_80, kKeyA, kKeyA, SrtpSuite::AesCm128HmacSha1_80);
         }},
        {"srtp-legs", 16, true,
         [](const KeySchedule &) {
             std::string error;
             Pair p{make_srtp_protection(SrtpSuite::AeadAes128Gcm, kKeyA, true, &error),
                    make_srtp_inbound(leg_keys().data(), leg_keys().size(), &error)};
             EXPECT_TRUE(p.out && p.in) << error;
             return p;
         }},
        {"none", 0, false,
         [](const KeySchedule &) {
             return Pair{make_plain_protection(), make_plain_protection()};
         }},
    };
    return all;
}

// A plain RTP packet of stream kSsrc: sequence `sequence`, `payload` bytes
// of a pattern that depends on the sequence.
std::vector<uint8_t> plain_packet(uint16_t sequence, size_t payload, bool stamp = false) {
    RtpHeader h;
    h.payload_type = kPayloadOpus;
    h.sequence = sequence;
    h.timestamp = 1000u + 960u * sequence;
    h.ssrc = kSsrc;
    h.has_stamp = stamp;
    h.stamp_ns = 0x0102030405060708ull;
    std::vector<uint8_t> p(kMaxDatagram);
    const size_t header = write_rtp_header(h, p.data());
    for (size_t i = 0; i < payload; ++i) p[header + i] = static_cast<uint8_t>(sequence * 7 + i * 13);
    p.resize(header + payload);
    return p;
}

std::vector<uint8_t> protect(Protection &p, std::vector<uint8_t> packet) {
    size_t n = packet.size();
    packet.resize(kMaxDatagram);
    EXPECT_TRUE(p.protect_rtp(packet.data(), &n, packet.size()));
    packet.resize(n);
    return packet;
}

// Unprotects a copy; the plain packet, or empty with `cause`.
std::vector<uint8_t> unprotect(Protection &p, std::vector<uint8_t> packet, Reject *cause) {
    size_t n = packet.size();
    if (!p.unprotect_rtp(packet.data(), &n, cause)) return {};
    packet.resize(n);
    return packet;
}

class ProtectionTest : public testing::Test {
   protected:
    void SetUp() override {
        const uint8_t secret[16] = {0x42, 0x17};
        ASSERT_TRUE(keys_.derive(secret, sizeof secret));
    }
    KeySchedule keys_;
};

// Packets across the sequence number's roll-over, of several sizes, with and
// without the stamp extension, come back exactly; protected, their payload
// is not the plain one.
TEST_F(ProtectionTest, PacketsRoundTripAcrossTheRollOver) {
    for (const Kind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Pair p = kind.make(keys_);
        ASSERT_TRUE(p.out && p.in);
        const size_t sizes[] = {1, 47, 160, 1200};
        for (int k = 0; k < 120; ++k) {
            const uint16_t sequence = static_cast<uint16_t>(65480 + k);
            const std::vector<uint8_t> plain = plain_packet(sequence, sizes[k % 4], k % 3 == 0);
            const std::vector<uint8_t> sent = protect(*p.out, plain);
            ASSERT_EQ(sent.size(), plain.size() + kind.overhead) << k;
            const size_t header = plain.size() - sizes[k % 4];
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(header), sent.begin()));
            if (kind.keyed && sizes[k % 4] > 8) {
                EXPECT_FALSE(std::equal(plain.begin() + static_cast<long>(header), plain.end(),
                                        sent.begin() + static_cast<long>(header)))
                    << k;
            }
            Reject cause = Reject::Count;
            EXPECT_EQ(unprotect(*p.in, sent, &cause), plain) << k << " " << reject_name(cause);
        }
    }
}

// Any byte changed, anywhere in the packet, and the packet is refused; a
// changed payload or tag as a bad tag.
TEST_F(ProtectionTest, TamperedPacketsAreRefused) {
    for (const Kind &kind : kinds()) {
        if (!kind.keyed) continue;
        SCOPED_TRACE(kind.name);
        Pair p = kind.make(keys_);
        const std::vector<uint8_t> sent = protect(*p.out, plain_packet(100, 60));
        for (size_t at = 0; at < sent.size(); ++at) {
            std::vector<uint8_t> bad = sent;
            bad[at] ^= at == 0 ? 0x40 : 0x01;
            Reject cause = Reject::Count;
            EXPECT_TRUE(unprotect(*p.in, bad, &cause).empty()) << at;
            EXPECT_NE(cause, Reject::Replay) << at;
            if (at >= kRtpHeaderBytes) {
                EXPECT_EQ(cause, Reject::BadTag) << at;
            }
        }
        Reject cause = Reject::Count;
        EXPECT_FALSE(unprotect(*p.in, sent, &cause).empty()) << "the untouched packet still passes";
    }
}

// A packet taken once is refused again, and so is one older than the replay
// window, while one just inside it passes once.
TEST_F(ProtectionTest, ReplaysAreRefused) {
    for (const Kind &kind : kinds()) {
        if (!kind.keyed) continue;
        SCOPED_TRACE(kind.name);
        Pair p = kind.make(keys_);
        std::vector<std::vector<uint8_t>> sent;
        for (int k = 0; k < 300; ++k)
            sent.push_back(protect(*p.out, plain_packet(static_cast<uint16_t>(k), 30)));
        Reject cause = Reject::Count;
        for (int k = 1; k < 300; ++k) ASSERT_FALSE(unprotect(*p.in, sent[k], &cause).empty()) << k;
        cause = Reject::Count;
        EXPECT_TRUE(unprotect(*p.in, sent[299], &cause).empty());
        EXPECT_EQ(cause, Reject::Replay);
        cause = Reject::Count;
        EXPECT_TRUE(unprotect(*p.in, sent[0], &cause).empty()) << "older than the window";
        EXPECT_EQ(cause, Reject::Replay);
    }
}

// SRTP under another key, or another suite with the same key bytes, is a
// bad tag, whichever side has which.
TEST_F(ProtectionTest, SrtpWithAnotherKeyOrSuiteIsABadTag) {
    const SrtpSuite gcm = SrtpSuite::AeadAes128Gcm, cm = SrtpSuite::AesCm128HmacSha1_80;
    struct Case {
        const char *name;
        SrtpSuite out_suite;
        const uint8_t *out_key;
        SrtpSuite in_suite;
        const uint8_t *in_key;
    } cases[] = {
        {"gcm, wrong key", gcm, kKeyA, gcm, kKeyB},
        {"aes-cm, wrong key", cm, kKeyA, cm, kKeyB},
        {"gcm sent, aes-cm taken", gcm, kKeyA, cm, kKeyA},
        {"aes-cm sent, gcm taken", cm, kKeyA, gcm, kKeyA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = srtp_pair(c.out_suite, c.out_key, c.in_key, c.in_suite);
        for (int k = 0; k < 5; ++k) {
            Reject cause = Reject::Count;
            EXPECT_TRUE(unprotect(*p.in, protect(*p.out, plain_packet(static_cast<uint16_t>(k), 40)), &cause)
                            .empty());
            EXPECT_EQ(cause, Reject::BadTag);
        }
    }
}

// A plain packet of `ssrc` (plain_packet with its SSRC replaced).
std::vector<uint8_t> packet_of(uint32_t ssrc, uint16_t sequence) {
    std::vector<uint8_t> p = plain_packet(sequence, 40);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

// Behind a forwarding server every leg has its own key and suite: packets
// of several streams, interleaved, each open under its leg's key; an SSRC
// that comes on two legs (its RTP on one, reports naming it on another)
// opens on both; a packet under no leg's key is a bad tag and keeps its
// bytes; a replay stays a replay.
TEST(SrtpLegs, EachStreamOpensUnderItsLegsKey) {
    struct Leg {
        SrtpSuite suite;
        const uint8_t *key;
        uint32_t ssrc;
    } legs[] = {{SrtpSuite::AeadAes128Gcm, kKeyA, 0x1111},
                {SrtpSuite::AesCm128HmacSha1_80, kKeyB, 0x2222},
                {SrtpSuite::AeadAes128Gcm, kKeyC, 0x3333},
                {SrtpSuite::AesCm128HmacSha1_80, kKeyA, 0x2222}};
    std::vector<SrtpKey> keys;
    std::vector<std::unique_ptr<Protection>> senders;
    std::string error;
    for (const Leg &leg : legs) {
        keys.push_back(srtp_key(leg.suite, leg.key));
        senders.push_back(make_srtp_protection(leg.suite, leg.key, true, &error));
        ASSERT_TRUE(senders.back()) << error;
    }
    std::unique_ptr<Protection> in = make_srtp_inbound(keys.data(), keys.size(), &error);
    ASSERT_TRUE(in) << error;
    std::vector<uint8_t> last;
    for (uint16_t k = 0; k < 40; ++k) {
        const size_t l = (k * 3 + k / 4) % 4;
        const std::vector<uint8_t> plain = packet_of(legs[l].ssrc, static_cast<uint16_t>(k / 4));
        last = protect(*senders[l], plain);
        Reject cause = Reject::Count;
        ASSERT_EQ(unprotect(*in, last, &cause), plain) << k << " leg " << l << " " << reject_name(cause);
    }
    Reject cause = Reject::Count;
    EXPECT_TRUE(unprotect(*in, last, &cause).empty());
    EXPECT_EQ(cause, Reject::Replay);

    std::unique_ptr<Protection> stranger =
        make_srtp_protection(SrtpSuite::AeadAes128Gcm, kKeyB, true, &error);
    std::vector<uint8_t> foreign = protect(*stranger, packet_of(0x1111, 900));
    const std::vector<uint8_t> as_sent = foreign;
    size_t n = foreign.size();
    EXPECT_FALSE(in->unprotect_rtp(foreign.data(), &n, &cause));
    EXPECT_EQ(cause, Reject::BadTag);
    EXPECT_EQ(foreign, as_sent) << "a failed trial leaves the packet as it came";
}

TEST(SrtpLegs, RefusesNoKeyOrTooMany) {
    std::string error;
    EXPECT_FALSE(make_srtp_inbound(leg_keys().data(), 0, &error));
    EXPECT_FALSE(error.empty());
    std::vector<SrtpKey> many(kMaxInboundSrtpKeys + 1, leg_keys()[0]);
    error.clear();
    EXPECT_FALSE(make_srtp_inbound(many.data(), many.size(), &error));
    EXPECT_FALSE(error.empty());
}

// An RTCP receiver report (RFC 3550 6.4.2, no report blocks).
std::vector<uint8_t> receiver_report() { return {0x80, 201, 0x00, 0x01, 0x5e, 0xed, 0x12, 0x34}; }

// RTCP under SRTCP and under the dravik RTCP keys: round trip, tamper,
// replay; none carries it as it is.
TEST_F(ProtectionTest, RtcpIsProtectedUnderSrtpAndDravikAndCarriedPlainUnderNone) {
    for (const Kind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        Pair p = kind.make(keys_);
        std::vector<uint8_t> packet = receiver_report();
        size_t n = packet.size();
        packet.resize(kMaxDatagram);
        Reject cause = Reject::Count;
        ASSERT_TRUE(p.out->protect_rtcp(packet.data(), &n, packet.size()));
        packet.resize(n);
        if (kind.keyed) {
            EXPECT_GT(packet.size(), receiver_report().size());
            std::vector<uint8_t> bad = packet;
            bad.back() ^= 1;
            size_t bad_n = bad.size();
            EXPECT_FALSE(p.in->unprotect_rtcp(bad.data(), &bad_n, &cause));
            EXPECT_EQ(cause, Reject::BadTag);
        }
        std::vector<uint8_t> copy = packet;
        size_t m = copy.size();
        ASSERT_TRUE(p.in->unprotect_rtcp(copy.data(), &m, &cause));
        copy.resize(m);
        EXPECT_EQ(copy, receiver_report());
        if (kind.keyed) {
            copy = packet;
            m = copy.size();
            EXPECT_FALSE(p.in->unprotect_rtcp(copy.data(), &m, &cause));
            EXPECT_EQ(cause, Reject::Replay);
        }
    }
}

constexpr int kRate = 16000;
constexpr int kFrame = kRate / 50;
constexpr int64_t kFrameNs = 20'000'000;

// Opus frames of a 440 Hz tone, as packets of one SRTP stream under `key`.
class ToneSender {
   public:
    ToneSender(const uint8_t *key, uint8_t payload_type, uint32_t ssrc = kSsrc)
        : payload_type_(payload_type), ssrc_(ssrc) {
        std::string error;
        out_ = make_srtp_protection(SrtpSuite::AeadAes128Gcm, key, true, &error);
        CodecSettings settings;
        settings.rate = kRate;
        encoder_ = make_encoder(settings, &error);
    }
    std::vector<uint8_t> packet(int n) {
        int16_t frame[kFrame];
        for (int i = 0; i < kFrame; ++i)
            frame[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * 440.0 * (n * kFrame + i) / kRate));
        uint8_t payload[kMaxPayload];
        const size_t length = encoder_->encode(frame, payload, sizeof payload);
        RtpHeader h;
        h.payload_type = payload_type_;
        h.sequence = static_cast<uint16_t>(65500 + n);
        h.timestamp = 960u * static_cast<uint32_t>(n);
        h.ssrc = ssrc_;
        std::vector<uint8_t> p(kMaxDatagram);
        size_t size = write_rtp_header(h, p.data());
        memcpy(p.data() + size, payload, length);
        size += length;
        EXPECT_TRUE(out_->protect_rtp(p.data(), &size, p.size()));
        p.resize(size);
        return p;
    }

   private:
    uint8_t payload_type_;
    uint32_t ssrc_;
    std::unique_ptr<Protection> out_;
    std::unique_ptr<VoiceEncoder> encoder_;
};

double tone_ratio(const std::vector<int16_t> &x, double hz, double other_hz) {
    auto power = [&x](double f) {
        const double k = 2 * cos(2 * M_PI * f / kRate);
        double s1 = 0, s2 = 0;
        for (int16_t v : x) {
            const double s0 = v + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - k * s1 * s2;
    };
    return power(hz) / std::max(1.0, power(other_hz));
}

// A receiver without a handshake takes an SRTP stream under the far side's
// payload type; packets under another key, replays and another payload type
// are each counted by cause and play nothing; with no key, every packet is
// counted as such.
TEST(UnkeyedReceiver, PlaysAuthenticSrtpAndCountsEveryOtherPacketByCause) {
    std::string error;
    std::unique_ptr<Protection> in = make_srtp_protection(SrtpSuite::AeadAes128Gcm, kKeyA, false, &error);
    ASSERT_TRUE(in) << error;
    Receiver receiver(in.get(), kRate, 1, 3);
    std::array<uint8_t, 128> codec_of{};
    codec_of[96] = kPayloadOpus;
    receiver.set_payload_types(codec_of);
    ToneSender good(kKeyA, 96), forger(kKeyB, 96), other_type(kKeyA, 97, kSsrc + 1);
    std::vector<int16_t> played;
    std::vector<uint8_t> previous;
    for (int n = 0; n < 150; ++n) {
        const int64_t t = n * kFrameNs;
        const std::vector<uint8_t> p = good.packet(n);
        EXPECT_TRUE(receiver.accept(p.data(), p.size(), -1, t)) << n;
        const std::vector<uint8_t> forged = forger.packet(n + 1);
        EXPECT_FALSE(receiver.accept(forged.data(), forged.size(), -1, t));
        if (!previous.empty()) {
            EXPECT_FALSE(receiver.accept(previous.data(), previous.size(), -1, t));
        }
        previous = p;
        receiver.play(t + kFrameNs / 2, [&](uint32_t, const int16_t *frame) {
            played.insert(played.end(), frame, frame + kFrame);
        });
    }
    // Another payload type, authentic, in a stream of its own.
    const std::vector<uint8_t> typed = other_type.packet(0);
    EXPECT_FALSE(receiver.accept(typed.data(), typed.size(), -1, 0));

    const std::vector<StreamReport> streams = receiver.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].received, 150u);
    EXPECT_EQ(streams[0].lost, 0u);
    const RejectCounts counts = receiver.rejected()[0];
    EXPECT_EQ(counts[static_cast<size_t>(Reject::BadTag)], 150u);
    EXPECT_EQ(counts[static_cast<size_t>(Reject::Replay)], 149u);
    EXPECT_EQ(
        counts[static_cast<size_t>(Reject::UnknownPayloadType)] + counts[static_cast<size_t>(Reject::Replay)],
        150u);
    ASSERT_GT(played.size(), 100u * kFrame);
    const std::vector<int16_t> tail(played.end() - 100 * kFrame, played.end());
    EXPECT_GT(tone_ratio(tail, 440, 1000), 1000.0);

    Receiver keyless(nullptr, kRate, 1, 3);
    ToneSender any(kKeyA, kPayloadOpus);
    for (int n = 0; n < 3; ++n) {
        const std::vector<uint8_t> p = any.packet(n);
        EXPECT_FALSE(keyless.accept(p.data(), p.size(), 0, n * kFrameNs));
    }
    EXPECT_EQ(keyless.rejected()[1][static_cast<size_t>(Reject::NoKey)], 3u);
    EXPECT_TRUE(keyless.streams().empty());
}

}  // namespace
