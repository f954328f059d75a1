// The receiving path on a virtual clock: authentic datagrams through replay
// check, decryption, the speexdsp jitter buffer, FEC and concealment, and the
// counters; and a ten-minute stream from a sender whose clock is off by
// +-300 ppm.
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

// A sending endpoint: frames of a tone, encoded and sealed.
class Sender {
   public:
    Sender(const KeySchedule &keys, CodecKind kind, uint32_t ssrc) : ssrc_(ssrc), kind_(kind) {
        voice_.resize(kRate * 10);
        SpeechSynth(kRate, 1, 9000.0).render(voice_.data(), static_cast<int>(voice_.size()));
        CodecSettings settings;
        settings.kind = kind;
        settings.rate = kRate;
        std::string error;
        encoder_ = make_encoder(settings, &error);
        EXPECT_TRUE(sealer_.start(keys, ssrc));
    }
    std::vector<int16_t> frame(int n) const {
        // Speech-like audio (Opus codes redundancy only for speech), with a
        // frame number mixed in so that no two frames are equal.
        const size_t at = static_cast<size_t>(n % 500) * kFrame;
        std::vector<int16_t> f(voice_.begin() + at, voice_.begin() + at + kFrame);
        f[0] = static_cast<int16_t>(n);
        return f;
    }
    std::vector<uint8_t> packet(int n) {
        const std::vector<int16_t> f = frame(n);
        std::vector<uint8_t> payload(kMaxPayload);
        payload.resize(encoder_->encode(f.data(), payload.data(), payload.size()));
        RtpHeader h;
        h.payload_type = payload_type_of(kind_);
        h.sequence = static_cast<uint16_t>(60000 + n);  // rolls over during the tests
        h.timestamp = 123456u + static_cast<uint32_t>(n) * timestamp_step(h.payload_type, kRate);
        h.ssrc = ssrc_;
        std::vector<uint8_t> datagram(kMaxDatagram);
        datagram.resize(sealer_.seal(h, payload.data(), payload.size(), datagram.data()));
        return datagram;
    }

   private:
    uint32_t ssrc_;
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
    Receiver receiver(keys_, kRate, 4);
    Sender sender(keys_, CodecKind::L16, 7);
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
    Receiver receiver(keys_, kRate, 4);
    Sender sender(keys_, CodecKind::Opus, 9);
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

TEST_F(ReceiverTest, ReplaysForeignKeysAndExtraStreamsAreCountedNotPlayed) {
    Receiver receiver(keys_, kRate, 1);
    Sender sender(keys_, CodecKind::L16, 1);
    Sender second(keys_, CodecKind::L16, 2);
    KeySchedule foreign_keys;
    const uint8_t other[16] = {1};
    ASSERT_TRUE(foreign_keys.derive(other, sizeof other));
    Sender foreign(foreign_keys, CodecKind::L16, 3);

    const std::vector<uint8_t> p0 = sender.packet(0);
    EXPECT_TRUE(receiver.accept(p0.data(), p0.size(), 0, 0));
    EXPECT_FALSE(receiver.accept(p0.data(), p0.size(), 0, 1));  // replay
    const std::vector<uint8_t> s0 = second.packet(0);
    EXPECT_FALSE(receiver.accept(s0.data(), s0.size(), 1, 2));  // beyond the stream limit
    const std::vector<uint8_t> f0 = foreign.packet(0);
    EXPECT_FALSE(receiver.accept(f0.data(), f0.size(), -1, 3));  // bad tag
    std::vector<uint8_t> unknown = p0;
    unknown[1] = 0x7F;  // payload type 127
    EXPECT_FALSE(receiver.accept(unknown.data(), unknown.size(), -1, 4));

    const std::vector<RejectCounts> rejected = receiver.rejected();
    ASSERT_GE(rejected.size(), 3u);
    EXPECT_EQ(rejected[1][static_cast<size_t>(Reject::Replay)], 1u);
    EXPECT_EQ(rejected[2][static_cast<size_t>(Reject::StreamLimit)], 1u);
    EXPECT_EQ(rejected[0][static_cast<size_t>(Reject::BadTag)], 1u);
    EXPECT_EQ(rejected[0][static_cast<size_t>(Reject::UnknownPayloadType)], 1u);
    EXPECT_EQ(receiver.streams().size(), 1u);
}

// Ten minutes of a sender whose clock runs off by `ppm`, against a receiver
// ticking at the nominal rate, with a few milliseconds of network jitter:
// the jitter buffer drops or inserts whole frames, so the delay stays put
// and the stream never runs dry.
TEST_F(ReceiverTest, TenMinutesOfClockDriftKeepTheDelayBounded) {
    for (double ppm : {300.0, -300.0}) {
        Receiver receiver(keys_, kRate, 2);
        Sender sender(keys_, CodecKind::L16, 5);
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
