// dravik call on a private PulseAudio server (null sinks as its devices)
// whose server is killed mid-call: restarted 0.3 s later, the call goes on
// and its peer hears it throughout; never restarted, the call ends with its
// report, the cause and status 3. Real time: every wait is for a condition,
// with deadlines a loaded machine meets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_tools.h"
#include "macaudio/sound_server.h"
#include "support/call_tools.h"

namespace {

using namespace host_test;
using sound_test::ServerKind;
using sound_test::SoundServer;
using test_support::free_port;
using test_support::number_after;
using test_support::write_key;

constexpr const char *kSink = "dravik_call";

class SoundServerCall : public ::testing::Test {
   protected:
    void SetUp() override {
        if (const std::string why = server_.start(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_GE(server_.loadNullSink(kSink, "Dravik call"), 0);
    }

    // Starts `dravik call ARGUMENTS` on the server's null sink (its monitor
    // as the microphone), its output going to `output`. Only this child
    // has the provider and the sound library's log named in its environment.
    std::unique_ptr<Child> start_call(std::vector<std::string> arguments, const std::string &output) {
        const std::string sink = kSink;
        arguments.insert(arguments.begin(),
                         {"call", "--quiet", "--capture", sink + ".monitor", "--playback", sink});
        setenv("DRAVIK_AUDIO_PROVIDER", "pulse", 1);
        setenv("DRAVIK_SOUND_LOG", "stderr", 1);  // unbuffered: the test waits for its lines
        auto child = std::make_unique<Child>(arguments, output);
        unsetenv("DRAVIK_AUDIO_PROVIDER");
        unsetenv("DRAVIK_SOUND_LOG");
        return child;
    }

    // Waits until the call's streams started on the server (a null sink's
    // monitor delivers its first audio about 2 s later), then kills it.
    void kill_server_under(const std::string &output) {
        ASSERT_TRUE(
            wait_for([&] { return file_bytes(output).find("Recording\n") != std::string::npos; }, 120))
            << file_bytes(output);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        server_.stop();
    }

    SoundServer server_{ServerKind::PulseAudio};
    TempDir dir_;
};

// The call on the server talks to a peer on simulated devices (which runs
// until the call is over). The server is back 0.3 s after it was killed:
// the call reopens its devices and ends with status 0, its report counting
// the outage; the peer's report has the stream, which carried the call's
// frames through the outage.
TEST_F(SoundServerCall, ResumesWhenTheServerIsBackAndThePeerHearsItThroughout) {
    const std::string key = write_key(dir_);
    const int port = free_port(), peer_port = free_port();
    const std::string peer_output = dir_.file("peer.txt"), output = dir_.file("call.txt");
    Child peer({"call", "--simulated", "--quiet", "--seconds", "600", "--listen",
                "127.0.0.1:" + std::to_string(peer_port), "--peer", "127.0.0.1:" + std::to_string(port),
                "--key-file", key},
               peer_output);
    // A long reconnection time: a loaded machine may take seconds to bring
    // the server up again.
    const std::unique_ptr<Child> call =
        start_call({"--seconds", "16", "--reconnect", "60", "--listen", "127.0.0.1:" + std::to_string(port),
                    "--peer", "127.0.0.1:" + std::to_string(peer_port), "--key-file", key},
                   output);
    ASSERT_TRUE(peer.started() && call->started());
    kill_server_under(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(server_.start(), "");
    ASSERT_GE(server_.loadNullSink(kSink, "Dravik call"), 0);
    ASSERT_TRUE(call->wait(180)) << file_bytes(output);
    // The peer has had every packet of the call; interrupted, it reports.
    peer.signal(SIGINT);
    ASSERT_TRUE(peer.wait(120)) << file_bytes(peer_output);

    const std::string text = file_bytes(output);
    EXPECT_EQ(call->exit_status(), 0) << text;
    EXPECT_NE(text.find("dravik call: sound server lost: "), std::string::npos) << text;
    EXPECT_NE(text.find("dravik call: sound server back after "), std::string::npos) << text;
    EXPECT_NE(text.find("call: 16.00 s of audio"), std::string::npos) << text;
    EXPECT_NE(text.find("device outages: 1, "), std::string::npos) << text;
    EXPECT_NE(text.find("; reopened 1\n"), std::string::npos) << text;
    EXPECT_GT(number_after(text, "device outages: ", ", "), 0) << text;  // frames without devices
    EXPECT_GE(number_after(text, "device streams failed: ", ": "), 1) << text;
    EXPECT_EQ(text.find("call ended without devices"), std::string::npos) << text;

    const std::string peer_text = file_bytes(peer_output);
    EXPECT_EQ(peer.exit_status(), 130) << peer_text;
    // Every frame of the call went out, with devices or without.
    const double sent = number_after(text, "sent: ", "sent: ");
    EXPECT_GE(sent, 16 * 50 - 2) << text;
    const double received = number_after(peer_text, "peer 127.0.0.1:" + std::to_string(port) + " ssrc", ": ");
    EXPECT_GE(received, 0.9 * sent) << peer_text;
}

// Never back: the call ends once its reconnection time is over, long before
// its own, with the report, a line on the cause and status 3.
TEST_F(SoundServerCall, EndsWithTheReportTheCauseAndStatus3WhenTheServerStaysAway) {
    const std::string output = dir_.file("call.txt");
    const std::unique_ptr<Child> call =
        start_call({"--seconds", "600", "--reconnect", "1.5", "--speakers", "1"}, output);
    ASSERT_TRUE(call->started());
    kill_server_under(output);
    ASSERT_TRUE(call->wait(180)) << file_bytes(output);

    const std::string text = file_bytes(output);
    EXPECT_EQ(call->exit_status(), 3) << text;
    EXPECT_NE(text.find("dravik call: sound server lost: "), std::string::npos) << text;
    EXPECT_EQ(text.find("sound server back"), std::string::npos) << text;
    const double seconds = number_after(text, "call: ", "call: ");
    EXPECT_GT(seconds, 0) << text;
    EXPECT_LT(seconds, 300) << text;
    EXPECT_NE(text.find("device outages: 1, "), std::string::npos) << text;
    EXPECT_NE(text.find("; reopened 0\n"), std::string::npos) << text;
    const std::string cause = "sound server lost at ";
    EXPECT_NE(text.find("call ended without devices: " + cause), std::string::npos) << text;
    EXPECT_NE(text.find("and not back within 1.5 s"), std::string::npos) << text;
    EXPECT_NE(text.find("dravik call: " + cause), std::string::npos) << text;
}

}  // namespace
