// Simulated peers on a memory network and a virtual clock: an L16 stream
// heard exactly, frames on a drifting clock, Opus through loss and jitter
// with its losses concealed or recovered, and the same seed giving the same
// call.
#include "net/sim_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "io/virtual_clock.h"
#include "net/handshake.h"
#include "net/protect.h"
#include "synth/speech.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = kRate / 50;
constexpr int64_t kMs = 1'000'000;
const uint8_t kSecret[16] = {0x5e, 0xed};

// Peer a talks to peer b; both run as tasks of one virtual clock, a frame
// apart on their own clocks.
class TwoPeers : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(keys_.derive(kSecret, sizeof kSecret)); }

    void start(CodecKind kind, uint64_t seed, const LinkImpairment &link, double a_drift_ppm = 0.0) {
        clock_ = std::make_unique<VirtualClock>();
        network_ = std::make_unique<MemoryNetwork>(*clock_, seed);
        a_ = std::make_unique<SimulatedPeer>(*network_, "a", keys_);
        b_ = std::make_unique<SimulatedPeer>(*network_, "b", keys_);
        network_->impair(a_->address(), b_->address(), link);
        SimPeerSettings settings;
        settings.codec.kind = kind;
        settings.codec.rate = kRate;
        settings.seeded = true;
        settings.seed = seed * 2;
        settings.first_sequence = 65000;  // rolls over during the call
        settings.drift_ppm = a_drift_ppm;
        std::string error;
        ASSERT_TRUE(a_->start(settings, speech(1), {b_->address()}, &error)) << error;
        settings.seed = seed * 2 + 1;
        settings.drift_ppm = 0.0;
        ASSERT_TRUE(b_->start(settings, silence(), {a_->address()}, &error)) << error;
        b_->set_listener([this](uint32_t ssrc, const int16_t *frame, int count) {
            EXPECT_EQ(ssrc, a_->ssrc());
            heard_.insert(heard_.end(), frame, frame + count);
        });
        for (SimulatedPeer *peer : {a_.get(), b_.get()}) {
            clock_->schedule(peer->next_frame_ns(), [peer](int64_t now) {
                peer->tick(now);
                return peer->next_frame_ns();
            });
        }
    }

    // Speech, each frame's first sample its number, so no two frames are equal.
    SimulatedPeer::Voice speech(int voice) {
        auto synth = std::make_shared<SpeechSynth>(kRate, voice, 9000.0);
        auto frames = std::make_shared<int16_t>(0);
        return [this, synth, frames](int16_t *out, int count) {
            synth->render(out, count);
            out[0] = (*frames)++;
            spoken_.insert(spoken_.end(), out, out + count);
        };
    }
    static SimulatedPeer::Voice silence() {
        return [](int16_t *out, int count) { std::fill(out, out + count, 0); };
    }

    std::unique_ptr<VirtualClock> clock_;
    KeySchedule keys_;
    std::unique_ptr<MemoryNetwork> network_;
    std::unique_ptr<SimulatedPeer> a_, b_;
    std::vector<int16_t> spoken_, heard_;
};

// Over a clean link, the handshake settles within a few frames; from then b
// plays a's frames exactly and in order once its jitter buffer has started;
// a, told about b's silent stream, hears it too.
TEST_F(TwoPeers, L16IsHeardExactly) {
    LinkImpairment link;
    link.delay_ns = 30 * kMs;
    start(CodecKind::L16, 1, link);
    clock_->sleep_until_ns(10'000 * kMs);
    const SimPeerCounters &a = a_->counters();
    EXPECT_EQ(a.frames + a.unsent, 501u);              // frames 0..500: the last at 10 s
    EXPECT_GE(a.unsent, 1u);                           // none goes out before b holds a's stream
    EXPECT_LE(a.unsent, 5u);                           // two trips over the 30 ms link, and a frame
    EXPECT_EQ(b_->counters().accepted, a.frames - 2);  // two still on the way
    const std::vector<StreamReport> streams = b_->receiver().streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].lost, 0u);
    EXPECT_EQ(streams[0].concealed, 0u);
    EXPECT_EQ(streams[0].peer, 0);
    // The first frame b plays is a's first frame sent; from there every frame is a's.
    const auto sent = spoken_.begin() + static_cast<std::ptrdiff_t>(a.unsent * kFrame);
    const auto first = std::search(heard_.begin(), heard_.end(), sent, sent + kFrame);
    ASSERT_NE(first, heard_.end());
    const size_t played = static_cast<size_t>(heard_.end() - first);
    ASSERT_GE(played, 485u * kFrame);
    EXPECT_TRUE(std::equal(first, heard_.end(), sent));
    EXPECT_EQ(a.accepted, b_->counters().frames - 1);  // b's last frame is sent after a's tick
}

// A crystal 300 ppm fast sends 1.5 frames more in 100 s: frames 0..5001
// (the call's clock counts 100 s as 5000 frames, frames 0..5000).
TEST_F(TwoPeers, ADriftingPeerSendsOnItsOwnClock) {
    start(CodecKind::L16, 1, LinkImpairment{}, 300.0);
    clock_->sleep_until_ns(100'000 * kMs);
    const SimPeerCounters &a = a_->counters(), &b = b_->counters();
    EXPECT_EQ(a.frames + a.unsent, 5002u);
    EXPECT_EQ(b.frames + b.unsent, 5001u);
    const std::vector<StreamReport> streams = b_->receiver().streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].received, a.frames);
    // The jitter buffer left out what the fast sender sent more.
    EXPECT_GE(streams[0].skipped, 1u);
}

LinkImpairment lossy() {
    LinkImpairment link;
    link.loss = 0.05;
    link.delay_ns = 20 * kMs;
    link.jitter_ns = 20 * kMs;
    return link;
}

// Opus through 5 % loss and 20 ms of jitter: every frame lost is counted
// (the link loses handshake messages and RTCP too, which a sends at most
// of),
// and each missing frame is recovered from FEC or concealed. (The jitter
// buffer holds packets about half a frame here, so the packet after a lost
// one is seldom there in time for its FEC.)
TEST_F(TwoPeers, OpusLossesAreRecoveredOrConcealed) {
    start(CodecKind::Opus, 7, lossy());
    clock_->sleep_until_ns(30'000 * kMs);
    const LinkCounters &link = network_->counters(a_->address(), b_->address());
    const std::vector<StreamReport> streams = b_->receiver().streams();
    ASSERT_EQ(streams.size(), 1u);
    const StreamReport &s = streams[0];
    EXPECT_NEAR(static_cast<double>(link.lost) / static_cast<double>(link.sent), 0.05, 0.015);
    const uint64_t control = a_->counters().hellos + a_->counters().rtcp_sent;
    EXPECT_LE(s.received, link.delivered);
    EXPECT_GE(s.received + control, link.delivered);
    EXPECT_GE(s.lost + 2 + control, link.lost);  // the last ones may not be missed yet
    EXPECT_LE(s.lost, link.lost);
    EXPECT_GT(s.concealed, 0u);
    EXPECT_GE(s.recovered + s.concealed + s.late + control, link.lost);
}

struct Outcome {
    std::vector<int16_t> heard;
    StreamReport report;
};

// The same seed gives the same call, sample for sample and count for count;
// another seed another one.
class SeededPeers : public TwoPeers {
   public:
    Outcome call(uint64_t seed) {
        heard_.clear();
        spoken_.clear();
        start(CodecKind::Opus, seed, lossy());
        clock_->sleep_until_ns(10'000 * kMs);
        return Outcome{heard_, b_->receiver().streams().at(0)};
    }
};

TEST_F(SeededPeers, TheSameSeedGivesTheSameCall) {
    const Outcome first = call(11), again = call(11), other = call(12);
    EXPECT_EQ(first.heard, again.heard);
    EXPECT_EQ(first.report.lost, again.report.lost);
    EXPECT_EQ(first.report.concealed, again.report.concealed);
    EXPECT_EQ(first.report.recovered, again.report.recovered);
    EXPECT_EQ(first.report.jitter_ms, again.report.jitter_ms);
    EXPECT_NE(first.heard, other.heard);
}

// Not seeded (a call in real time), a peer's SSRC and nonce come from the
// CSPRNG: two peers started alike (seeded, they would draw the same
// stream) draw different streams.
TEST(SimulatedPeer, UnseededPeersDrawFreshStreams) {
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    VirtualClock clock;
    MemoryNetwork network(clock, 1);
    SimulatedPeer a(network, "a", keys), b(network, "b", keys);
    SimPeerSettings settings;
    settings.codec.kind = CodecKind::L16;
    settings.codec.rate = kRate;
    std::string error;
    auto silence = [](int16_t *out, int count) { std::fill(out, out + count, 0); };
    ASSERT_TRUE(a.start(settings, silence, {b.address()}, &error)) << error;
    ASSERT_TRUE(b.start(settings, silence, {a.address()}, &error)) << error;
    EXPECT_NE(a.ssrc(), b.ssrc());
}

}  // namespace

// Peers of either frame length through a relay in the middle that reads the
// RTP headers on the wire: a's timestamps step by its frame, and b, whatever
// its own frame length, plays a's L16 voice exactly and its Opus voice
// without a frame to conceal or a packet that came late. A stream of 10 ms
// frames starts once two of them are there, and its jitter buffer may leave
// one out to cut that delay in the first half second; from there on L16 is
// exact.
TEST(FrameLengths, TimestampsStepByTheSendersFrameAndAnyReceiverPlaysIt) {
    struct Case {
        CodecKind kind;
        int a_ms, b_ms;
        uint32_t step;  // RTP units of a's frame
    };
    const Case cases[] = {
        {CodecKind::L16, 10, 10, 160},  {CodecKind::L16, 10, 20, 160},  {CodecKind::L16, 20, 10, 320},
        {CodecKind::Opus, 10, 10, 480}, {CodecKind::Opus, 10, 20, 480}, {CodecKind::Opus, 20, 10, 960},
    };
    KeySchedule keys;
    ASSERT_TRUE(keys.derive(kSecret, sizeof kSecret));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kind == CodecKind::L16 ? "L16" : "Opus") + " " + std::to_string(c.a_ms) +
                     " ms to " + std::to_string(c.b_ms) + " ms");
        VirtualClock clock;
        MemoryNetwork network(clock, 5);
        SimulatedPeer a(network, "a", keys), b(network, "b", keys);
        MemoryEndpoint relay(network, "relay");
        std::vector<int16_t> spoken, heard;
        std::vector<RtpHeader> headers;
        SimPeerSettings settings;
        settings.codec.kind = c.kind;
        settings.codec.rate = kRate;
        settings.seeded = true;
        settings.seed = 11;
        std::string error;
        SpeechSynth synth(kRate, 2, 9000.0);
        settings.codec.frame_ms = c.a_ms;
        ASSERT_TRUE(a.start(
            settings,
            [&](int16_t *out, int count) {
                synth.render(out, count);
                spoken.insert(spoken.end(), out, out + count);
            },
            {relay.address()}, &error))
            << error;
        settings.codec.frame_ms = c.b_ms;
        settings.seed = 12;
        ASSERT_TRUE(b.start(
            settings, [](int16_t *out, int count) { std::fill(out, out + count, 0); }, {relay.address()},
            &error))
            << error;
        b.set_listener([&](uint32_t ssrc, const int16_t *frame, int count) {
            if (ssrc == a.ssrc()) heard.insert(heard.end(), frame, frame + count);
        });
        for (SimulatedPeer *peer : {&a, &b})
            clock.schedule(peer->next_frame_ns(), [peer](int64_t now) {
                peer->tick(now);
                return peer->next_frame_ns();
            });
        std::vector<uint8_t> datagram(kMaxDatagram);
        clock.schedule(0, [&](int64_t now) {
            ReceivedDatagram d;
            while (relay.receive(datagram.data(), datagram.size(), &d)) {
                OpenedPacket packet;
                Reject cause;
                if (d.from == a.address() && !is_hello(datagram.data(), d.length) &&
                    parse_packet(datagram.data(), d.length, is_known_payload_type, &packet, &cause))
                    headers.push_back(packet.header);
                relay.send(d.from == a.address() ? b.address() : a.address(), datagram.data(), d.length);
            }
            return now + kMs;
        });
        clock.sleep_until_ns(5'000 * kMs);

        ASSERT_GT(headers.size(), static_cast<size_t>(4500 / c.a_ms));
        for (size_t i = 1; i < headers.size(); ++i) {
            ASSERT_EQ(static_cast<uint16_t>(headers[i].sequence - headers[i - 1].sequence), 1u);
            ASSERT_EQ(headers[i].timestamp - headers[i - 1].timestamp, c.step);
        }
        const std::vector<StreamReport> streams = b.receiver().streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].concealed, 0u);
        EXPECT_EQ(streams[0].late, 0u);
        EXPECT_EQ(streams[0].decode_failed, 0u);
        if (c.kind != CodecKind::L16) continue;
        const size_t frame = static_cast<size_t>(kRate / 1000 * c.a_ms);
        const std::ptrdiff_t start_up = c.a_ms < 20 ? kRate / 2 : 0;
        EXPECT_LE(streams[0].skipped + streams[0].shed, start_up > 0 ? 1u : 0u);
        const auto sent = spoken.end() - static_cast<std::ptrdiff_t>(headers.size() * frame) + start_up;
        const auto first =
            std::search(heard.begin(), heard.end(), sent, sent + static_cast<std::ptrdiff_t>(frame));
        ASSERT_NE(first, heard.end());
        EXPECT_LT(first - heard.begin(), kRate / 5 + start_up);  // within 200 ms of it
        ASSERT_GE(heard.end() - first, static_cast<std::ptrdiff_t>(kRate * 4));
        EXPECT_TRUE(std::equal(first, heard.end(), sent))
            << "inserted " << streams[0].inserted << ", skipped " << streams[0].skipped << ", shed "
            << streams[0].shed << ", late " << streams[0].late << ", concealed " << streams[0].concealed;
    }
}
