// The in-memory network: delivery at the due time in order of due time,
// loss near its rate, held-back and duplicated datagrams, and the same
// network for the same seed.
#include "net/memory_transport.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "io/virtual_clock.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kFrameNs = 20 * kMs;

struct Arrival {
    uint32_t seq;
    int from;
    int64_t sent_ns;
    int64_t arrival_ns;
    bool operator==(const Arrival &o) const {
        return seq == o.seq && from == o.from && sent_ns == o.sent_ns && arrival_ns == o.arrival_ns;
    }
};

// A datagram carries its sequence number and sending time, then filler.
void write_datagram(uint32_t seq, int64_t sent_ns, uint8_t *out, size_t length) {
    memset(out, static_cast<int>(seq & 0xff), length);
    memcpy(out, &seq, sizeof seq);
    memcpy(out + sizeof seq, &sent_ns, sizeof sent_ns);
}

// A sender `a` and a receiver `b` on a virtual clock; `a` sends a datagram a
// frame, `b` takes what is due as the clock moves in 1 ms steps. Times of
// arrivals count from the start of their exchange.
class Link : public ::testing::Test {
   protected:
    void make(uint64_t seed, const LinkImpairment &impairment) {
        network_ = std::make_unique<MemoryNetwork>(clock_, seed);
        a_ = network_->add_endpoint("a");
        b_ = network_->add_endpoint("b");
        ASSERT_TRUE(network_->impair(a_, b_, impairment));
    }

    // Sends `count` datagrams of `length` bytes a frame apart, from the
    // clock's present, and takes every arrival until all are due.
    std::vector<Arrival> exchange(uint32_t count, size_t length = 60) {
        std::vector<Arrival> got;
        std::vector<uint8_t> out(length), in(MemoryNetwork::kMaxDatagram);
        start_ = clock_.now_ns();
        const int64_t start = start_;
        for (uint32_t seq = 0; seq < count; ++seq) {
            const int64_t send_at = start + seq * kFrameNs;
            for (int64_t t = clock_.now_ns(); t < send_at; t += kMs) take(&got, &in, t);
            clock_.sleep_until_ns(send_at);
            write_datagram(seq, send_at, out.data(), length);
            EXPECT_TRUE(network_->send(a_, b_, out.data(), length));
        }
        for (int64_t t = clock_.now_ns(); network_->next_due_ns(b_) != INT64_MAX; t += kMs)
            take(&got, &in, t);
        return got;
    }

    void take(std::vector<Arrival> *got, std::vector<uint8_t> *in, int64_t t) {
        clock_.sleep_until_ns(t);
        ReceivedDatagram d;
        while (network_->receive(b_, in->data(), in->size(), &d)) {
            Arrival a{};
            memcpy(&a.seq, in->data(), sizeof a.seq);
            memcpy(&a.sent_ns, in->data() + sizeof a.seq, sizeof a.sent_ns);
            a.from = d.from;
            a.sent_ns -= start_;
            a.arrival_ns = d.arrival_ns - start_;
            EXPECT_LE(d.arrival_ns, clock_.now_ns()) << "delivered before it was due";
            EXPECT_GT(d.arrival_ns, clock_.now_ns() - kMs) << "due earlier, not delivered when due";
            got->push_back(a);
        }
    }

    VirtualClock clock_;
    std::unique_ptr<MemoryNetwork> network_;
    int a_ = -1, b_ = -1;
    int64_t start_ = 0;  // of the last exchange: its arrivals' times count from here
};

TEST_F(Link, UnimpairedDeliversInOrderAfterTheDelay) {
    LinkImpairment im;
    im.delay_ns = 35 * kMs;
    make(1, im);
    const std::vector<Arrival> got = exchange(100);
    ASSERT_EQ(got.size(), 100u);
    for (uint32_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].seq, i);
        EXPECT_EQ(got[i].from, a_);
        EXPECT_EQ(got[i].arrival_ns, got[i].sent_ns + 35 * kMs);
    }
    const LinkCounters &c = network_->counters(a_, b_);
    EXPECT_EQ(c.sent, 100u);
    EXPECT_EQ(c.delivered, 100u);
    EXPECT_EQ(c.lost + c.held_back + c.duplicated, 0u);
    EXPECT_EQ(network_->counters(b_, a_).sent, 0u);
}

// Loss near its rate for several seeds: 20,000 datagrams put the share lost
// within 0.4 points of 5 % (about 3 standard deviations) and of 1 %, 20 %.
TEST_F(Link, LossIsNearItsRate) {
    for (double loss : {0.01, 0.05, 0.20}) {
        for (uint64_t seed : {1u, 2u, 77u}) {
            LinkImpairment im;
            im.loss = loss;
            im.delay_ns = 5 * kMs;
            make(seed, im);
            const std::vector<Arrival> got = exchange(20000, 16);
            const LinkCounters &c = network_->counters(a_, b_);
            EXPECT_EQ(c.sent, 20000u);
            EXPECT_EQ(got.size() + c.lost, 20000u);
            EXPECT_NEAR(static_cast<double>(c.lost) / 20000.0, loss, loss < 0.1 ? 0.004 : 0.01)
                << "loss " << loss << " seed " << seed;
        }
    }
}

// Jitter: each datagram arrives within [delay, delay + jitter], arrivals in
// order of their due times, and with jitter wider than the spacing some
// overtake their predecessors.
TEST_F(Link, JitterKeepsArrivalsWithinItsRangeInDueOrder) {
    LinkImpairment im;
    im.delay_ns = 10 * kMs;
    im.jitter_ns = 30 * kMs;
    make(3, im);
    const std::vector<Arrival> got = exchange(2000);
    ASSERT_EQ(got.size(), 2000u);
    int overtaken = 0;
    int64_t least = INT64_MAX, most = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int64_t transit = got[i].arrival_ns - got[i].sent_ns;
        least = std::min(least, transit);
        most = std::max(most, transit);
        if (i > 0) {
            EXPECT_GE(got[i].arrival_ns, got[i - 1].arrival_ns);
            if (got[i].seq < got[i - 1].seq) ++overtaken;
        }
    }
    EXPECT_GE(least, 10 * kMs);
    EXPECT_LE(most, 40 * kMs);
    // Spread over the range (2000 draws: the extremes come within a ms).
    EXPECT_LT(least, 11 * kMs);
    EXPECT_GT(most, 39 * kMs);
    EXPECT_GT(overtaken, 100);
}

// Held back: a datagram waits a further 50 ms, arriving after the two that
// follow it.
TEST_F(Link, HeldBackDatagramsArriveAfterTheirSuccessors) {
    LinkImpairment im;
    im.delay_ns = 10 * kMs;
    im.reorder = 0.1;
    im.reorder_ns = 50 * kMs;
    make(4, im);
    const std::vector<Arrival> got = exchange(3000);
    ASSERT_EQ(got.size(), 3000u);
    const LinkCounters &c = network_->counters(a_, b_);
    EXPECT_NEAR(static_cast<double>(c.held_back) / 3000.0, 0.1, 0.02);
    uint64_t late = 0;
    for (const Arrival &a : got) {
        const int64_t transit = a.arrival_ns - a.sent_ns;
        EXPECT_TRUE(transit == 10 * kMs || transit == 60 * kMs) << transit;
        late += transit == 60 * kMs;
    }
    EXPECT_EQ(late, c.held_back);
    // Held back, a datagram comes after its successor (unless that one is
    // held back too); the others keep their order.
    std::vector<size_t> position(got.size());
    std::vector<bool> held(got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        position[got[i].seq] = i;
        held[got[i].seq] = got[i].arrival_ns - got[i].sent_ns == 60 * kMs;
    }
    size_t previous_on_time = 0;
    bool any_on_time = false;
    for (uint32_t seq = 0; seq + 1 < got.size(); ++seq) {
        if (held[seq]) {
            if (!held[seq + 1]) {
                EXPECT_GT(position[seq], position[seq + 1]) << seq;
            }
            continue;
        }
        if (any_on_time) {
            EXPECT_GT(position[seq], previous_on_time) << seq;
        }
        previous_on_time = position[seq];
        any_on_time = true;
    }
}

// Duplicated: the copy carries the same bytes; every datagram arrives once
// or twice and the receiver gets sent + duplicated datagrams.
TEST_F(Link, DuplicatesCarryTheSameBytes) {
    LinkImpairment im;
    im.delay_ns = 10 * kMs;
    im.jitter_ns = 5 * kMs;
    im.duplicate = 0.05;
    make(5, im);
    const std::vector<Arrival> got = exchange(4000);
    const LinkCounters &c = network_->counters(a_, b_);
    EXPECT_NEAR(static_cast<double>(c.duplicated) / 4000.0, 0.05, 0.01);
    EXPECT_EQ(got.size(), 4000u + c.duplicated);
    EXPECT_EQ(c.delivered, got.size());
    std::vector<int> seen(4000, 0);
    for (const Arrival &a : got) ++seen[a.seq];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), static_cast<long>(c.duplicated));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

LinkImpairment everything() {
    LinkImpairment im;
    im.loss = 0.05;
    im.delay_ns = 15 * kMs;
    im.jitter_ns = 20 * kMs;
    im.reorder = 0.03;
    im.reorder_ns = 40 * kMs;
    im.duplicate = 0.02;
    return im;
}

// The same seed gives the same arrivals to the nanosecond; another seed
// other ones.
TEST_F(Link, TheSameSeedGivesTheSameNetwork) {
    make(42, everything());
    const std::vector<Arrival> first = exchange(1000);
    make(42, everything());
    const std::vector<Arrival> again = exchange(1000);
    make(43, everything());
    const std::vector<Arrival> other = exchange(1000);
    EXPECT_EQ(first, again);
    EXPECT_NE(first.size() == other.size() && std::equal(first.begin(), first.end(), other.begin()), true);
    EXPECT_GT(first.size(), 900u);
}

// Traffic on one link leaves another's fate alone: datagrams between a and
// a third endpoint, sent in between, change nothing that b receives.
TEST_F(Link, OtherLinksDoNotChangeALinksFate) {
    make(9, everything());
    const std::vector<Arrival> alone = exchange(500);
    make(9, everything());
    const int c = network_->add_endpoint("c");
    network_->impair(a_, c, everything());
    const uint8_t byte = 1;
    clock_.schedule(clock_.now_ns(), [&](int64_t now) {
        network_->send(a_, c, &byte, 1);
        network_->send(c, a_, &byte, 1);
        return now + 3 * kMs;
    });
    EXPECT_EQ(exchange(500), alone);
    EXPECT_GT(network_->counters(a_, c).sent, 1000u);
}

// Addresses and lengths are checked; a short buffer gets the start of a
// datagram and its full length.
TEST_F(Link, RefusesBadArgumentsAndCutsLongDatagrams) {
    make(1, LinkImpairment{});
    std::vector<uint8_t> big(MemoryNetwork::kMaxDatagram + 1, 7);
    EXPECT_FALSE(network_->send(a_, 5, big.data(), 10));
    EXPECT_FALSE(network_->send(-1, b_, big.data(), 10));
    EXPECT_FALSE(network_->send(a_, b_, big.data(), big.size()));
    EXPECT_FALSE(network_->impair(a_, 9, LinkImpairment{}));
    ASSERT_TRUE(network_->send(a_, b_, big.data(), 1000));
    uint8_t small[10] = {};
    ReceivedDatagram d;
    ASSERT_TRUE(network_->receive(b_, small, sizeof small, &d));
    EXPECT_EQ(d.length, 1000u);
    EXPECT_EQ(small[9], 7);
    EXPECT_FALSE(network_->receive(b_, small, sizeof small, &d));
    EXPECT_FALSE(network_->receive(7, small, sizeof small, &d));
}

// An endpoint object sends and receives through its network.
TEST(MemoryEndpoint, SendsAndReceivesByAddress) {
    VirtualClock clock;
    MemoryNetwork network(clock, 1);
    MemoryEndpoint alice(network, "alice"), bob(network, "bob");
    LinkImpairment im;
    im.delay_ns = 2 * kMs;
    network.impair(alice.address(), bob.address(), im);
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_TRUE(alice.send(bob.address(), hello, sizeof hello));
    uint8_t in[8] = {};
    ReceivedDatagram d;
    EXPECT_FALSE(bob.receive(in, sizeof in, &d));
    EXPECT_EQ(bob.next_due_ns(), 2 * kMs);
    clock.sleep_until_ns(2 * kMs);
    ASSERT_TRUE(bob.receive(in, sizeof in, &d));
    EXPECT_EQ(d.from, alice.address());
    EXPECT_EQ(d.arrival_ns, 2 * kMs);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), d.length), "hi");
    EXPECT_EQ(bob.name(), "bob");
}

}  // namespace

namespace {

// The call's transport on the network: peers by index, others as -1, and
// nothing waits.
TEST(MemoryTransport, KnowsPeersByTheirIndex) {
    VirtualClock clock;
    MemoryNetwork network(clock, 1);
    MemoryEndpoint far(network, "far"), stranger(network, "stranger");
    MemoryTransport call(network, "call", {stranger.address(), far.address()});
    EXPECT_TRUE(call.polled());
    EXPECT_EQ(call.local_name(), "call");
    EXPECT_EQ(call.peer_name(1), "far");
    EXPECT_EQ(call.peer_name(2), "another address");
    const uint8_t byte = 9;
    EXPECT_TRUE(call.send(1, &byte, 1));
    EXPECT_FALSE(call.send(2, &byte, 1));
    uint8_t in[4];
    ReceivedDatagram d;
    ASSERT_TRUE(far.receive(in, sizeof in, &d));
    EXPECT_EQ(d.from, call.address());
    far.send(call.address(), &byte, 1);
    MemoryEndpoint other(network, "other");
    other.send(call.address(), &byte, 1);
    int peer = 7;
    int64_t arrival = -1;
    EXPECT_EQ(call.receive(in, sizeof in, &peer, &arrival, 1000), 1);
    EXPECT_EQ(peer, 1);
    EXPECT_EQ(arrival, 0);
    EXPECT_EQ(call.receive(in, sizeof in, &peer, &arrival, 1000), 1);
    EXPECT_EQ(peer, -1);
    EXPECT_EQ(call.receive(in, sizeof in, &peer, &arrival, 1000), Transport::kNothing);
}

}  // namespace

namespace {

// The digest follows the bytes, their link and their order, lost or not.
TEST(MemoryNetwork, TrafficDigestTellsTheDatagramsSent) {
    auto digest = [](const std::vector<std::vector<uint8_t>> &datagrams, bool swap_link) {
        VirtualClock clock;
        MemoryNetwork network(clock, 1);
        const int a = network.add_endpoint("a"), b = network.add_endpoint("b");
        LinkImpairment lossy;
        lossy.loss = 0.5;
        network.impair(a, b, lossy);
        for (const std::vector<uint8_t> &d : datagrams)
            network.send(swap_link ? b : a, swap_link ? a : b, d.data(), d.size());
        EXPECT_EQ(network.datagrams_sent(), datagrams.size());
        return network.traffic_digest();
    };
    const std::vector<std::vector<uint8_t>> one = {{1, 2, 3}, {4}}, other = {{4}, {1, 2, 3}},
                                            split = {{1, 2}, {3, 4}};
    EXPECT_EQ(digest(one, false), digest(one, false));
    EXPECT_NE(digest(one, false), digest(other, false));
    EXPECT_NE(digest(one, false), digest(split, false));
    EXPECT_NE(digest(one, false), digest(one, true));
}

}  // namespace
