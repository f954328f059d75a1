// Calls between dravik endpoints over real UDP sockets on the loopback
// interface: an exact L16 call, a flood of bad datagrams during a call,
// replays of captured packets against running endpoints, and a capture of a
// call decoded as RTP by tshark. (What a call does to its audio is tested in
// virtual time: tests/host/virtual_call_test.cpp.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/call_tools.h"
#include "support/dravik_run.h"
#include "support/sound_samples.h"
#include "support/temp_dir.h"

namespace {

using test_support::free_port;
using test_support::number_after;
using test_support::read_samples;
using test_support::TempDir;
using test_support::write_key;

// A dravik endpoint running beside the test; finish() gives its output.
class Endpoint {
   public:
    explicit Endpoint(const std::string &arguments, bool shell = false) : run_(arguments, shell) {}
    // Waits for the process and returns its output; `status` gets the exit status.
    std::string finish(int *status = nullptr) {
        const test_support::Outcome &outcome = run_.finish();
        if (status) *status = outcome.status;
        return outcome.output;
    }

   private:
    test_support::DravikRun run_;
};

// "N received, N lost, ..." of the stream line of a report.
long stream_count(const std::string &output, const std::string &what) {
    const size_t line = output.find("peer 127.0.0.1:");
    if (line == std::string::npos) return -1;
    const size_t end = output.find('\n', line);
    const std::string text = output.substr(line, end - line);
    const size_t hit = text.find(" " + what);
    if (hit == std::string::npos) return -1;
    size_t start = text.rfind(' ', hit - 1);
    return atol(text.c_str() + start + 1);
}

std::string call_args(int listen, int peer, const std::string &key, double seconds) {
    return "call --simulated --quiet --seconds " + std::to_string(seconds) +
           " --listen 127.0.0.1:" + std::to_string(listen) + " --peer 127.0.0.1:" + std::to_string(peer) +
           " --key-file " + key;
}

// Two endpoints, L16, 10 s: every frame arrives, and the far end plays
// exactly what the sender sent, frame for frame, but for the frames its
// jitter buffer reports as concealed or left out.
TEST(NetworkCall, L16CallIsCarriedExactly) {
    TempDir dir;
    const std::string key = write_key(dir);
    const int pa = free_port(), pb = free_port();
    Endpoint b(call_args(pb, pa, key, 12.0) + " --codec l16 --sim-voice 2 --record " + dir.file("b-mix.wav"));
    Endpoint a(call_args(pa, pb, key, 10.0) + " --codec l16 --sim-voice 1 --record-sent " +
               dir.file("a-sent.wav"));
    int status_a = -1, status_b = -1;
    const std::string out_a = a.finish(&status_a), out_b = b.finish(&status_b);
    ASSERT_EQ(status_a, 0) << out_a;
    ASSERT_EQ(status_b, 0) << out_b;

    const long sent = number_after(out_a, "sent: ", "sent: ");
    EXPECT_GE(sent, 495) << out_a;
    EXPECT_EQ(stream_count(out_b, "received"), sent) << out_b;
    EXPECT_EQ(stream_count(out_b, "lost"), 0) << out_b;
    EXPECT_NE(out_b.find("rejected in all: 0"), std::string::npos) << out_b;

    // Frame by frame: each sent frame is in the far end's recording, in order;
    // frames the jitter buffer inserted or concealed only shift what follows.
    const std::vector<int16_t> sent_audio = read_samples(dir.file("a-sent.wav"));
    const std::vector<int16_t> heard = read_samples(dir.file("b-mix.wav"));
    const size_t frame = 320;
    ASSERT_GE(sent_audio.size(), 400 * frame);
    auto equal_at = [&](size_t k, size_t at) {
        return at + frame <= heard.size() &&
               std::equal(sent_audio.begin() + k * frame, sent_audio.begin() + (k + 1) * frame,
                          heard.begin() + at);
    };
    size_t at = 0;
    while (at + frame <= heard.size() && !equal_at(0, at)) ++at;
    ASSERT_LT(at + frame, heard.size()) << "the first frame sent is not in the far end's recording";
    size_t exact = 0, missing = 0;
    const size_t kSearch = 250 * frame;  // 5 s
    size_t distinct = 0;
    for (size_t k = 0; (k + 1) * frame <= sent_audio.size(); ++k) {
        // Quiet frames (pauses, often all zeros) match anywhere: skip them.
        const auto first = sent_audio.begin() + static_cast<long>(k * frame);
        if (*std::max_element(first, first + frame) < 200 && *std::min_element(first, first + frame) > -200)
            continue;
        ++distinct;
        size_t shift = 0;
        // Frames come whole, in order, after any silence of a stalled sender
        // (a loaded machine) or frames the buffer added.
        while (shift <= kSearch && !equal_at(k, at + shift)) shift += frame;
        if (shift > kSearch) {  // not played: look for the next frame from here
            ++missing;
            continue;
        }
        ++exact;
        at += shift + frame;
    }
    // Frames not played are those concealed in their place or left out to
    // cut the delay.
    const long not_played = stream_count(out_b, "concealed") + stream_count(out_b, "skipped");
    EXPECT_LE(static_cast<long>(missing), not_played + 1) << exact << " exact frames\n" << out_b;
    EXPECT_GE(distinct, 200u);  // the voice speaks most of the time
    EXPECT_GE(static_cast<long>(exact), static_cast<long>(distinct) - not_played - 1) << out_b;
}

// IPv6, and a dual-stack socket (no address given) talking to an IPv6 peer.
TEST(NetworkCall, Ipv6Endpoints) {
    TempDir dir;
    const std::string key = write_key(dir);
    const int pa = free_port(), pb = free_port();
    const std::string common = " --simulated --quiet --seconds 3 --key-file " + key;
    Endpoint b("call" + common + " --listen " + std::to_string(pb) + " --peer [::1]:" + std::to_string(pa));
    Endpoint a("call" + common + " --listen [::1]:" + std::to_string(pa) +
               " --peer [::1]:" + std::to_string(pb));
    int status_a = -1, status_b = -1;
    const std::string out_a = a.finish(&status_a), out_b = b.finish(&status_b);
    ASSERT_EQ(status_a, 0) << out_a;
    ASSERT_EQ(status_b, 0) << out_b;
    for (const std::string *out : {&out_a, &out_b}) {
        const size_t line = out->find("peer [::1]:");
        ASSERT_NE(line, std::string::npos) << *out;
        EXPECT_GT(atol(out->c_str() + out->find(": ", line) + 2), 140) << *out;  // packets received
    }
}

// Datagrams sent at an endpoint from a port of the test's own.
class Flooder {
   public:
    explicit Flooder(int target) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        target_ = a;
        target_.sin_port = htons(static_cast<uint16_t>(target));
        timeval timeout{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Flooder() { close(fd_); }
    int port() const { return port_; }
    std::vector<uint8_t> receive() {
        std::vector<uint8_t> d(5000);
        const ssize_t n = recv(fd_, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
    void send(const std::vector<uint8_t> &d) {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&target_), sizeof target_);
        // Paced, so that the endpoint's socket buffer never overflows.
        if (++sent_ % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    long sent() const { return sent_; }

   private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in target_{};
    long sent_ = 0;
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// RTP: version 2 and not RTCP (packet types 200 to 204 in the second byte).
bool is_media(const std::vector<uint8_t> &d) {
    return d.size() >= 2 && d[0] >> 6 == 2 && !(d[1] >= 200 && d[1] <= 204);
}

// A tap on the path between endpoints A and B: A's peer is one of its ports,
// B's the other; it forwards every datagram, keeps a copy of what A sends,
// can hold A's datagrams back (an outage), and injects datagrams at B from
// the address B knows as its peer. Its thread ends with it.
class Relay {
   public:
    Relay(int a_port, int b_port) : a_(loopback(a_port)), b_(loopback(b_port)) {
        for (int *fd : {&facing_a_, &facing_b_}) {
            *fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any = loopback(0);
            bind(*fd, reinterpret_cast<sockaddr *>(&any), sizeof any);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        close(facing_a_);
        close(facing_b_);
    }
    int port_for_a() const { return port_of(facing_a_); }
    int port_for_b() const { return port_of(facing_b_); }
    void hold_a(bool hold) { hold_a_ = hold; }
    std::vector<std::vector<uint8_t>> from_a() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return from_a_;
    }
    long media_from_a() const {
        std::lock_guard<std::mutex> lock(mutex_);
        long n = 0;
        for (const auto &d : from_a_) n += is_media(d);
        return n;
    }
    long media_forwarded_to_b() const { return forwarded_media_; }
    long media_held() const { return held_media_; }
    void inject_at_b(const std::vector<uint8_t> &d) {
        sendto(facing_b_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&b_), sizeof b_);
        if (++injected_ % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

   private:
    static int port_of(int fd) {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
        return ntohs(a.sin_port);
    }
    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd fds[2] = {{facing_a_, POLLIN, 0}, {facing_b_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if (!(fds[side].revents & POLLIN)) continue;
                const ssize_t n = recv(fds[side].fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) continue;
                const std::vector<uint8_t> d(buffer.begin(), buffer.begin() + n);
                if (side == 1) {  // B to A
                    sendto(facing_a_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&a_),
                           sizeof a_);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    from_a_.push_back(d);
                }
                if (hold_a_) {
                    held_media_ += is_media(d);
                    continue;
                }
                forwarded_media_ += is_media(d);
                sendto(facing_b_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&b_), sizeof b_);
            }
        }
    }

    const sockaddr_in a_, b_;
    int facing_a_ = -1, facing_b_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, hold_a_{false};
    std::atomic<long> forwarded_media_{0}, held_media_{0}, injected_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> from_a_;  // guarded by mutex_
};

// Waits up to `seconds` for `done`.
template <typename Condition>
bool wait_for(Condition done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string relayed_args(int listen, int relay, const std::string &key, double seconds) {
    return "call --simulated --quiet --seconds " + std::to_string(seconds) +
           " --listen 127.0.0.1:" + std::to_string(listen) + " --peer 127.0.0.1:" + std::to_string(relay) +
           " --key-file " + key;
}

// A flood at endpoint B during a call: random bytes, truncated, oversized,
// replayed and bit-flipped packets. Every one is rejected and counted, and
// the call's audio goes on.
TEST(NetworkCall, FloodIsRejectedAndCountedWithoutHarmingTheCall) {
    TempDir dir;
    const std::string key = write_key(dir);
    const int pa = free_port(), pb = free_port();
    Relay relay(pa, pb);
    Flooder flood(pb);
    Endpoint b(relayed_args(pb, relay.port_for_b(), key, 16.0) + " --record " + dir.file("b-mix.wav"));
    Endpoint a(relayed_args(pa, relay.port_for_a(), key, 16.0) + " --sim-tone 700");
    ASSERT_TRUE(wait_for([&] { return relay.from_a().size() >= 100; }, 60))
        << "no packet from A: " << a.finish();
    const std::vector<std::vector<uint8_t>> captured = relay.from_a();  // HELLOs and packets
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) {
        std::vector<uint8_t> d(rng() % 1500);
        for (uint8_t &byte : d) byte = static_cast<uint8_t>(rng());
        flood.send(d);
    }
    for (const std::vector<uint8_t> &p : captured) {
        flood.send(p);  // replay
        std::vector<uint8_t> flipped = p;
        flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        flood.send(flipped);
        flood.send(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<long>(rng() % p.size())));
        std::vector<uint8_t> oversized = p;
        oversized.resize(4500 + rng() % 20000, 0x55);
        flood.send(oversized);
    }
    int status_a = -1, status_b = -1;
    const std::string out_b = b.finish(&status_b), out_a = a.finish(&status_a);
    ASSERT_EQ(status_b, 0) << out_b;
    ASSERT_EQ(status_a, 0) << out_a;
    EXPECT_EQ(number_after(out_b, "rejected in all: ", "rejected in all: "), flood.sent()) << out_b;
    EXPECT_GT(number_after(out_b, "rejected from another address", "replay "), 0) << out_b;
    EXPECT_GT(number_after(out_b, "rejected from another address", "bad tag "), 0) << out_b;
    EXPECT_GT(number_after(out_b, "rejected from another address", "too long "), 0) << out_b;
    // The call itself: A's stream played throughout, nothing starved.
    EXPECT_EQ(stream_count(out_b, "starved"), 0) << out_b;
    EXPECT_LE(stream_count(out_b, "concealed"), 5) << out_b;
    EXPECT_EQ(number_after(out_b, "playback underruns: ", "playback underruns: "), 0) << out_b;
    const std::vector<int16_t> mix = read_samples(dir.file("b-mix.wav"));
    ASSERT_GT(mix.size(), 16000u * 14);
    double tone = 0, empty = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const double hz = pass == 0 ? 700.0 : 2900.0, w = 2 * M_PI * hz / 16000.0;
        double s1 = 0, s2 = 0;
        for (size_t i = 16000; i < mix.size(); ++i) {
            const double s = mix[i] + 2 * cos(w) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        (pass == 0 ? tone : empty) = s1 * s1 + s2 * s2 - 2 * cos(w) * s1 * s2;
    }
    EXPECT_GT(10 * log10(tone / (empty + 1e-9)), 20.0);
}

// The ssrc of the endpoint's own stream, from its report.
std::string own_ssrc(const std::string &output) {
    const size_t at = output.find("ssrc ", output.find("endpoint: "));
    return at == std::string::npos ? "" : output.substr(at + 5, 8);
}

// The stream lines of a report ("peer ... ssrc X: ...").
std::vector<std::string> stream_lines(const std::string &output) {
    std::vector<std::string> lines;
    for (size_t at = output.find("\npeer "); at != std::string::npos; at = output.find("\npeer ", at + 1))
        lines.push_back(output.substr(at + 1, output.find('\n', at + 1) - at - 1));
    return lines;
}

// Ends a relayed call of A and B: both exit 0, and B's report has a single
// stream, A's.
void finish_relayed_pair(Endpoint &a, Endpoint &b, std::string *out_a, std::string *out_b) {
    int status_a = -1, status_b = -1;
    *out_a = a.finish(&status_a);
    *out_b = b.finish(&status_b);
    ASSERT_EQ(status_a, 0) << *out_a;
    ASSERT_EQ(status_b, 0) << *out_b;
    const std::vector<std::string> lines = stream_lines(*out_b);
    ASSERT_EQ(lines.size(), 1u) << *out_b;
    EXPECT_NE(lines[0].find("ssrc " + own_ssrc(*out_a)), std::string::npos) << *out_b;
}

// Packets captured on the path of a call, replayed against the running
// endpoint B: into the same call as extra streams from another address,
// from A's own address after B put A's stream to rest (a 12 s outage), and
// into a later call with the same key file, before and after its handshake.
// None is played: B counts them all as rejected, never refuses a packet of
// the real A, and its report keeps the stream's totals across the outage.
// (Replays more than half a roll-over period later, 11 minutes of packets,
// are shown on the receiver's virtual clock in receiver_test.)
TEST(NetworkCall, ReplayedPacketsAreRefusedAndTheRealPeerNeverIs) {
    TempDir dir;
    const std::string key = write_key(dir);
    std::vector<std::vector<uint8_t>> first_call;
    {
        const int pa = free_port(), pb = free_port();
        Relay relay(pa, pb);
        Flooder stranger(pb);
        Endpoint b(relayed_args(pb, relay.port_for_b(), key, 26.0) + " --codec l16");
        Endpoint a(relayed_args(pa, relay.port_for_a(), key, 24.0) + " --codec l16 --sim-voice 1");
        ASSERT_TRUE(wait_for([&] { return relay.media_from_a() >= 150; }, 60))
            << "no packets from A: " << a.finish();
        first_call = relay.from_a();
        long replays = 0;
        for (const auto &d : first_call) {
            if (!is_media(d)) continue;
            stranger.send(d);
            ++replays;
        }
        // An outage longer than B keeps an idle stream playing (10 s).
        relay.hold_a(true);
        std::this_thread::sleep_for(std::chrono::seconds(12));
        for (const auto &d : first_call) relay.inject_at_b(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        relay.hold_a(false);
        std::string out_a, out_b;
        finish_relayed_pair(a, b, &out_a, &out_b);
        if (HasFatalFailure()) return;
        // Every packet A's relay passed on was taken, before and after the outage.
        EXPECT_EQ(stream_count(out_b, "received"), relay.media_forwarded_to_b()) << out_b;
        EXPECT_GT(relay.media_held(), 400) << out_b;
        EXPECT_EQ(stream_count(out_b, "lost"), relay.media_held()) << out_b;
        EXPECT_EQ(number_after(out_b, "rejected from another address", "replay "), replays) << out_b;
        const std::string from_a = "rejected from 127.0.0.1:" + std::to_string(relay.port_for_b());
        EXPECT_GE(number_after(out_b, from_a, "replay "), 150) << out_b;
        EXPECT_EQ(number_after(out_b, from_a, "bad tag "), -1) << out_b;
        EXPECT_EQ(out_b.find("stream limit"), std::string::npos) << out_b;
    }
    {
        const int pa = free_port(), pb = free_port();
        Relay relay(pa, pb);
        Flooder stranger(pb);
        Endpoint b(relayed_args(pb, relay.port_for_b(), key, 8.0) + " --codec l16");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (const auto &d : first_call) relay.inject_at_b(d);
        Endpoint a(relayed_args(pa, relay.port_for_a(), key, 6.0) + " --codec l16 --sim-voice 1");
        ASSERT_TRUE(wait_for([&] { return relay.media_from_a() >= 100; }, 60))
            << "no packets from A: " << a.finish();
        for (const auto &d : first_call) {
            relay.inject_at_b(d);
            stranger.send(d);
        }
        std::string out_a, out_b;
        finish_relayed_pair(a, b, &out_a, &out_b);
        if (HasFatalFailure()) return;
        EXPECT_EQ(stream_count(out_b, "received"), relay.media_forwarded_to_b()) << out_b;
        const std::string from_a = "rejected from 127.0.0.1:" + std::to_string(relay.port_for_b());
        // RTP and RTCP of the first call alike: no stream of this call has their keys.
        long packets = 0;
        for (const auto &d : first_call) packets += !d.empty() && d[0] >> 6 == 2;
        EXPECT_EQ(number_after(out_b, from_a, "unknown stream "), 2 * packets) << out_b;
        EXPECT_EQ(number_after(out_b, "rejected from another address", "unknown stream "), packets) << out_b;
        EXPECT_GT(number_after(out_b, from_a, "stale handshake "), 0) << out_b;
        EXPECT_EQ(out_b.find("stream limit"), std::string::npos) << out_b;
    }
}

// An L16 call between silent microphones: the payloads repeat (most 16-byte
// blocks of what A sent equal an earlier one), the ciphertext on the path
// does not (counter mode never reuses keystream), so it does not show when
// a participant talks.
TEST(NetworkCall, SilenceDoesNotShowInTheCiphertext) {
    TempDir dir;
    const std::string key = write_key(dir);
    const int pa = free_port(), pb = free_port();
    Relay relay(pa, pb);
    Endpoint b(relayed_args(pb, relay.port_for_b(), key, 5.0) + " --codec l16");
    Endpoint a(relayed_args(pa, relay.port_for_a(), key, 4.0) + " --codec l16 --record-sent " +
               dir.file("a-sent.wav"));
    int status_a = -1, status_b = -1;
    const std::string out_a = a.finish(&status_a), out_b = b.finish(&status_b);
    ASSERT_EQ(status_a, 0) << out_a;
    ASSERT_EQ(status_b, 0) << out_b;
    auto repeated_blocks = [](const uint8_t *data, size_t length, std::set<std::vector<uint8_t>> *seen) {
        size_t repeats = 0;
        for (size_t at = 0; at + 16 <= length; at += 16)
            repeats += !seen->insert(std::vector<uint8_t>(data + at, data + at + 16)).second;
        return repeats;
    };
    const std::vector<short> sent = read_samples(dir.file("a-sent.wav"));
    std::set<std::vector<uint8_t>> plain_blocks;
    const size_t plain_repeats = repeated_blocks(reinterpret_cast<const uint8_t *>(sent.data()),
                                                 sent.size() * sizeof(short), &plain_blocks);
    ASSERT_GT(plain_repeats, sent.size() * sizeof(short) / 16 / 2) << "the microphone was not silent";
    std::set<std::vector<uint8_t>> cipher_blocks;
    size_t packets = 0, cipher_repeats = 0;
    for (const auto &d : relay.from_a()) {
        if (!is_media(d) || d.size() < 12 + 10 + 16) continue;
        ++packets;
        cipher_repeats += repeated_blocks(d.data() + 12, d.size() - 12 - 10, &cipher_blocks);
    }
    EXPECT_GT(packets, 150u);
    EXPECT_EQ(cipher_repeats, 0u) << cipher_blocks.size() << " blocks";
}

// A captured call decodes as RTP with tshark: consecutive sequence numbers
// and timestamps 960 apart (Opus's 48 kHz clock) for each stream.
TEST(NetworkCall, TsharkDecodesTheCapturedCallAsRtp) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "capturing on the loopback interface needs root";
    TempDir dir;
    const std::string key = write_key(dir);
    const int pa = free_port(), pb = free_port();
    const std::string capture = dir.file("call.pcap");
    const std::string log = dir.file("tshark.log");
    // It stops by itself, well after the call.
    Endpoint tshark("exec tshark -i lo -f 'udp port " + std::to_string(pa) + "' -a duration:12 -w " +
                        capture + " 2>" + log,
                    true);
    // tshark says so on stderr once it captures.
    bool ready = false;
    char text[4096] = "";
    for (int i = 0; i < 300 && !ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        FILE *f = fopen(log.c_str(), "r");
        if (f) {
            text[fread(text, 1, sizeof text - 1, f)] = 0;
            fclose(f);
        }
        ready = strstr(text, "Capture started") != nullptr;
    }
    // Root without the capture capability (a container may drop it).
    if (!ready && (strstr(text, "permission") || strstr(text, "not permitted")))
        GTEST_SKIP() << "tshark may not capture here: " << text;
    ASSERT_TRUE(ready) << "tshark did not start capturing: " << text;
    {
        Endpoint b(call_args(pb, pa, key, 3.0) + " --sim-voice 1");
        Endpoint a(call_args(pa, pb, key, 3.0) + " --sim-voice 2");
        int s = -1;
        a.finish(&s);
        ASSERT_EQ(s, 0);
        b.finish(&s);
        ASSERT_EQ(s, 0);
    }
    tshark.finish();
    const std::string fields = dir.file("fields.txt");
    ASSERT_EQ(system(("tshark -r " + capture + " -d udp.port==" + std::to_string(pa) +
                      ",rtp -T fields -e rtp.ssrc -e rtp.seq -e rtp.timestamp -e rtp.p_type > " + fields +
                      " 2>/dev/null")
                         .c_str()),
              0);
    FILE *f = fopen(fields.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char ssrc[64];
    unsigned long seq = 0, ts = 0, pt = 0;
    std::map<std::string, std::pair<unsigned long, unsigned long>> last;
    long packets = 0, gaps = 0;
    while (fscanf(f, "%63s %lu %lu %lu", ssrc, &seq, &ts, &pt) == 4) {
        ++packets;
        EXPECT_EQ(pt, 111u);
        auto it = last.find(ssrc);
        if (it != last.end()) {
            gaps += seq != (it->second.first + 1) % 65536 || ts != (it->second.second + 960) % 4294967296ul;
        }
        last[ssrc] = {seq, ts};
    }
    fclose(f);
    EXPECT_EQ(last.size(), 2u) << "one stream each way";
    EXPECT_GT(packets, 250);
    EXPECT_EQ(gaps, 0);
}

// Two endpoints whose key files differ: each lists the other as failing
// authentication, with the hint, hears no one, and exits with status 4.
TEST(NetworkCall, DifferentKeyFilesShowAsBadTagsAndNoPeerHeard) {
    TempDir dir, other;
    const std::string key = write_key(dir);
    const std::string other_key = other.file("other.key");
    FILE *f = fopen(other_key.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("00112233445566778899aabbccddeeff\n", f);
    fclose(f);
    chmod(other_key.c_str(), 0600);
    const int pa = free_port(), pb = free_port();
    Endpoint b(call_args(pb, pa, other_key, 2.0));
    Endpoint a(call_args(pa, pb, key, 2.0));
    int status_a = -1, status_b = -1;
    const std::string out_a = a.finish(&status_a), out_b = b.finish(&status_b);
    EXPECT_EQ(status_a, 4) << out_a;
    EXPECT_EQ(status_b, 4) << out_b;
    for (const auto &side : {std::make_pair(&out_a, pb), std::make_pair(&out_b, pa)}) {
        const std::string peer = "127.0.0.1:" + std::to_string(side.second);
        EXPECT_NE(side.first->find("call with " + peer + ": failing authentication: bad tag from " + peer +
                                   ": do the key files differ?"),
                  std::string::npos)
            << *side.first;
        EXPECT_NE(side.first->find("no peer was heard during the call"), std::string::npos) << *side.first;
    }
}

}  // namespace
