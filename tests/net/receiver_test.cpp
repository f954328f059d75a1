// The receiving path on a virtual clock: authentic datagrams through replay
// check, decryption, the speexdsp jitter buffer, FEC and concealment, and the
// counters; the attacks of replayed packets (a roll-over period later, after
// the stream went idle, as extra streams, of a stream given up), admission
// and SSRC collisions, and loss that a jump fakes; and a ten-minute stream
// from a sender whose clock is off by +-300 ppm.
#include "net/receiver.h"

#include <gtest/gtest.h>
#include <math.h>

#include <map>
#include <vector>

#include "net/codec.h"
#include "net/protect.h"
#include "synth/speech.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = kRate / 50;
constexpr int64_t kFrameNs = 20'000'000;
const uint8_t kSecret[16] = {0xC0, 0xFF, 0xEE};

// A sending endpoint: frames of speech, encoded and sealed under the keys of
// its SSRC and nonce, from packet index 60000 (the ROC rolls over soon).
class Sender {
   public:
    Sender(const KeySchedule &keys, CodecKind kind, uint32_t ssrc, uint8_t nonce_byte = 0,
           OpusApplication application = OpusApplication::kAuto)
        : ssrc_(ssrc), kind_(kind) {
        for (size_t i = 0; i < kNonceBytes; ++i) nonce_[i] = static_cast<uint8_t>(nonce_byte + ssrc + i);
        voice_.resize(kRate * 10);
        SpeechSynth(kRate, 1, 9000.0).render(voice_.data(), static_cast<int>(voice_.size()));
        CodecSettings settings;
        settings.kind = kind;
        settings.rate = kRate;
        settings.opus_application = application;
        std::string error;
        encoder_ = make_encoder(settings, &error);
        EXPECT_TRUE(sealer_.start(keys, ssrc, nonce_));
    }
    // What the handshake does for the stream at `receiver`.
    Receiver::Admission announce(Receiver &receiver, int peer, Reject *cause = nullptr) const {
        Reject ignored;
        return receiver.admit(ssrc_, nonce_, peer, 0, cause ? cause : &ignored);
    }
    std::vector<int16_t> frame(int n) const {
        // Speech-like audio (Opus codes redundancy only for speech), with a
        // frame number mixed in so that no two frames are equal.
        const size_t at = static_cast<size_t>(n % 500) * kFrame;
        std::vector<int16_t> f(voice_.begin() + at, voice_.begin() + at + kFrame);
        f[0] = static_cast<int16_t>(n);
        return f;
    }
    // Packet `n`: index 60000 + n, or `index` when not negative.
    std::vector<uint8_t> packet(int n, int64_t index = -1) {
        const std::vector<int16_t> f = frame(n);
        if (index < 0) index = 60000 + n;
        std::vector<uint8_t> payload(kMaxPayload);
        payload.resize(encoder_->encode(f.data(), payload.data(), payload.size()));
        RtpHeader h;
        h.payload_type = payload_type_of(kind_);
        h.sequence = static_cast<uint16_t>(index);
        h.timestamp = 123456u + static_cast<uint32_t>(n) * timestamp_step(h.payload_type, kRate);
        h.ssrc = ssrc_;
        std::vector<uint8_t> datagram(kMaxDatagram);
        datagram.resize(sealer_.seal(h, index, payload.data(), payload.size(), datagram.data()));
        return datagram;
    }

   private:
    uint32_t ssrc_;
    uint8_t nonce_[kNonceBytes];
    CodecKind kind_;
    std::unique_ptr<VoiceEncoder> encoder_;
    PacketSealer sealer_;
    std::vector<int16_t> voice_;
};

struct Played {
    std::map<uint32_t, std::vector<int16_t>> by_stream;
};

void play(Receiver &r, int64_t now, Played *out) {
    r.play(now, [&](uint32_t ssrc, const int16_t *frame) {
        auto &v = out->by_stream[ssrc];
        v.insert(v.end(), frame, frame + kFrame);
    });
}

class ReceiverTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(keys_.derive(kSecret, sizeof kSecret)); }
    KeySchedule keys_;
};

TEST_F(ReceiverTest, L16FramesPlayExactlyInOrderDespiteReordering) {
    Receiver receiver(keys_, kRate, 1, 4);
    Sender sender(keys_, CodecKind::L16, 7);
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
    Played played;
    const int frames = 200;
    // Packets arrive one frame ahead of playout; pairs are swapped.
    for (int n = 0; n < frames; n += 2) {
        const int64_t t = n * kFrameNs;
        EXPECT_TRUE(receiver.accept(sender.packet(n + 1).data(), sender.packet(n + 1).size(), 0, t));
        EXPECT_TRUE(receiver.accept(sender.packet(n).data(), sender.packet(n).size(), 0, t));
        play(receiver, t + kFrameNs / 2, &played);
        play(receiver, t + kFrameNs + kFrameNs / 2, &played);
    }
    const std::vector<StreamReport> reports = receiver.streams();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].received, static_cast<uint64_t>(frames));
    EXPECT_EQ(reports[0].lost, 0u);
    EXPECT_EQ(reports[0].concealed + reports[0].recovered, 0u);
    // Every frame comes out whole and in order (after any frames the buffer inserted).
    const std::vector<int16_t> &out = played.by_stream[7];
    const std::vector<int16_t> first = sender.frame(0);
    size_t start = 0;
    while (start + kFrame <= out.size() && !std::equal(first.begin(), first.end(), out.begin() + start))
        start += kFrame;
    ASSERT_LT(start, out.size());
    size_t matched = 0;
    for (int n = 0; start + (n + 1) * kFrame <= out.size(); ++n, ++matched) {
        const std::vector<int16_t> f = sender.frame(n);
        ASSERT_TRUE(std::equal(f.begin(), f.end(), out.begin() + start + n * kFrame)) << n;
    }
    EXPECT_GE(matched, static_cast<size_t>(frames - 4));
}

TEST_F(ReceiverTest, LostOpusFramesAreRecoveredFromFecOrConcealed) {
    Receiver receiver(keys_, kRate, 1, 4);
    Sender sender(keys_, CodecKind::Opus, 9);
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
    Played played;
    const int frames = 500;
    int dropped = 0;
    for (int n = 0; n < frames; ++n) {
        const int64_t t = n * kFrameNs;
        const bool drop = n > 20 && n % 10 == 3;
        dropped += drop;
        const std::vector<uint8_t> p = sender.packet(n);
        if (!drop) {
            EXPECT_TRUE(receiver.accept(p.data(), p.size(), 0, t));
        }
        // Two frames of buffering: the packet after a lost one is there in time.
        if (n >= 2) play(receiver, t + kFrameNs / 2, &played);
    }
    const StreamReport r = receiver.streams().at(0);
    EXPECT_EQ(r.lost, static_cast<uint64_t>(dropped));
    EXPECT_EQ(r.concealed + r.recovered, static_cast<uint64_t>(dropped));
    EXPECT_GT(r.recovered, 0u) << "Opus in-band FEC rebuilt no frame";
    EXPECT_EQ(r.late, 0u);
}

// Packets played half a frame after they arrive: a frame lost every
// 200 ms for 4 s, then none for 16 s. While losses are seen the delay holds
// a frame more (the packet after a lost one is there by its turn, so FEC
// rebuilds the lost frames whose next packet carries FEC); 10 s after the last
// loss the frame goes again, shed at a quiet frame.
TEST_F(ReceiverTest, TheFecFrameIsHeldWhileLossesAreSeenAndNoLonger) {
    Receiver receiver(keys_, kRate, 1, 4);
    Sender sender(keys_, CodecKind::Opus, 11);
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
    Played played;
    double lossy_target = 0, lossy_delay = 0;
    int dropped = 0;
    for (int n = 0; n < 1000; ++n) {
        const int64_t t = n * kFrameNs;
        const bool drop = n > 20 && n < 200 && n % 10 == 3;
        dropped += drop;
        const std::vector<uint8_t> p = sender.packet(n);
        if (!drop) {
            EXPECT_TRUE(receiver.accept(p.data(), p.size(), 0, t));
        }
        play(receiver, t + kFrameNs / 2, &played);
        if (n == 199) {
            lossy_target = receiver.streams().at(0).target_ms;
            lossy_delay = receiver.streams().at(0).playout_ms;
        }
    }
    const StreamReport r = receiver.streams().at(0);
    EXPECT_EQ(r.lost, static_cast<uint64_t>(dropped));
    EXPECT_GE(r.recovered * 3, static_cast<uint64_t>(dropped) * 2) << r.concealed << " concealed";
    EXPECT_NEAR(lossy_target, 30.0, 0.5);
    EXPECT_NEAR(lossy_delay, 30.0, 1.0);
    EXPECT_NEAR(r.target_ms, 10.0, 0.5);
    EXPECT_NEAR(r.playout_ms, 10.0, 1.0);
    EXPECT_EQ(r.inserted, 1u);
    EXPECT_EQ(r.shed + r.skipped, 1u);
    EXPECT_EQ(r.late, 0u);
}

// The same losses on a stream of Opus's low-delay application, whose CELT
// packets carry no redundancy: no frame is held for FEC that could not
// rebuild anything, every lost frame is concealed, and the target stays
// where a clean stream's is.
TEST_F(ReceiverTest, AStreamWithoutFecHoldsNoFrameForItsLosses) {
    Receiver receiver(keys_, kRate, 1, 4);
    Sender sender(keys_, CodecKind::Opus, 12, 0, OpusApplication::kLowDelay);
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
    Played played;
    double lossy_target = 0;
    int dropped = 0;
    for (int n = 0; n < 400; ++n) {
        const int64_t t = n * kFrameNs;
        const bool drop = n > 20 && n < 200 && n % 10 == 3;
        dropped += drop;
        const std::vector<uint8_t> p = sender.packet(n);
        if (!drop) {
            EXPECT_TRUE(receiver.accept(p.data(), p.size(), 0, t));
        }
        play(receiver, t + kFrameNs / 2, &played);
        if (n == 199) lossy_target = receiver.streams().at(0).target_ms;
    }
    const StreamReport r = receiver.streams().at(0);
    EXPECT_EQ(r.lost, static_cast<uint64_t>(dropped));
    EXPECT_EQ(r.recovered, 0u);
    EXPECT_EQ(r.concealed, static_cast<uint64_t>(dropped));
    EXPECT_NEAR(lossy_target, 10.0, 0.5);
    EXPECT_EQ(r.inserted + r.shed + r.skipped, 0u);
    EXPECT_EQ(r.late, 0u);
}

uint64_t rejected_as(const Receiver &receiver, int peer, Reject cause) {
    const std::vector<RejectCounts> rows = receiver.rejected();
    const size_t row = peer < 0 ? 0 : static_cast<size_t>(peer) + 1;
    return row < rows.size() ? rows[row][static_cast<size_t>(cause)] : 0;
}

// Feeds packets first..last (in order, one a frame) and plays a frame after
// each; returns how many were taken.
int feed(Receiver &receiver, Sender &sender, int first, int last, int64_t *now) {
    int taken = 0;
    Played played;
    for (int n = first; n <= last; ++n) {
        const std::vector<uint8_t> p = sender.packet(n);
        taken += receiver.accept(p.data(), p.size(), 0, *now);
        *now += kFrameNs;
        play(receiver, *now, &played);
        played.by_stream.clear();
    }
    return taken;
}

TEST_F(ReceiverTest, ForeignPacketsDuplicatesAndUnknownTypesAreCountedNotPlayed) {
    Receiver receiver(keys_, kRate, 1, 3);
    Sender sender(keys_, CodecKind::L16, 1);
    Sender unannounced(keys_, CodecKind::L16, 2);
    KeySchedule foreign_keys;
    const uint8_t other[16] = {1};
    ASSERT_TRUE(foreign_keys.derive(other, sizeof other));
    Sender foreign(foreign_keys, CodecKind::L16, 1);   // another key file, the same SSRC
    Sender other_nonce(keys_, CodecKind::L16, 1, 99);  // another call's stream of the same SSRC
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);

    const std::vector<uint8_t> p0 = sender.packet(0);
    EXPECT_TRUE(receiver.accept(p0.data(), p0.size(), 0, 0));
    EXPECT_FALSE(receiver.accept(p0.data(), p0.size(), 0, 1));
    const std::vector<uint8_t> u0 = unannounced.packet(0);
    EXPECT_FALSE(receiver.accept(u0.data(), u0.size(), -1, 2));
    const std::vector<uint8_t> f1 = foreign.packet(1), o1 = other_nonce.packet(1);
    EXPECT_FALSE(receiver.accept(f1.data(), f1.size(), -1, 3));
    EXPECT_FALSE(receiver.accept(o1.data(), o1.size(), -1, 3));
    std::vector<uint8_t> unknown = sender.packet(2);
    unknown[1] = 0x7F;  // payload type 127
    EXPECT_FALSE(receiver.accept(unknown.data(), unknown.size(), -1, 4));

    EXPECT_EQ(rejected_as(receiver, 0, Reject::Replay), 1u);
    EXPECT_EQ(rejected_as(receiver, -1, Reject::UnknownStream), 1u);
    EXPECT_EQ(rejected_as(receiver, -1, Reject::BadTag), 2u);
    EXPECT_EQ(rejected_as(receiver, -1, Reject::UnknownPayloadType), 1u);
    EXPECT_EQ(receiver.streams().size(), 1u);
}

// The index is authenticated: one packet captured early and replayed more
// than half a roll-over period later would look new by its sequence number
// alone; its tag verifies only for its own ROC, so it is a replay, and the
// genuine stream goes on untouched.
TEST_F(ReceiverTest, ReplayPastHalfARollOverPeriodIsRefused) {
    Receiver receiver(keys_, kRate, 1, 3);
    Sender sender(keys_, CodecKind::L16, 11);
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
    int64_t now = 0;
    // Index 60000 + 5636 = 65636: sequence 100 of ROC 1.
    ASSERT_EQ(feed(receiver, sender, 0, 5636, &now), 5637);
    const std::vector<uint8_t> captured = sender.packet(5636);
    ASSERT_EQ(feed(receiver, sender, 5637, 45636, &now), 40000);
    // 40000 packets on, sequence 100 is nearest to ROC 2's 131172.
    for (int replay = 0; replay < 3; ++replay)
        EXPECT_FALSE(receiver.accept(captured.data(), captured.size(), 0, now));
    EXPECT_EQ(rejected_as(receiver, 0, Reject::Replay), 3u);
    EXPECT_EQ(feed(receiver, sender, 45637, 75636, &now), 30000) << "a genuine packet was refused";
    const StreamReport r = receiver.streams().at(0);
    EXPECT_EQ(r.received, 75637u);
    EXPECT_EQ(r.lost, 0u);
}

// A stream that went quiet loses its jitter buffer, not its window: its
// captured packets replayed afterwards are refused, its totals stay, and it
// plays again when its sender goes on.
TEST_F(ReceiverTest, IdleStreamKeepsItsWindowAndTotals) {
    Receiver receiver(keys_, kRate, 1, 3, 1'000'000'000);
    Sender sender(keys_, CodecKind::L16, 12);
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
    int64_t now = 0;
    std::vector<std::vector<uint8_t>> captured;
    for (int n = 0; n < 150; ++n) captured.push_back(sender.packet(n));
    ASSERT_EQ(feed(receiver, sender, 0, 149, &now), 150);
    now += 3'000'000'000;
    Played played;
    play(receiver, now, &played);
    EXPECT_TRUE(played.by_stream.empty()) << "the idle stream still plays";
    for (const auto &p : captured) EXPECT_FALSE(receiver.accept(p.data(), p.size(), -1, now));
    play(receiver, now + kFrameNs, &played);
    EXPECT_TRUE(played.by_stream.empty()) << "a replayed packet was played";
    EXPECT_EQ(rejected_as(receiver, -1, Reject::Replay), 150u);
    EXPECT_EQ(feed(receiver, sender, 150, 199, &now), 50);
    const std::vector<StreamReport> reports = receiver.streams();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].received, 200u);
    EXPECT_GT(reports[0].played, 150u);
}

// Listed peers keep their records whatever other addresses announce;
// streams from other addresses share what remains, the one that never
// brought a packet going first; a record given up is never taken again;
// an SSRC already held by another stream is refused as a collision.
TEST_F(ReceiverTest, AdmissionKeepsListedPeersAndRefusesCollisions) {
    Receiver receiver(keys_, kRate, 2, 4);  // two records for other addresses
    Sender a(keys_, CodecKind::L16, 21), b(keys_, CodecKind::L16, 22);
    Sender x(keys_, CodecKind::L16, 31), y(keys_, CodecKind::L16, 32), z(keys_, CodecKind::L16, 33);
    Sender a_again(keys_, CodecKind::L16, 21, 50), b_clash(keys_, CodecKind::L16, 21, 60);
    EXPECT_EQ(a.announce(receiver, 0), Receiver::Admission::Admitted);
    EXPECT_EQ(a.announce(receiver, 0), Receiver::Admission::Held);
    EXPECT_EQ(x.announce(receiver, -1), Receiver::Admission::Admitted);
    int64_t now = 0;
    const std::vector<uint8_t> x0 = x.packet(0);
    EXPECT_TRUE(receiver.accept(x0.data(), x0.size(), -1, now));
    EXPECT_EQ(y.announce(receiver, -1), Receiver::Admission::Admitted);
    EXPECT_EQ(z.announce(receiver, -1), Receiver::Admission::Admitted);  // y never sent: it goes
    EXPECT_EQ(x.announce(receiver, -1), Receiver::Admission::Held);
    EXPECT_EQ(b.announce(receiver, 1), Receiver::Admission::Admitted);
    Reject cause = Reject::Count;
    EXPECT_EQ(y.announce(receiver, -1, &cause), Receiver::Admission::Refused);
    EXPECT_EQ(cause, Reject::Replay);
    EXPECT_EQ(b_clash.announce(receiver, 1, &cause), Receiver::Admission::Refused);
    EXPECT_EQ(cause, Reject::SsrcCollision);
    // Peer 0 draws new keys under its SSRC: the earlier stream is over.
    const std::vector<uint8_t> a0 = a.packet(0);
    EXPECT_TRUE(receiver.accept(a0.data(), a0.size(), 0, now));
    EXPECT_EQ(a_again.announce(receiver, 0), Receiver::Admission::Admitted);
    EXPECT_EQ(a.announce(receiver, 0, &cause), Receiver::Admission::Refused);
    EXPECT_EQ(cause, Reject::Replay);
    const std::vector<uint8_t> a1 = a.packet(1), again0 = a_again.packet(0);
    EXPECT_FALSE(receiver.accept(a1.data(), a1.size(), 0, now));
    EXPECT_TRUE(receiver.accept(again0.data(), again0.size(), 0, now));
    std::map<uint32_t, uint64_t> received;
    for (const StreamReport &r : receiver.streams()) received[r.ssrc] += r.received;
    EXPECT_EQ(received[21], 2u) << "the totals of the stream given up are lost";
    EXPECT_EQ(received[31], 1u);
}

// Loss counts indices skipped and never received: a real gap of 100 is 100
// lost; a lone packet far ahead (a key holder's forgery), which the stream
// never follows, adds none.
TEST_F(ReceiverTest, LossCountsOnlyGapsTheStreamWentOnFrom) {
    Receiver receiver(keys_, kRate, 1, 3);
    Sender sender(keys_, CodecKind::L16, 41);
    ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
    int64_t now = 0;
    ASSERT_EQ(feed(receiver, sender, 0, 99, &now), 100);
    ASSERT_EQ(feed(receiver, sender, 200, 299, &now), 100);
    EXPECT_EQ(receiver.streams().at(0).lost, 100u);
    const std::vector<uint8_t> forged = sender.packet(30300);
    EXPECT_TRUE(receiver.accept(forged.data(), forged.size(), 0, now));
    feed(receiver, sender, 300, 399, &now);
    EXPECT_EQ(receiver.streams().at(0).lost, 100u);
    EXPECT_EQ(rejected_as(receiver, 0, Reject::Replay), 100u);
}

// Ten minutes of a sender whose clock runs off by `ppm`, against a receiver
// ticking at the nominal rate, with a few milliseconds of network jitter:
// the jitter buffer drops or inserts whole frames, so the delay stays put
// and the stream never runs dry.
TEST_F(ReceiverTest, TenMinutesOfClockDriftKeepTheDelayBounded) {
    for (double ppm : {300.0, -300.0}) {
        Receiver receiver(keys_, kRate, 1, 2);
        Sender sender(keys_, CodecKind::L16, 5);
        ASSERT_EQ(sender.announce(receiver, 0), Receiver::Admission::Admitted);
        const int ticks = 10 * 60 * 50;
        const double sender_frame_ns = kFrameNs / (1.0 + ppm * 1e-6);
        int next = 0;
        double early_delay = 0, max_delay = 0;
        Played played;
        for (int k = 0; k < ticks; ++k) {
            const int64_t now = static_cast<int64_t>(k) * kFrameNs;
            for (;;) {
                const int64_t jitter = (next * 7919 % 13) * 500'000;  // 0..6 ms
                const int64_t arrival = static_cast<int64_t>(next * sender_frame_ns) + 3'000'000 + jitter;
                if (arrival > now) break;
                const std::vector<uint8_t> p = sender.packet(next++);
                receiver.accept(p.data(), p.size(), 0, arrival);
            }
            play(receiver, now, &played);
            played.by_stream.clear();
            if (k == 3000) early_delay = receiver.streams().at(0).playout_ms;
            if (k > 3000) max_delay = std::max(max_delay, receiver.streams().at(0).playout_ms);
        }
        const StreamReport r = receiver.streams().at(0);
        EXPECT_LE(max_delay, early_delay + 25.0) << ppm;
        EXPECT_EQ(r.starved, 0u) << ppm;
        // A slow sender costs one frame per drift step (about every 66 s).
        EXPECT_LE(r.concealed + r.inserted, 40u) << ppm << ": " << r.concealed << " concealed, " << r.inserted
                                                 << " inserted, " << r.late << " late";
        EXPECT_GT(r.played, static_cast<uint64_t>(ticks - 100)) << ppm;
    }
}

}  // namespace
