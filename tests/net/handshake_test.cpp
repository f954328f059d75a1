// The call's handshake in memory, between endpoints of a full mesh: each
// takes every peer's stream; HELLOs and packets of an earlier call with the
// same key file announce nothing and open nothing; HELLOs replayed within
// the call, from any address, change nothing and take no peer's place; a
// stream that takes this endpoint's SSRC, or a peer that reports a
// collision, makes it draw a new SSRC and nonce.
#include "net/handshake.h"

#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <memory>
#include <vector>

#include "net/far_end.h"
#include "net/receiver.h"

namespace {

constexpr int kRate = 16000;
const uint8_t kSecret[16] = {0x5E, 0x55, 0x10, 0x4};

struct Message {
    size_t from, to;
    std::vector<uint8_t> bytes;
};

// One endpoint's handshake and receiving side; its peers are every other
// endpoint of the mesh, listed in order without itself.
struct Node {
    Node(const KeySchedule &keys, size_t index, size_t count)
        : index(index), receiver(keys, kRate, count - 1, count + 1) {
        EXPECT_TRUE(handshake.start(keys, count - 1));
    }
    // The peer number that endpoint `other` has here.
    size_t peer_of(size_t other) const { return other < index ? other : other - 1; }
    size_t endpoint_of(size_t peer) const { return peer < index ? peer : peer + 1; }
    size_t index;
    CallHandshake handshake;
    Receiver receiver;
};

class Mesh {
   public:
    Mesh(const KeySchedule &keys, size_t count) {
        for (size_t i = 0; i < count; ++i) nodes.push_back(std::make_unique<Node>(keys, i, count));
    }
    // Every endpoint sends the HELLOs due at `now_ns`.
    void tick(int64_t now_ns) {
        for (auto &n : nodes)
            for (size_t p = 0; p + 1 < nodes.size(); ++p) {
                std::vector<uint8_t> bytes(kHelloBytes);
                if (n->handshake.due_hello(p, now_ns, bytes.data()))
                    queue.push_back({n->index, n->endpoint_of(p), bytes});
            }
    }
    // Delivers everything queued, with the answers it draws; keeps a copy.
    void deliver(int64_t now_ns) {
        for (int guard = 0; !queue.empty() && guard < 1000; ++guard) {
            Message m = queue.front();
            queue.pop_front();
            captured.push_back(m);
            Node &to = *nodes[m.to];
            uint8_t answer[kHelloBytes];
            int answer_to = -1;
            if (take_hello(to.handshake, to.receiver, m.bytes.data(), m.bytes.size(),
                           static_cast<int>(to.peer_of(m.from)), now_ns, answer, &answer_to, nullptr))
                queue.push_back({m.to, to.endpoint_of(static_cast<size_t>(answer_to)),
                                 std::vector<uint8_t>(answer, answer + kHelloBytes)});
            ++delivered;
        }
    }
    bool settled() const {
        for (const auto &n : nodes)
            for (size_t p = 0; p + 1 < nodes.size(); ++p)
                if (!n->handshake.holds_us(p)) return false;
        return true;
    }
    // Runs the handshake on a 20 ms tick for up to a second of virtual time.
    int64_t settle(int64_t now_ns = 0) {
        for (int i = 0; i < 50 && !settled(); ++i, now_ns += 20'000'000) {
            tick(now_ns);
            deliver(now_ns);
        }
        return now_ns;
    }

    std::vector<std::unique_ptr<Node>> nodes;
    std::deque<Message> queue;
    std::vector<Message> captured;
    size_t delivered = 0;
};

uint64_t rejected_as(const Receiver &receiver, Reject cause) {
    uint64_t n = 0;
    for (const RejectCounts &row : receiver.rejected()) n += row[static_cast<size_t>(cause)];
    return n;
}

class HandshakeTest : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(keys_.derive(kSecret, sizeof kSecret)); }
    KeySchedule keys_;
};

TEST_F(HandshakeTest, EveryEndpointOfTheMeshTakesEveryPeersStream) {
    for (size_t count : {2u, 3u, 4u}) {
        Mesh mesh(keys_, count);
        mesh.settle();
        ASSERT_TRUE(mesh.settled()) << count;
        // Both ends of a pair start at once: each one's first HELLO, its
        // answer, and the two that confirm, for each of them.
        EXPECT_LE(mesh.delivered, 4 * count * (count - 1)) << count;
        for (const auto &n : mesh.nodes) {
            EXPECT_EQ(n->receiver.streams().size(), count - 1);
            for (const RejectCounts &row : n->receiver.rejected())
                for (uint64_t c : row) EXPECT_EQ(c, 0u) << count;
            for (const auto &other : mesh.nodes) {
                if (other == n) continue;
                bool held = false;
                for (const StreamReport &s : n->receiver.streams())
                    held = held || s.ssrc == other->handshake.ssrc();
                EXPECT_TRUE(held) << count;
            }
        }
        // Once settled, HELLOs come every 2 s, not every 100 ms.
        const size_t before = mesh.delivered;
        for (int64_t t = 1'000'000'000; t < 3'000'000'000; t += 20'000'000) {
            mesh.tick(t);
            mesh.deliver(t);
        }
        EXPECT_LE(mesh.delivered - before, 2 * count * (count - 1)) << count;
    }
}

// A later call with the same key file: the earlier call's HELLOs, whether
// from the peer's address or another, and its packets, announce and open
// nothing; the new call's handshake completes as if they were not there.
TEST_F(HandshakeTest, AnEarlierCallsHandshakeAndPacketsOpenNothing) {
    Mesh earlier(keys_, 2);
    earlier.settle();
    ASSERT_TRUE(earlier.settled());
    PacketSealer old_sealer;  // what the earlier call's endpoint 0 sent
    uint8_t old_nonce[kNonceBytes];
    earlier.nodes[0]->handshake.nonce(old_nonce);
    ASSERT_TRUE(old_sealer.start(keys_, earlier.nodes[0]->handshake.ssrc(), old_nonce));

    Mesh later(keys_, 2);
    Node &b = *later.nodes[1];
    uint8_t answer[kHelloBytes];
    int answer_to = -1;
    for (int pass = 0; pass < 2; ++pass) {  // before and after the new handshake
        for (const Message &m : earlier.captured)
            for (int peer : {0, -1})
                take_hello(b.handshake, b.receiver, m.bytes.data(), m.bytes.size(), peer, 0, answer,
                           &answer_to, nullptr);
        EXPECT_EQ(b.receiver.streams().size(), static_cast<size_t>(pass)) << pass;
        if (pass == 0) later.settle();
    }
    ASSERT_TRUE(later.settled());
    EXPECT_GT(rejected_as(b.receiver, Reject::StaleHello), 0u);
    ASSERT_EQ(b.receiver.streams().size(), 1u);
    EXPECT_EQ(b.receiver.streams()[0].ssrc, later.nodes[0]->handshake.ssrc());

    RtpHeader h;
    h.payload_type = kPayloadL16;
    h.ssrc = earlier.nodes[0]->handshake.ssrc();
    std::vector<uint8_t> packet(kMaxDatagram);
    const uint8_t payload[32] = {};
    packet.resize(old_sealer.seal(h, 0, payload, sizeof payload, packet.data()));
    EXPECT_FALSE(b.receiver.accept(packet.data(), packet.size(), 0, 0));
    EXPECT_EQ(rejected_as(b.receiver, Reject::UnknownStream) + rejected_as(b.receiver, Reject::BadTag), 1u);
}

// HELLOs of this call replayed, from every address of the mesh and
// another, hold what is held, take no peer's place (a HELLO counts for the
// peer whose challenge it echoes, not for the address it comes from) and
// draw a bounded number of answers.
TEST_F(HandshakeTest, ReplayedHellosOfTheCallChangeNothing) {
    Mesh mesh(keys_, 3);
    const int64_t now = mesh.settle();
    ASSERT_TRUE(mesh.settled());
    Node &n = *mesh.nodes[2];
    const std::vector<StreamReport> before = n.receiver.streams();
    const std::vector<Message> captured = mesh.captured;
    size_t answers = 0;
    for (const Message &m : captured) {
        if (m.to != 2) continue;
        uint8_t answer[kHelloBytes];
        int answer_to = -1;
        for (int from : {0, 1, -1})
            answers += take_hello(n.handshake, n.receiver, m.bytes.data(), m.bytes.size(), from, now, answer,
                                  &answer_to, nullptr) > 0;
    }
    const std::vector<StreamReport> after = n.receiver.streams();
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].ssrc, before[i].ssrc);
        EXPECT_EQ(after[i].peer, before[i].peer);
    }
    EXPECT_TRUE(mesh.settled());
    EXPECT_LE(answers, 20u);
    EXPECT_FALSE(n.handshake.take_rekey());
}

// A stream announced with this endpoint's own SSRC, and a peer's report of
// a collision, each make it draw a new SSRC and nonce (RFC 3550 8.2); a
// report in a HELLO of no fresh echo does not.
TEST_F(HandshakeTest, CollisionsMakeTheEndpointDrawANewSsrc) {
    Mesh mesh(keys_, 2);
    mesh.settle();
    Node &b = *mesh.nodes[1];
    PacketTagger tagger;
    ASSERT_TRUE(tagger.start(keys_.hello_key()));
    struct Case {
        bool own_ssrc, collision_flag, fresh_echo, rekeys;
    };
    const Case cases[] = {{true, false, true, true},
                          {false, true, true, true},
                          {false, true, false, false},
                          {false, false, true, false}};
    for (const Case &c : cases) {
        Hello forged;  // a key holder's, as peer 0
        forged.ssrc = c.own_ssrc ? b.handshake.ssrc() : 0x51;
        forged.nonce[0] = static_cast<uint8_t>(0x80 + (&c - cases));
        if (c.fresh_echo) b.handshake.challenge(0, forged.echo);
        b.handshake.nonce(forged.about);
        forged.collision = c.collision_flag;
        uint8_t bytes[kHelloBytes], answer[kHelloBytes];
        ASSERT_TRUE(write_hello(forged, tagger, bytes));
        const uint32_t before = b.handshake.ssrc();
        int answer_to = -1;
        take_hello(b.handshake, b.receiver, bytes, sizeof bytes, -1, 0, answer, &answer_to, nullptr);
        EXPECT_EQ(b.handshake.take_rekey(), c.rekeys) << (&c - cases);
        EXPECT_EQ(b.handshake.ssrc() != before, c.rekeys) << (&c - cases);
    }
}

// What one handshake draws: its SSRC, nonce and challenges to two peers.
std::vector<uint8_t> draws(const KeySchedule &keys, bool seeded, uint64_t seed) {
    CallHandshake h;
    EXPECT_TRUE(h.start(keys, 2, seeded, seed));
    std::vector<uint8_t> out(4 + 3 * kNonceBytes);
    const uint32_t ssrc = h.ssrc();
    memcpy(out.data(), &ssrc, 4);
    h.nonce(out.data() + 4);
    h.challenge(0, out.data() + 4 + kNonceBytes);
    h.challenge(1, out.data() + 4 + 2 * kNonceBytes);
    return out;
}

// Seeded (a call in virtual time), a handshake draws the same stream and
// challenges for a seed and others for another; unseeded, from the CSPRNG,
// every start draws afresh.
TEST_F(HandshakeTest, SeededDrawsRepeatAndUnseededOnesNever) {
    EXPECT_EQ(draws(keys_, true, 5), draws(keys_, true, 5));
    EXPECT_NE(draws(keys_, true, 5), draws(keys_, true, 6));
    EXPECT_NE(draws(keys_, false, 5), draws(keys_, false, 5));
    EXPECT_NE(draws(keys_, false, 5), draws(keys_, true, 5));
}

TEST(Hello, MalformedOrForgedHellosAreRefusedWithTheirCause) {
    KeySchedule keys, other;
    const uint8_t a[16] = {1}, b[16] = {2};
    ASSERT_TRUE(keys.derive(a, sizeof a));
    ASSERT_TRUE(other.derive(b, sizeof b));
    PacketTagger tagger, other_tagger;
    ASSERT_TRUE(tagger.start(keys.hello_key()));
    ASSERT_TRUE(other_tagger.start(other.hello_key()));
    Hello hello;
    hello.ssrc = 0x01020304;
    hello.collision = true;
    hello.about[3] = 7;
    uint8_t good[kHelloBytes];
    ASSERT_TRUE(write_hello(hello, tagger, good));
    Hello back;
    Reject cause = Reject::Count;
    ASSERT_TRUE(read_hello(good, sizeof good, tagger, &back, &cause));
    EXPECT_EQ(back.ssrc, hello.ssrc);
    EXPECT_TRUE(back.collision);
    EXPECT_EQ(back.about[3], 7);
    EXPECT_FALSE(read_hello(good, sizeof good, other_tagger, &back, &cause));
    EXPECT_EQ(cause, Reject::BadTag);
    for (size_t bit = 0; bit < 8 * sizeof good; ++bit) {
        uint8_t bad[kHelloBytes];
        memcpy(bad, good, sizeof bad);
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(read_hello(bad, sizeof bad, tagger, &back, &cause)) << bit;
    }
    EXPECT_FALSE(read_hello(good, sizeof good - 1, tagger, &back, &cause));
    EXPECT_EQ(cause, Reject::TooShort);
    EXPECT_FALSE(is_hello(good + 1, 1));
}

}  // namespace
