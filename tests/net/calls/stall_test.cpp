// Two endpoints over real UDP on the loopback interface, the receiving one
// stopped (SIGSTOP) for 1.5 s and resumed: it sheds what piled up and is
// back at its delay target within 2 s, and its probe pairs each click with
// its own stamp, so it hears no more clicks than were sent and the clicks
// after the stall are heard with the delay of those before it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/call_tools.h"
#include "support/dravik_run.h"
#include "support/temp_dir.h"

namespace {

using test_support::free_port;
using test_support::number_after;
using test_support::TempDir;
using test_support::write_key;

std::string call_args(int listen, int peer, const std::string &key, double seconds) {
    return "call --simulated --quiet --probe --seconds " + std::to_string(seconds) +
           " --listen 127.0.0.1:" + std::to_string(listen) + " --peer 127.0.0.1:" + std::to_string(peer) +
           " --key-file " + key;
}

// "N <what>" on the first line that starts with `line_start`; -1: none.
long count_before(const std::string &output, const std::string &line_start, const std::string &what) {
    size_t at = output.find(line_start);
    while (at != std::string::npos && at > 0 && output[at - 1] != '\n') at = output.find(line_start, at + 1);
    if (at == std::string::npos) return -1;
    const std::string line = output.substr(at, output.find('\n', at) - at);
    const size_t hit = line.find(" " + what);
    if (hit == std::string::npos) return -1;
    return atol(line.c_str() + line.rfind(' ', hit - 1) + 1);
}

// The PID the endpoint's shell writes into the FIFO at `path` before it
// becomes the endpoint: opening the FIFO waits for the shell, and the read
// takes what it wrote. 0 when nothing came.
pid_t read_pid(const std::string &path) {
    std::ifstream in(path);
    long pid = 0;
    return in >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Stops a process and resumes it when it goes out of scope, also when an
// assertion ends the test first.
class Stopped {
   public:
    explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~Stopped() { kill(pid_, SIGCONT); }
    Stopped(const Stopped &) = delete;
    Stopped &operator=(const Stopped &) = delete;

   private:
    pid_t pid_;
};

TEST(StalledEndpoint, ShedsItsBacklogAndItsProbeStaysTrue) {
    TempDir dir;
    const std::string key = write_key(dir);
    const std::string pid_file = dir.file("b.pid");
    ASSERT_EQ(mkfifo(pid_file.c_str(), 0600), 0);
    const int pa = free_port(), pb = free_port();
    test_support::DravikRun b("echo $$ > " + pid_file + "; exec " + std::string(DRAVIK_BINARY) + " " +
                                  call_args(pb, pa, key, 7.0) + " 2>&1",
                              true);
    const pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    test_support::DravikRun a(call_args(pa, pb, key, 6.5));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    {
        const Stopped stopped(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    const test_support::Outcome &out_a = a.finish();
    const test_support::Outcome &out_b = b.finish();
    ASSERT_EQ(out_a.status, 0) << out_a.output;
    ASSERT_EQ(out_b.status, 0) << out_b.output;

    const std::string stream = "peer 127.0.0.1:";
    EXPECT_GE(count_before(out_b.output, stream, "shed,"), 25) << out_b.output;
    EXPECT_GT(number_after(out_b.output, stream, "target "), 0.0) << out_b.output;
    EXPECT_LE(number_after(out_b.output, stream, "longest off target "), 2000.0) << out_b.output;

    const std::string probe = "mouth-to-ear:";
    const double sent = number_after(out_a.output, probe, "mouth-to-ear: ");
    const double heard = number_after(out_b.output, probe, "sent, ");
    EXPECT_GE(heard, 3) << out_b.output;
    EXPECT_LE(heard, sent) << out_a.output << out_b.output;
    EXPECT_EQ(out_b.output.find("with no stamp"), std::string::npos) << out_b.output;
    // Most clicks are heard before or well after the stall: the median is
    // the usual delay, as the least delay shows it.
    const double least = number_after(out_b.output, probe, "min ");
    const double median = number_after(out_b.output, probe, "median ");
    EXPECT_GT(least, 0.0) << out_b.output;
    EXPECT_LE(median - least, 40.0) << out_b.output;
}

}  // namespace
