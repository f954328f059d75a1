// The peers' states from what the receiver saw, over a script of
// observations: waiting, connected, failing authentication (with the
// message), hung up, gone; the status summary puts problems first.
#include "net/peer_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kS = 1'000'000'000;

struct Seen {
    int64_t now_ns;
    bool stream;        // the peer's stream is in the receiver
    int64_t heard_ns;   // its last authentic datagram
    bool bye;           // its RTCP said BYE
    uint64_t bad_tags;  // refused for their tag from its address, in all
};

StreamReport stream_of(int peer, int64_t heard_ns, bool bye) {
    StreamReport s;
    s.peer = peer;
    s.last_heard_ns = heard_ns;
    s.rtcp.bye = bye;
    return s;
}

TEST(PeerStates, FollowWhatTheReceiverSaw) {
    struct Case {
        const char *what;
        std::vector<Seen> script;
        PeerState expected;
        bool heard;
    };
    const Case cases[] = {
        {"nothing yet", {{0, false, 0, false, 0}, {3 * kS, false, 0, false, 0}}, PeerState::Waiting, false},
        {"admitted and heard",
         {{kS, true, kS, false, 0}, {3 * kS, true, 3 * kS, false, 0}},
         PeerState::Connected,
         true},
        {"bad tags only",
         {{kS, false, 0, false, 3}, {2 * kS, false, 0, false, 9}},
         PeerState::FailingAuthentication,
         false},
        {"bad tags long ago, then nothing",
         {{kS, false, 0, false, 3}, {7 * kS, false, 0, false, 3}},
         PeerState::Waiting,
         false},
        {"a forged packet now and then beside a live peer",
         {{kS, true, kS, false, 0}, {2 * kS, true, 2 * kS, false, 1}},
         PeerState::Connected,
         true},
        {"heard, then bad tags (the key changed)",
         {{kS, true, kS, false, 0}, {7 * kS, true, kS, false, 4}},
         PeerState::FailingAuthentication,
         true},
        {"said BYE", {{kS, true, kS, false, 0}, {2 * kS, true, 2 * kS, true, 0}}, PeerState::HungUp, true},
        {"silent for longer than the limit",
         {{kS, true, kS, false, 0}, {kS + PeerStates::kGoneNs + 1, true, kS, false, 0}},
         PeerState::Gone,
         true},
        {"silent for just the limit",
         {{kS, true, kS, false, 0}, {kS + PeerStates::kGoneNs, true, kS, false, 0}},
         PeerState::Connected,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PeerStates states;
        states.start({"198.18.0.2:5000", "198.18.0.3:5000"});
        for (const Seen &s : c.script) {
            std::vector<StreamReport> streams;
            if (s.stream) streams.push_back(stream_of(0, s.heard_ns, s.bye));
            streams.push_back(stream_of(1, s.now_ns, false));  // the other peer, always there
            std::vector<RejectCounts> rejected(2, RejectCounts{});
            rejected[1][static_cast<size_t>(Reject::BadTag)] = s.bad_tags;
            states.observe(s.now_ns, streams, rejected);
        }
        ASSERT_EQ(states.peers().size(), 2u);
        const PeerView &p = states.peers()[0];
        EXPECT_EQ(p.address, "198.18.0.2:5000");
        EXPECT_EQ(p.state, c.expected) << peer_state_name(p.state);
        EXPECT_EQ(p.heard, c.heard);
        EXPECT_EQ(states.peers()[1].state, PeerState::Connected);
        EXPECT_TRUE(states.anyone_heard());
    }
}

TEST(PeerStates, SayWhatIsWrongAndPutProblemsFirst) {
    PeerStates states;
    states.start({"198.18.0.2:5000", "198.18.0.3:5000", "198.18.0.4:5000", "198.18.0.5:5000"});
    std::vector<StreamReport> streams;
    StreamReport fine = stream_of(1, 2 * kS, false);
    fine.rtcp.reported = true;
    fine.rtcp.rtt_ms = 41.6;
    fine.rtcp.fraction_lost = 0.0125;
    fine.rtcp.cumulative_lost = 7;
    fine.rtcp.jitter_ms = 3.14;
    streams.push_back(fine);
    streams.push_back(stream_of(2, 2 * kS, true));
    std::vector<RejectCounts> rejected(5, RejectCounts{});
    rejected[1][static_cast<size_t>(Reject::BadTag)] = 4;
    states.observe(2 * kS, streams, rejected);
    EXPECT_FALSE(states.peers()[3].heard);
    EXPECT_EQ(PeerStates::describe(states.peers()[0]),
              "failing authentication: bad tag from 198.18.0.2:5000: do the key files differ?");
    EXPECT_EQ(PeerStates::describe(states.peers()[1]), "connected");
    EXPECT_EQ(PeerStates::describe(states.peers()[2]), "hung up");
    EXPECT_EQ(PeerStates::describe(states.peers()[3]), "waiting");
    EXPECT_EQ(PeerStates::rtcp_text(states.peers()[1]), "rtt 41.6 ms, lost 1.2 % (7 in all), jitter 3.1 ms");
    EXPECT_EQ(PeerStates::rtcp_text(states.peers()[3]), "no RTCP report yet");
    EXPECT_EQ(states.summary(),
              "bad tag 198.18.0.2:5000  1 hung up  1 waiting  1 ok rtt 42ms lost 1.2% jit 3.1ms");
}

// Connected peers one by one while they fit, else how many with the worst
// figures; problems always first.
TEST(PeerStates, SummaryListsEachConnectedPeerWhileItFits) {
    struct Peer {
        bool connected, reported;
        double rtt_ms, lost, jitter_ms;
    };
    struct Case {
        const char *what;
        std::vector<Peer> peers;
        const char *expected;
    };
    const Case cases[] = {
        {"one peer reporting",
         {{true, true, 41.6, 0.0125, 3.14}},
         "198.18.0.2:5000 rtt 42ms lost 1.2% jit 3.1ms"},
        {"one peer before its report", {{true, false, -1, 0, 0}}, "198.18.0.2:5000 ok"},
        {"no round trip yet", {{true, true, -1, 0.5, 1}}, "198.18.0.2:5000 lost 50.0% jit 1.0ms"},
        {"two peers reporting: the worst of each figure",
         {{true, true, 41.6, 0.0125, 3.14}, {true, true, 50.2, 0.005, 7.5}},
         "2 ok rtt 50ms lost 1.2% jit 7.5ms"},
        {"one waiting beside one reporting",
         {{false, false, 0, 0, 0}, {true, true, 41.6, 0.0125, 3.14}},
         "1 waiting  198.18.0.3:5000 rtt 42ms lost 1.2% jit 3.1ms"},
        {"none heard", {{false, false, 0, 0, 0}, {false, false, 0, 0, 0}}, "2 waiting  0 ok"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PeerStates states;
        std::vector<std::string> addresses;
        std::vector<StreamReport> streams;
        for (size_t i = 0; i < c.peers.size(); ++i) {
            addresses.push_back("198.18.0." + std::to_string(i + 2) + ":5000");
            if (!c.peers[i].connected) continue;
            StreamReport s = stream_of(static_cast<int>(i), kS, false);
            s.rtcp.reported = c.peers[i].reported;
            s.rtcp.rtt_ms = c.peers[i].rtt_ms;
            s.rtcp.fraction_lost = c.peers[i].lost;
            s.rtcp.jitter_ms = c.peers[i].jitter_ms;
            streams.push_back(s);
        }
        states.start(addresses);
        states.observe(kS, streams, {});
        EXPECT_EQ(states.summary(), c.expected);
    }
}

}  // namespace
