// RTCP: compound packets built and parsed (a round trip, and a table of
// malformed packets each refused for its own fault), the reception
// statistics of a scripted arrival pattern checked against figures worked
// out by hand from RFC 3550's formulas, the round trip from LSR and DLSR,
// the transmission interval, and the CNAME.
#include "net/rtcp.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

RtcpReportBlock sample_block(uint32_t ssrc) {
    RtcpReportBlock b;
    b.ssrc = ssrc;
    b.fraction_lost = 25;
    b.cumulative_lost = -3;
    b.highest_sequence = 0x0001FFFE;
    b.jitter = 77;
    b.lsr = 0x12345678;
    b.dlsr = 0x00018000;
    return b;
}

// RR with one block, SDES CNAME and BYE: 32 + 28 + 8 bytes.
std::vector<uint8_t> valid_compound() {
    RtcpCompound p;
    p.ssrc = 0xA1B2C3D4;
    p.blocks = 1;
    p.block[0] = sample_block(0x01020304);
    memcpy(p.cname, "abcdefghijklmnop", 16);
    p.cname_length = 16;
    p.bye = true;
    std::vector<uint8_t> out(kMaxRtcpBytes);
    out.resize(write_rtcp(p, out.data(), out.size()));
    return out;
}

void expect_same_block(const RtcpReportBlock &a, const RtcpReportBlock &b) {
    EXPECT_EQ(a.ssrc, b.ssrc);
    EXPECT_EQ(a.fraction_lost, b.fraction_lost);
    EXPECT_EQ(a.cumulative_lost, b.cumulative_lost);
    EXPECT_EQ(a.highest_sequence, b.highest_sequence);
    EXPECT_EQ(a.jitter, b.jitter);
    EXPECT_EQ(a.lsr, b.lsr);
    EXPECT_EQ(a.dlsr, b.dlsr);
}

TEST(Rtcp, CompoundsSurviveARoundTrip) {
    struct Case {
        bool sr;
        size_t blocks;
        size_t cname;
        bool bye;
        size_t bytes;
    };
    const Case cases[] = {
        {true, 0, 16, false, 28 + 28},  {true, 2, 16, true, 28 + 48 + 28 + 8},
        {false, 1, 16, false, 32 + 28}, {false, 31, 255, true, 8 + 31 * 24 + 268 + 8},
        {false, 0, 0, true, 8 + 8},     {true, 1, 1, false, 52 + 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sr << " " << c.blocks << " " << c.cname << " " << c.bye);
        RtcpCompound p;
        p.ssrc = 0xCAFEF00D;
        p.has_sender_info = c.sr;
        p.sender.ntp = 0x0123456789ABCDEFull;
        p.sender.rtp_timestamp = 0xDEADBEEF;
        p.sender.packets = 1000;
        p.sender.octets = 47000;
        p.blocks = c.blocks;
        for (size_t i = 0; i < c.blocks; ++i) p.block[i] = sample_block(static_cast<uint32_t>(i + 1));
        for (size_t i = 0; i < c.cname; ++i) p.cname[i] = static_cast<char>('a' + i % 26);
        p.cname_length = c.cname;
        p.bye = c.bye;
        uint8_t bytes[kMaxRtcpBytes];
        const size_t n = write_rtcp(p, bytes, sizeof bytes);
        ASSERT_EQ(n, c.bytes);
        ASSERT_TRUE(is_rtcp(bytes, n));
        RtcpCompound q;
        ASSERT_EQ(parse_rtcp(bytes, n, &q), RtcpError::None);
        EXPECT_EQ(q.ssrc, p.ssrc);
        EXPECT_EQ(q.has_sender_info, c.sr);
        if (c.sr) {
            EXPECT_EQ(q.sender.ntp, p.sender.ntp);
            EXPECT_EQ(q.sender.rtp_timestamp, p.sender.rtp_timestamp);
            EXPECT_EQ(q.sender.packets, p.sender.packets);
            EXPECT_EQ(q.sender.octets, p.sender.octets);
        }
        ASSERT_EQ(q.blocks, c.blocks);
        for (size_t i = 0; i < c.blocks; ++i) expect_same_block(q.block[i], p.block[i]);
        EXPECT_EQ(std::string(q.cname, q.cname_length), std::string(p.cname, p.cname_length));
        EXPECT_EQ(q.bye, c.bye);
        if (c.bye) {
            ASSERT_EQ(q.bye_sources, 1u);
            EXPECT_EQ(q.bye_ssrc[0], p.ssrc);
        }
    }
}

TEST(Rtcp, BuildingRefusesWhatDoesNotFit) {
    RtcpCompound p;
    p.blocks = kMaxReportBlocks + 1;
    uint8_t bytes[kMaxRtcpBytes];
    EXPECT_EQ(write_rtcp(p, bytes, sizeof bytes), 0u);
    p.blocks = 1;
    EXPECT_EQ(write_rtcp(p, bytes, 8 + 24 - 1), 0u);
    EXPECT_EQ(write_rtcp(p, bytes, 8 + 24), 32u);
}

// The bytes of the valid compound: RR at 0 (32 bytes), SDES at 32 (SSRC
// 36-39, CNAME item type 40, length 41, text 42-57, nulls 58-59), BYE at 60.
TEST(Rtcp, MalformedCompoundsAreRefusedForTheirFault) {
    using Edit = std::function<void(std::vector<uint8_t> &)>;
    struct Case {
        const char *what;
        Edit edit;
        RtcpError expected;
    };
    const Case cases[] = {
        {"shorter than a header", [](std::vector<uint8_t> &b) { b.resize(7); }, RtcpError::TooShort},
        {"longer than the most taken", [](std::vector<uint8_t> &b) { b.resize(kMaxRtcpBytes + 4, 0); },
         RtcpError::TooLong},
        {"first packet version 1", [](std::vector<uint8_t> &b) { b[0] = (b[0] & 0x3F) | 0x40; },
         RtcpError::BadVersion},
        {"second packet version 3", [](std::vector<uint8_t> &b) { b[32] |= 0xC0; }, RtcpError::BadVersion},
        {"opened by SDES", [](std::vector<uint8_t> &b) { b[1] = kRtcpSdes; }, RtcpError::BadFirst},
        {"first packet padded", [](std::vector<uint8_t> &b) { b[0] |= 0x20; }, RtcpError::BadFirst},
        {"padding on a middle packet", [](std::vector<uint8_t> &b) { b[32] |= 0x20; }, RtcpError::BadPadding},
        {"padding count 0", [](std::vector<uint8_t> &b) { b[60] |= 0x20, b[67] = 0; }, RtcpError::BadPadding},
        {"padding beyond the packet", [](std::vector<uint8_t> &b) { b[60] |= 0x20, b[67] = 5; },
         RtcpError::BadPadding},
        {"padding over the BYE's source", [](std::vector<uint8_t> &b) { b[60] |= 0x20, b[67] = 4; },
         RtcpError::BadLength},
        {"length past the end", [](std::vector<uint8_t> &b) { b[3] = 0xFF; }, RtcpError::TooShort},
        {"half a header at the end",
         [](std::vector<uint8_t> &b) {
             b.insert(b.end(), {0x80, kRtcpRr});
         },
         RtcpError::TooShort},
        {"two blocks in the room of one", [](std::vector<uint8_t> &b) { b[0] = 0x82; }, RtcpError::BadLength},
        {"SR without room for its sender info", [](std::vector<uint8_t> &b) { b[1] = kRtcpSr; },
         RtcpError::BadLength},
        {"unknown packet type", [](std::vector<uint8_t> &b) { b[33] = 205; }, RtcpError::BadType},
        {"SDES item past its packet", [](std::vector<uint8_t> &b) { b[41] = 200; }, RtcpError::BadSdes},
        {"SDES chunk not ended", [](std::vector<uint8_t> &b) { b[58] = 1, b[59] = 0; }, RtcpError::BadSdes},
        {"SDES end not null", [](std::vector<uint8_t> &b) { b[59] = 'x'; }, RtcpError::BadSdes},
        {"SDES counts a chunk too many", [](std::vector<uint8_t> &b) { b[32] = 0x82; }, RtcpError::BadSdes},
        {"SDES chunk shorter than its SSRC",
         [](std::vector<uint8_t> &b) {
             b.insert(b.end(), {0x81, kRtcpSdes, 0, 0});
         },
         RtcpError::BadSdes},
        {"BYE counts two sources in the room of one", [](std::vector<uint8_t> &b) { b[60] = 0x82; },
         RtcpError::BadLength},
        {"BYE reason past its packet",
         [](std::vector<uint8_t> &b) {
             b[63] = 2;
             b.insert(b.end(), {9, 'g', 'o', 'n'});
         },
         RtcpError::BadLength},
        {"APP shorter than its name",
         [](std::vector<uint8_t> &b) {
             b.insert(b.end(), {0x80, kRtcpApp, 0, 1, 1, 2, 3, 4});
         },
         RtcpError::BadLength},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = valid_compound();
        ASSERT_EQ(bytes.size(), 68u);
        RtcpCompound parsed;
        ASSERT_EQ(parse_rtcp(bytes.data(), bytes.size(), &parsed), RtcpError::None);
        c.edit(bytes);
        EXPECT_EQ(parse_rtcp(bytes.data(), bytes.size(), &parsed), c.expected)
            << rtcp_error_name(parse_rtcp(bytes.data(), bytes.size(), &parsed));
    }
}

// What a compound may hold besides the sender's CNAME: other SDES items and
// other sources' chunks (skipped), APP packets, a BYE reason, padding.
TEST(Rtcp, WellFormedExtrasAreTakenOrSkipped) {
    std::vector<uint8_t> b = valid_compound();
    b.resize(32);  // the RR alone
    const uint8_t sdes[] = {
        0x82, kRtcpSdes, 0,    6,                                        // two chunks, 28 bytes
        0,    0,         0,    9,    2, 3, 'b', 'o', 'b', 0,   0,   0,   // another source's NAME
        0xA1, 0xB2,      0xC3, 0xD4, 2, 1, 'x', 1,   2,   'c', 'n', 0};  // NAME then CNAME
    const uint8_t app[] = {0x80, kRtcpApp, 0, 2, 0xA1, 0xB2, 0xC3, 0xD4, 'T', 'E', 'S', 'T'};
    const uint8_t bye[] = {0xA1, kRtcpBye, 0, 3, 0xA1, 0xB2, 0xC3, 0xD4, 3, 'e', 'n', 'd', 0, 0, 0, 4};
    b.insert(b.end(), sdes, sdes + sizeof sdes);
    b.insert(b.end(), app, app + sizeof app);
    b.insert(b.end(), bye, bye + sizeof bye);
    RtcpCompound parsed;
    ASSERT_EQ(parse_rtcp(b.data(), b.size(), &parsed), RtcpError::None);
    EXPECT_EQ(std::string(parsed.cname, parsed.cname_length), "cn");
    EXPECT_TRUE(parsed.bye);
    ASSERT_EQ(parsed.bye_sources, 1u);
    EXPECT_EQ(parsed.bye_ssrc[0], 0xA1B2C3D4u);
}

// A compound cut anywhere but at the end of one of its packets is refused.
TEST(Rtcp, EveryCutIsRefusedUnlessAtAPacketsEnd) {
    const std::vector<uint8_t> bytes = valid_compound();
    for (size_t n = 0; n <= bytes.size(); ++n) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        RtcpCompound parsed;
        const bool boundary = n == 32 || n == 60 || n == 68;
        EXPECT_EQ(parse_rtcp(cut.data(), cut.size(), &parsed) == RtcpError::None, boundary) << n;
    }
}

TEST(Rtcp, TellsRtcpFromRtpAndHandshake) {
    const uint8_t rr[] = {0x80, kRtcpRr}, sr_padded[] = {0xA0, kRtcpSr}, opus[] = {0x80, 111},
                  opus_marked[] = {0x80, 111 | 0x80}, hello[] = {0x44, 2}, app[] = {0x80, kRtcpApp},
                  psfb[] = {0x80, 206};
    EXPECT_TRUE(is_rtcp(rr, 2));
    EXPECT_TRUE(is_rtcp(sr_padded, 2));
    EXPECT_TRUE(is_rtcp(app, 2));
    EXPECT_FALSE(is_rtcp(opus, 2));
    EXPECT_FALSE(is_rtcp(opus_marked, 2));
    EXPECT_FALSE(is_rtcp(hello, 2));
    EXPECT_FALSE(is_rtcp(psfb, 2));
    EXPECT_FALSE(is_rtcp(rr, 1));
}

// Packets 100 to 109, 160 timestamp units apart, sent from timestamp 1000;
// arrivals on the receiver's clock in the same units. By hand (A.3, A.8):
//   100 at 5000: transit 4000
//   101 at 5176: transit 4016, D 16, J = 16/16 = 1
//   102 lost
//   103 at 5480: transit 4000, D 16, J = 1 + 15/16 = 1.9375
//   104 at 5672: transit 4032, D 32, J = 1.9375 + 30.0625/16 = 3.81640625
//   105, 106 lost
//   107 at 6120: transit 4000, D 32, J = 3.81640625 + 28.18359375/16 = 5.577880859375
// First report: highest 107, expected 8, received 5, lost 3, fraction
// 3 * 256 / 8 = 96, jitter 5.
//   109 at 6440: transit 4000, D 0, J = 5.577880859375 * 15/16 = 5.229263305664
//   108 at 6450: transit 4170, D 170, J = 5.229263305664 + 164.770736694336/16 = 15.527434349060
// Second report: highest 109, expected 2 more, received 2 more: fraction 0,
// lost 3 in all, jitter 15.
TEST(ReceptionStats, ScriptedArrivalsGiveTheHandWorkedFigures) {
    struct Arrival {
        uint16_t sequence;
        uint32_t arrival;
    };
    auto timestamp = [](uint16_t sequence) { return 1000u + 160u * (sequence - 100u); };
    ReceptionStats stats;
    for (const Arrival &a : {Arrival{100, 5000}, {101, 5176}, {103, 5480}, {104, 5672}, {107, 6120}})
        EXPECT_TRUE(stats.update(a.sequence, timestamp(a.sequence), a.arrival));
    EXPECT_DOUBLE_EQ(stats.jitter(), 5.577880859375);
    RtcpReportBlock first = stats.take_block(42);
    EXPECT_EQ(first.ssrc, 42u);
    EXPECT_EQ(first.highest_sequence, 107u);
    EXPECT_EQ(first.cumulative_lost, 3);
    EXPECT_EQ(first.fraction_lost, 96);
    EXPECT_EQ(first.jitter, 5u);
    EXPECT_EQ(first.lsr, 0u);
    for (const Arrival &a : {Arrival{109, 6440}, {108, 6450}})
        EXPECT_TRUE(stats.update(a.sequence, timestamp(a.sequence), a.arrival));
    EXPECT_NEAR(stats.jitter(), 15.527434349060, 1e-9);
    const RtcpReportBlock second = stats.take_block(42);
    EXPECT_EQ(second.highest_sequence, 109u);
    EXPECT_EQ(second.cumulative_lost, 3);
    EXPECT_EQ(second.fraction_lost, 0);
    EXPECT_EQ(second.jitter, 15u);
    EXPECT_EQ(stats.take_block(42).fraction_lost, 0);  // nothing new: nothing lost since
}

// The sequence bookkeeping of A.1: wrap-around, a jump confirmed by the
// packet after it, a jump not confirmed, duplicates (negative loss), and a
// whole interval lost.
TEST(ReceptionStats, SequenceNumbersFollowAppendixA1) {
    struct Case {
        const char *what;
        std::vector<uint16_t> sequences;
        uint32_t highest;
        int32_t lost;
        uint32_t received;
    };
    const Case cases[] = {
        {"wrap-around", {65534, 65535, 0, 1}, 65537, 0, 4},
        {"wrap-around with a loss", {65535, 1}, 65537, 1, 2},
        {"a confirmed jump restarts", {10, 11, 40000, 40001, 40002}, 40002, 0, 2},
        {"a lone jump is not counted", {10, 11, 40000, 12}, 12, 0, 3},
        {"duplicates count as received", {1, 2, 2, 3}, 3, -1, 4},
        {"a late packet within the misorder", {50, 52, 51}, 52, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReceptionStats stats;
        for (uint16_t s : c.sequences) stats.update(s, 0, 0);
        EXPECT_EQ(stats.extended_max(), c.highest);
        EXPECT_EQ(stats.cumulative_lost(), c.lost);
        EXPECT_EQ(stats.received(), c.received);
    }
    ReceptionStats gap;
    gap.update(1, 0, 0);
    gap.take_block(1);
    gap.update(201, 0, 0);  // 199 of 200 lost since the last report
    EXPECT_EQ(gap.take_block(1).fraction_lost, 199 * 256 / 200);
}

// RTT = A - LSR - DLSR, in 1/65536 s: RFC 3550 6.4.1's example (A
// 0xb710:8000, LSR 0xb705:2000, DLSR 0x0005:4000 give 0x0006:2000, 6.125 s)
// and round figures.
TEST(Rtcp, RoundTripComesFromLsrAndDlsr) {
    RtcpReportBlock b;
    b.lsr = 0x00010000;                                            // 1 s
    b.dlsr = 0x00008000;                                           // 0.5 s held by the peer
    EXPECT_EQ(round_trip(b, ntp_from_ns(2'000'000'000)), 0x8000);  // 0.5 s
    EXPECT_EQ(round_trip(b, ntp_from_ns(1'250'000'000)), -1);      // earlier than the hold: no figure
    b.lsr = 0;
    EXPECT_EQ(round_trip(b, ntp_from_ns(2'000'000'000)), -1);  // no SR seen yet
    b.lsr = 0xB7052000;
    b.dlsr = 0x00054000;
    const uint64_t a = static_cast<uint64_t>(0xB710) << 32 | 0x80000000ull;
    EXPECT_EQ(round_trip(b, a), 0x00062000);
    EXPECT_EQ(ntp_middle(ntp_from_ns(1'500'000'000)), 0x00018000u);
}

TEST(RtcpInterval, FollowsTheBandwidthShareAndTheMinimum) {
    struct Case {
        const char *what;
        int members, senders;
        bool we_sent, initial;
        double minimum, expected;
    };
    // 150 kbit/s: RTCP 7500 bit/s, 937.5 bytes a second; 100-byte packets.
    const Case cases[] = {
        {"three members: the minimum", 3, 3, true, false, 5.0, 5.0},
        {"before the first report: half", 3, 3, true, true, 5.0, 2.5},
        {"reduced minimum", 3, 3, true, false, rtcp_reduced_minimum(150), 2.4},
        {"many receivers: their share", 100, 1, false, false, 5.0, 100.0 * 99 / (0.75 * 937.5)},
        {"the one sender of many: its share", 100, 1, true, false, 0.2, 100.0 / (0.25 * 937.5)},
        {"senders above a quarter: all share", 400, 200, true, false, 5.0, 100.0 * 400 / 937.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RtcpIntervalInputs in;
        in.members = c.members;
        in.senders = c.senders;
        in.we_sent = c.we_sent;
        in.initial = c.initial;
        in.rtcp_bytes_per_s = 937.5;
        in.avg_rtcp_bytes = 100;
        in.minimum_s = c.minimum;
        EXPECT_NEAR(rtcp_deterministic_interval(in), c.expected, 1e-9);
        const double compensation = 2.71828 - 1.5;
        EXPECT_NEAR(rtcp_interval(in, 0.0), c.expected * 0.5 / compensation, 1e-9);
        EXPECT_NEAR(rtcp_interval(in, 0.5), c.expected / compensation, 1e-9);
        EXPECT_LT(rtcp_interval(in, 0.9999999), c.expected * 1.5 / compensation);
    }
    EXPECT_DOUBLE_EQ(rtcp_average_size(100, 260), 110.0);
}

TEST(Rtcp, CnameIs96RandomBitsInBase64) {
    char cname[17];
    const uint32_t words[3] = {0x12345678, 0x9ABCDEF0, 0x0FEDCBA9};
    make_cname(words, cname);
    EXPECT_STREQ(cname, "EjRWeJq83vAP7cup");
    const uint32_t ones[3] = {~0u, ~0u, ~0u};
    make_cname(ones, cname);
    EXPECT_STREQ(cname, "////////////////");
}

}  // namespace
