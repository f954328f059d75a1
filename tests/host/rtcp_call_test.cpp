// RTCP and the peers' states in whole calls on a virtual clock: the round
// trip, loss and jitter the speakers report appear in the report and its
// JSON; a speaker that hangs up shows "hung up"; speakers never heard stay
// "waiting" and the call exits with status 4; a peer keyed differently shows
// the bad-tag state and its message.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "call/call.h"
#include "call/mixing_queue.h"
#include "io/virtual_clock.h"
#include "net/far_end.h"
#include "net/memory_transport.h"
#include "net/sim_peer.h"
#include "support/dravik_run.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

constexpr int64_t kMs = 1'000'000;

// The number after `label` on the line that starts with `line_start`; -1: none.
double figure(const std::string &report, const std::string &line_start, const std::string &label) {
    for (size_t at = 0; at < report.size();) {
        const size_t end = std::min(report.find('\n', at), report.size());
        const std::string line = report.substr(at, end - at);
        const size_t hit = line.find(label);
        if (line.compare(0, line_start.size(), line_start) == 0 && hit != std::string::npos)
            return atof(line.c_str() + hit + label.size());
        at = end + 1;
    }
    return -1;
}

// "N <what>" on the line that starts with `line_start`; -1: none.
long count_before(const std::string &report, const std::string &line_start, const std::string &what) {
    const size_t at = report.find("\n" + line_start);
    if (at == std::string::npos) return -1;
    const size_t end = report.find('\n', at + 1);
    const std::string line = report.substr(at + 1, end - at - 1);
    const size_t hit = line.find(" " + what);
    if (hit == std::string::npos) return -1;
    const size_t start = line.rfind(' ', hit - 1);
    return atol(line.c_str() + start + 1);
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
}

class RtcpCall : public ::testing::Test {
   protected:
    RtcpCall() {
        settings_.simulated = true;
        settings_.virtual_time = true;
        settings_.quiet = true;
        settings_.speakers = 2;
        settings_.seconds = 14;
        settings_.seed = 4;
    }

    // Runs the call; its standard output.
    std::string run(bool *ok) {
        VirtualClock clock;
        const std::unique_ptr<Call> call = make_call(settings_, clock);
        std::string error;
        ::testing::internal::CaptureStdout();
        *ok = call->run(&error);
        const std::string report = ::testing::internal::GetCapturedStdout();
        no_peer_heard_ = call->no_peer_heard();
        if (!settings_.report_json.empty()) {
            EXPECT_TRUE(call->write_report_json(settings_.report_json, 0, "", &error)) << error;
        }
        EXPECT_TRUE(*ok) << error;
        return report;
    }

    CallSettings settings_;
    bool no_peer_heard_ = false;
};

// 30 ms each way and 10 % of this endpoint's packets lost on the way to the
// speakers: each speaker reports a round trip of about 60 ms, about 10 %
// lost, and a jitter; every speaker took this endpoint's reports.
TEST_F(RtcpCall, RoundTripLossAndJitterAsThePeersReportThem) {
    settings_.delay_ms = 30;
    settings_.uplink_loss_percent = 10;
    TempDir dir;
    settings_.report_json = dir.file("report.json");
    bool ok = false;
    const std::string report = run(&ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(no_peer_heard_);
    const long sent = static_cast<long>(figure(report, "sent: ", "sent: "));
    for (const std::string speaker : {"speaker 1", "speaker 2"}) {
        SCOPED_TRACE(speaker);
        const std::string line = "call with " + speaker + ": connected; as it reports: ";
        EXPECT_NE(report.find(line), std::string::npos) << report;
        const double rtt = figure(report, "call with " + speaker, "rtt ");
        EXPECT_GE(rtt, 59.0) << report;
        EXPECT_LE(rtt, 70.0) << report;
        const double cumulative = figure(report, "call with " + speaker, "% (");
        EXPECT_GE(cumulative, 0.06 * sent) << report;
        EXPECT_LE(cumulative, 0.14 * sent) << report;
        EXPECT_GT(figure(report, "call with " + speaker, "jitter "), 0.0) << report;
        EXPECT_GE(count_before(report, "call with " + speaker, "RTCP compounds"), 2) << report;
        EXPECT_GE(figure(report, speaker + " ssrc", "RTCP compounds sent, "), 2) << report;
    }
    EXPECT_GE(figure(report, "rtcp: ", "compounds sent, "), 4) << report;
    const std::string json = read_file(settings_.report_json);
    for (const char *member : {"\"state\": \"connected\"",
                               "\"rtt_ms\": ", "\"fraction_lost\": ", "\"jitter_ms\": ", "\"streams\": [",
                               "\"rejected\": [", "\"echo_reduction_db\": ", "\"capture\": \"sim-capture\"",
                               "\"exit_status\": 0", "\"simulated_network\": {", "\"rtcp_received\": "})
        EXPECT_NE(json.find(member), std::string::npos) << member << "\n" << json;
}

// Speaker 1 hangs up after 4 s with an authenticated BYE; speaker 2 stays.
TEST_F(RtcpCall, APeerThatHangsUpShowsHungUp) {
    settings_.speaker_hang_up_s = {4.0};
    settings_.seconds = 8;
    bool ok = false;
    const std::string report = run(&ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(report.find("call with speaker 1: hung up"), std::string::npos) << report;
    EXPECT_NE(report.find("call with speaker 2: connected"), std::string::npos) << report;
    EXPECT_FALSE(no_peer_heard_);
}

// Every datagram of the speakers is lost: they are listed from the start and
// stay waiting; the call exits with status 4 and says why.
TEST(RtcpCallCommand, PeersNeverHeardStayWaitingAndTheExitStatusSaysSo) {
    TempDir dir;
    const test_support::Outcome out = test_support::dravik(
        "call --simulated --virtual-time -q -d 3 -n 2 --loss 100 --report-json " + dir.file("report.json"));
    EXPECT_EQ(out.status, 4) << out.output;
    EXPECT_NE(out.output.find("call with speaker 1: waiting"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("call with speaker 2: waiting"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("no peer was heard during the call"), std::string::npos) << out.output;
    const std::string json = read_file(dir.file("report.json"));
    EXPECT_NE(json.find("\"exit_status\": 4"), std::string::npos) << json;
    EXPECT_NE(json.find("\"state\": \"waiting\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"no_peer_heard\": true"), std::string::npos) << json;
}

// The JSON report is written however the call ends: a call that could not
// start (its key file missing) and one that ran to its end.
TEST(RtcpCallCommand, TheJsonReportIsWrittenHoweverTheCallEnds) {
    struct Case {
        const char *what;
        const char *arguments;
        int status;
        std::vector<std::string> members;
    };
    const Case cases[] = {
        {"a call that cannot start",
         "--peer 127.0.0.1:9 --key-file /nonexistent/call.key",
         1,
         {"\"exit_status\": 1", "\"failure\": \"cannot read the key file '/nonexistent/call.key'",
          "\"frames\": 0"}},
        {"a call that ran",
         "--virtual-time -n 1 -d 1",
         0,
         {"\"exit_status\": 0", "\"failure\": \"\"", "\"frames\": 50", "\"address\": \"speaker 1\"",
          "\"provider\": \"simulated\""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const test_support::Outcome out = test_support::dravik(
            std::string("call --simulated -q ") + c.arguments + " --report-json " + dir.file("report.json"));
        EXPECT_EQ(out.status, c.status) << out.output;
        const std::string json = read_file(dir.file("report.json"));
        for (const std::string &member : c.members)
            EXPECT_NE(json.find(member), std::string::npos) << member << json;
    }
}

// A speaker whose key file differs: its HELLOs and packets fail their tags;
// the endpoint lists it as failing authentication, with the hint.
TEST(RtcpPeerStates, APeerWithAnotherKeyFailsAuthentication) {
    VirtualClock clock;
    MemoryNetwork network(clock, 1);
    MemoryTransport transport(network, "this endpoint", {});
    KeySchedule ours, theirs;
    const uint8_t one[16] = {1}, two[16] = {2};
    ASSERT_TRUE(ours.derive(one, sizeof one));
    ASSERT_TRUE(theirs.derive(two, sizeof two));
    SimulatedPeer peer(network, "speaker 1", theirs);
    SimPeerSettings ps;
    ps.seeded = true;
    ps.seed = 9;
    std::string error;
    ASSERT_TRUE(peer.start(
        ps, [](int16_t *s, int n) { std::fill(s, s + n, int16_t{100}); }, {transport.address()}, &error))
        << error;
    transport.set_peers({peer.address()});
    const int task = clock.schedule(peer.next_frame_ns(), [&peer](int64_t now) {
        peer.tick(now);
        return peer.next_frame_ns();
    });
    MixingQueue mixer(3200);
    NetworkFarEnd far(clock);
    NetworkSettings net;
    net.seeded = true;
    net.seed = 3;
    ASSERT_TRUE(far.start_on(transport, ours, net, mixer.handle(), &error)) << error;
    std::vector<int16_t> frame(static_cast<size_t>(far.frame_samples()), 100);
    for (int i = 0; i < 100; ++i) {
        clock.sleep_until_ns((i + 1) * 20 * kMs);
        far.send(frame.data(), ProbeStamp{});
        far.play(clock.now_ns());
    }
    clock.cancel(task);
    far.stop();
    ASSERT_EQ(far.peers().size(), 1u);
    EXPECT_EQ(far.peers()[0].state, PeerState::FailingAuthentication);
    EXPECT_FALSE(far.peers()[0].heard);
    EXPECT_GT(far.peers()[0].bad_tags, 0u);
    EXPECT_TRUE(far.no_peer_heard());
    char text[8192] = {};
    FILE *out = fmemopen(text, sizeof text - 1, "w");
    far.report(out, 2.0);
    fclose(out);
    EXPECT_NE(
        std::string(text).find("call with speaker 1: failing authentication: bad tag from speaker 1: do the "
                               "key files differ?"),
        std::string::npos)
        << text;
    EXPECT_NE(far.status().find("bad tag speaker 1"), std::string::npos) << far.status();
}

}  // namespace
