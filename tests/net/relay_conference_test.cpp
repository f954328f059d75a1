// Calls through a forwarding relay on a memory network in virtual time. The
// relay sends every datagram it gets on to every other endpoint and, like
// most forwarding servers, may give each stream an SSRC and sequence numbers
// of its own. Over an unprotected hop the voice goes through, as plain RTP
// or under SFrame end to end; with the dravik protection (its tag covers
// the header) every rewritten packet is rejected and counted. A conference through the relay
// keeps every speaker, and takes one who joins late and one who leaves.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <vector>

#include "call/mixing_queue.h"
#include "io/virtual_clock.h"
#include "net/far_end.h"
#include "net/memory_transport.h"
#include "net/protect.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = kRate / 50;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kFrameNs = 20 * kMs;
const uint8_t kSecret[16] = {0xc0, 0xfe, 0xe0};

// Forwards every RTP datagram to every endpoint but its sender. With
// `rewrite`, an RTP packet's SSRC becomes one the relay gives its stream
// and its sequence numbers are moved by an offset of the stream's own.
class Relay {
   public:
    Relay(MemoryNetwork &network, bool rewrite) : endpoint_(network, "relay"), rewrite_(rewrite) {}
    int address() const { return endpoint_.address(); }
    void add_member(int address) { members_.push_back(address); }
    void remove_member(int address) {
        for (size_t i = 0; i < members_.size(); ++i)
            if (members_[i] == address) members_.erase(members_.begin() + static_cast<long>(i));
    }
    uint64_t rewritten() const { return rewritten_; }

    void forward() {
        ReceivedDatagram got;
        while (endpoint_.receive(buffer_, sizeof buffer_, &got)) {
            const size_t length = std::min(got.length, sizeof buffer_);
            // The relay speaks RTCP for itself, as forwarding servers do:
            // the members' own compounds end here.
            if (is_rtcp(buffer_, length)) continue;
            if (rewrite_ && length >= 12 && buffer_[0] >> 6 == 2) rewrite(got.from);
            for (int to : members_)
                if (to != got.from) endpoint_.send(to, buffer_, length);
        }
    }

   private:
    void rewrite(int from) {
        const uint32_t ssrc = get32(buffer_ + 8);
        auto it = streams_.find({from, ssrc});
        if (it == streams_.end()) {
            const uint32_t n = static_cast<uint32_t>(streams_.size()) + 1;
            it = streams_.emplace(std::make_pair(from, ssrc), Renumbering{0x51f00000u + n, 7919u * n}).first;
        }
        put32(buffer_ + 8, it->second.ssrc);
        const uint16_t sequence = static_cast<uint16_t>(buffer_[2] << 8 | buffer_[3]);
        const uint16_t moved = static_cast<uint16_t>(sequence + it->second.offset);
        buffer_[2] = static_cast<uint8_t>(moved >> 8);
        buffer_[3] = static_cast<uint8_t>(moved);
        ++rewritten_;
    }
    static uint32_t get32(const uint8_t *p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    static void put32(uint8_t *p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }

    struct Renumbering {
        uint32_t ssrc;
        uint32_t offset;
    };
    MemoryEndpoint endpoint_;
    const bool rewrite_;
    std::vector<int> members_;
    std::map<std::pair<int, uint32_t>, Renumbering> streams_;
    uint64_t rewritten_ = 0;
    uint8_t buffer_[2048];
};

// Power of the tone at `hz` in `samples`, relative to their mean square.
double tone_share(const std::vector<int16_t> &samples, double hz) {
    double energy = 0, re = 0, im = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double x = samples[i];
        energy += x * x;
        const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / kRate;
        re += x * cos(phase);
        im += x * sin(phase);
    }
    if (energy <= 0) return 0;
    return 2.0 * (re * re + im * im) / (static_cast<double>(samples.size()) * energy);
}

// One endpoint of the call: a far end on the memory network whose only peer
// is the relay, a tone for a voice and the mix it hears.
struct Member {
    Member(MemoryNetwork &network, const std::string &name, int relay, double hz)
        : transport(network, name, {relay}), mixer(kFrame * 10), far(network_clock(network)), hz(hz) {}
    static Clock &network_clock(MemoryNetwork &network) { return const_cast<Clock &>(network.clock()); }

    bool start(const KeySchedule &keys, NetworkSettings settings, uint64_t seed, std::string *error) {
        settings.codec.rate = kRate;
        settings.seeded = true;
        settings.seed = seed;
        return far.start_on(transport, keys, settings, mixer.handle(), error);
    }
    // One frame: the tone out, what arrived played into the mix, the mix kept.
    void tick(int64_t now_ns) {
        int16_t frame[kFrame];
        for (int i = 0; i < kFrame; ++i, ++phase)
            frame[i] = static_cast<int16_t>(lrint(6000.0 * sin(2.0 * M_PI * hz * phase / kRate)));
        far.send(frame, ProbeStamp{});
        far.play(now_ns);
        int16_t mix[kFrame];
        mixer.dequeue(mix, kFrame);
        heard.insert(heard.end(), mix, mix + kFrame);
    }
    // The mix from second `from_s` to second `to_s` of this member's frames.
    std::vector<int16_t> heard_between(double from_s, double to_s) const {
        const size_t a = static_cast<size_t>(from_s * kRate), b = static_cast<size_t>(to_s * kRate);
        if (b > heard.size() || a >= b) return {};
        return std::vector<int16_t>(heard.begin() + static_cast<long>(a),
                                    heard.begin() + static_cast<long>(b));
    }
    uint64_t rejected() const {
        uint64_t n = 0;
        for (const RejectCounts &row : far.receiver()->rejected())
            for (uint64_t c : row) n += c;
        return n;
    }

    MemoryTransport transport;
    MixingQueue mixer;
    NetworkFarEnd far;
    const double hz;
    long phase = 0;
    std::vector<int16_t> heard;
};

class RelayCall : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(keys_.derive(kSecret, sizeof kSecret)); }

    void make(bool rewrite) {
        network_ = std::make_unique<MemoryNetwork>(clock_, 11);
        relay_ = std::make_unique<Relay>(*network_, rewrite);
        if (relay_task_) clock_.cancel(relay_task_);
        relay_task_ = clock_.schedule(clock_.now_ns(), [this](int64_t now) {
            relay_->forward();
            return now + kMs;
        });
    }
    Member &add(double hz) {
        members_.push_back(std::make_unique<Member>(*network_, "member " + std::to_string(members_.size()),
                                                    relay_->address(), hz));
        return *members_.back();
    }
    // Starts member `m` at `start_ns`; it leaves at `stop_ns` (its frames stop).
    void run_member(size_t m, const NetworkSettings &settings, int64_t start_ns, int64_t stop_ns) {
        clock_.schedule(start_ns, [this, m, settings, stop_ns](int64_t now) {
            Member &member = *members_[m];
            if (member.heard.empty() && member.phase == 0) {
                std::string error;
                EXPECT_TRUE(member.start(keys_, settings, 100 + m, &error)) << error;
                relay_->add_member(member.transport.address());
            }
            if (now >= stop_ns) {
                relay_->remove_member(member.transport.address());
                member.far.stop();
                return TaskClock::kDone;
            }
            member.tick(now);
            return now + kFrameNs;
        });
    }

    VirtualClock clock_;
    KeySchedule keys_;
    std::unique_ptr<MemoryNetwork> network_;
    std::unique_ptr<Relay> relay_;
    std::vector<std::unique_ptr<Member>> members_;
    int relay_task_ = 0;
};

// Two endpoints through a relay that renumbers every packet: over an
// unprotected hop the voice survives it, as plain RTP (open to anyone on the
// path, its streams unnamed) or under SFrame end to end (its streams named
// by their senders' KIDs); under the hop's protection the header its tag
// covers has changed and every packet is counted as rejected, none played.
TEST_F(RelayCall, RewrittenHeadersNeedAPlainHop) {
    struct Case {
        const char *name;
        bool e2e;
        ProtectionKind hop;
        bool heard;
    } cases[] = {
        {"hop protection alone", false, ProtectionKind::Dravik, false},
        {"sframe under hop protection", true, ProtectionKind::Dravik, false},
        {"plain rtp over a plain hop", false, ProtectionKind::None, true},
        {"sframe over a plain hop", true, ProtectionKind::None, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        members_.clear();
        clock_.sleep_until_ns(clock_.now_ns() + kFrameNs);
        make(true);
        Member &a = add(440), &b = add(660);
        NetworkSettings settings;
        settings.e2e_sframe = c.e2e;
        settings.media.protect = c.hop;
        const int64_t t0 = clock_.now_ns();
        run_member(0, settings, t0 + 1 * kMs, t0 + 3000 * kMs);
        run_member(1, settings, t0 + 8 * kMs, t0 + 3000 * kMs);
        clock_.sleep_until_ns(t0 + 3100 * kMs);
        EXPECT_GT(relay_->rewritten(), 200u);
        for (Member *m : {&a, &b}) {
            const Member &other = m == &a ? b : a;
            uint64_t played = 0;
            for (const StreamReport &s : m->far.receiver()->streams()) played += s.played;
            const double share = tone_share(m->heard_between(1.0, 2.9), other.hz);
            if (c.heard) {
                EXPECT_GT(played, 120u);
                EXPECT_EQ(m->rejected(), 0u);
                EXPECT_GT(share, 0.5);
                ASSERT_EQ(m->far.receiver()->streams().size(), 1u);
                const StreamReport s = m->far.receiver()->streams()[0];
                EXPECT_EQ(s.has_kid, c.e2e);
                EXPECT_EQ(s.kid, other.far.kid()) << "the stream is named by its sender's KID";
                EXPECT_LE(s.lost, 1u);
            } else {
                EXPECT_EQ(played, 0u);
                EXPECT_GT(m->rejected(), 120u) << "every rewritten packet is counted";
                EXPECT_LT(share, 0.01);
            }
        }
        members_.clear();
    }
}

// Five members through a renumbering relay, more than the streams a
// receiver once held for one listed peer: four from the start, a fifth who
// joins at 3 s, and member 1 who leaves at 5 s. Every member hears everyone
// present with it, nothing is rejected, each stream is named by its
// sender's KID, and the stream of the one who left ends: its speaker leaves
// the mix once the stream is put to rest.
TEST_F(RelayCall, ConferenceTakesLateJoinersAndLeavers) {
    make(true);
    const double tones[] = {300, 500, 700, 900, 1100};
    for (double hz : tones) add(hz);
    NetworkSettings settings;
    settings.e2e_sframe = true;
    settings.media.protect = ProtectionKind::None;
    const int64_t end = 17000 * kMs;
    for (size_t m = 0; m < 5; ++m) {
        const int64_t start = (m == 4 ? 3000 : 0) * kMs + static_cast<int64_t>(m) * 3 * kMs + kMs;
        run_member(m, settings, start, m == 1 ? 5000 * kMs : end);
    }
    clock_.sleep_until_ns(end + 100 * kMs);

    std::map<uint64_t, size_t> by_kid;
    for (size_t m = 0; m < 5; ++m) by_kid[members_[m]->far.kid()] = m;
    ASSERT_EQ(by_kid.size(), 5u) << "every member draws its own KID";
    for (size_t m = 0; m < 5; ++m) {
        SCOPED_TRACE("member " + std::to_string(m));
        const Member &me = *members_[m];
        EXPECT_EQ(me.rejected(), 0u);
        std::map<size_t, uint64_t> played;
        for (const StreamReport &s : me.far.receiver()->streams()) {
            ASSERT_TRUE(s.has_kid);
            ASSERT_EQ(by_kid.count(s.kid), 1u);
            played[by_kid[s.kid]] += s.played;
            EXPECT_LE(s.lost, 2u);
        }
        for (size_t other = 0; other < 5; ++other) {
            if (other == m) continue;
            // Seconds of this member's own frames both were in the call.
            const double mine = m == 4 ? 3.0 : 0.0;
            const double from = std::max(mine, other == 4 ? 3.0 : 0.0) - mine;
            const double to = std::min(m == 1 ? 5.0 : 17.0, other == 1 ? 5.0 : 17.0) - mine;
            const double together = to - from;
            EXPECT_GT(played[other], static_cast<uint64_t>(together * 50 * 0.9)) << "from " << other;
            if (together > 1.5) {
                EXPECT_GT(tone_share(me.heard_between(from + 0.5, to - 0.2), tones[other]), 0.1)
                    << "hears " << other;
            }
        }
    }
    // The status line names the streams by their senders' KIDs.
    const std::string status = members_[0]->far.status();
    for (size_t other = 1; other < 5; ++other) {
        char kid[8];
        snprintf(kid, sizeof kid, "%04llx",
                 static_cast<unsigned long long>(members_[other]->far.kid() >> 48));
        EXPECT_NE(status.find(kid), std::string::npos) << status;
    }
    // 10 s after member 1 left, its stream is put to rest and out of the mix.
    const Member &first = *members_[0];
    EXPECT_LT(tone_share(first.heard_between(15.5, 16.9), tones[1]), 0.002);
    EXPECT_GT(tone_share(first.heard_between(15.5, 16.9), tones[4]), 0.1);
}

}  // namespace
