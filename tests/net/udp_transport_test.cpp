// The UDP transport on the loopback interface: peers by index, a sender
// that is not a peer as -1, arrivals stamped with the call's clock.
#include "net/udp_transport.h"

#include <gtest/gtest.h>

#include <string>

#include "io/virtual_clock.h"

namespace {

TEST(UdpTransport, KnowsPeersByIndexAndStampsArrivals) {
    VirtualClock clock(123'000'000);
    UdpTransport probe(clock), stranger(clock);
    std::string error;
    ASSERT_TRUE(probe.open("127.0.0.1:0", {}, &error)) << error;
    ASSERT_TRUE(stranger.open("127.0.0.1:0", {}, &error)) << error;
    const std::string probe_at = probe.local_name();
    UdpTransport call(clock);
    ASSERT_TRUE(call.open("127.0.0.1:0", {stranger.local_name(), probe_at}, &error)) << error;
    EXPECT_FALSE(call.polled());
    EXPECT_EQ(call.peers(), 2u);
    EXPECT_EQ(call.peer_name(1), probe_at);
    EXPECT_EQ(call.peer_name(2), "another address");
    EXPECT_EQ(call.overhead(1), 28u);  // IPv4 and UDP headers

    const uint8_t hello[] = {'h', 'i'};
    ASSERT_TRUE(call.send(1, hello, sizeof hello));
    EXPECT_FALSE(call.send(2, hello, sizeof hello));
    uint8_t in[16];
    int peer = 7;
    int64_t arrival = 0;
    ASSERT_EQ(probe.receive(in, sizeof in, &peer, &arrival, 5000), 2);
    EXPECT_EQ(peer, -1);  // the call is not one of the probe's peers
    EXPECT_EQ(arrival, 123'000'000);

    // The probe again, now with the call as its peer, on the address the
    // call knows it by.
    probe.close();
    UdpTransport listed(clock);
    ASSERT_TRUE(listed.open(probe_at, {call.local_name()}, &error)) << error;
    ASSERT_TRUE(listed.send(0, hello, sizeof hello));
    clock.sleep_until_ns(456'000'000);
    ASSERT_EQ(call.receive(in, sizeof in, &peer, &arrival, 5000), 2);
    EXPECT_EQ(peer, 1);
    EXPECT_EQ(arrival, 456'000'000);
    EXPECT_EQ(call.receive(in, sizeof in, &peer, &arrival, 10), Transport::kNothing);
}

TEST(UdpTransport, RefusesPeersItCannotResolve) {
    UdpTransport call(monotonic_clock());
    std::string error;
    EXPECT_FALSE(call.open("127.0.0.1:0", {"no-port"}, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
