// The platform's sound-server provider on a private server with two null
// sinks, `dravik_a` and `dravik_b`: run once on PulseAudio and once on
// PipeWire's PulseAudio server (skipped with the reason where a server
// cannot run). The provider is chosen by name, except in the test of the
// automatic choice.
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravikplatform/provider_stats.h"
#include "platform_stream.h"
#include "sound_server.h"
#include "sound_support.h"

namespace {

using sound_test::channels;
using sound_test::close_library;
using sound_test::output_of;
using sound_test::ServerKind;
using sound_test::SoundServer;
using sound_test::stop_both_streams;
using sound_test::text_property;
using sound_test::wait_for;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

DravikProviderStats stats() {
    DravikProviderStats s{};
    EXPECT_EQ(dravik_provider_stats(&s), PLAT_OK);
    return s;
}

// A device as the platform reports it.
struct Listed {
    PlatDeviceId id = 0;
    std::string name;
    uint32_t inputs = 0, outputs = 0;
};

// Enumerates the devices (as the sound library does), by UID.
std::map<std::string, Listed> list_devices() {
    std::map<std::string, Listed> out;
    uint32_t size = 0;
    if (plat_hardware_get_property_info(PLAT_HARDWARE_PROPERTY_DEVICES, &size, nullptr) != PLAT_OK)
        return out;
    std::vector<PlatDeviceId> ids(size / sizeof(PlatDeviceId));
    if (plat_hardware_get_property(PLAT_HARDWARE_PROPERTY_DEVICES, &size, ids.data()) != PLAT_OK) return out;
    ids.resize(size / sizeof(PlatDeviceId));
    for (PlatDeviceId id : ids)
        out[text_property(id, PLAT_DEVICE_PROPERTY_UID)] = Listed{
            id, text_property(id, PLAT_DEVICE_PROPERTY_NAME_STRING), channels(id, true), channels(id, false)};
    return out;
}

// Aborts the test program when a step takes longer than its deadline, so
// that a stop that never returns fails with a message instead of a hang.
class Watchdog {
   public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void kick(const std::string &step) {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = step;
        deadline_ = Clock::now() + limit_;
    }

   private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        deadline_ = Clock::now() + limit_;
        while (!done_) {
            if (wake_.wait_until(lock, deadline_, [this] { return done_; })) return;
            if (Clock::now() >= deadline_) {
                fprintf(stderr, "watchdog: '%s' did not finish within %lld s\n", step_.c_str(),
                        static_cast<long long>(limit_.count()));
                abort();
            }
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::string step_ = "start";
    Clock::time_point deadline_;
    std::thread thread_;
};

// Samples carrying their index (modulo 2^16), as a sink plays them.
std::vector<int16_t> sequence(size_t from, size_t count) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(from + i);
    return s;
}

// Where in `captured` the sequence comes back: the first of `run` samples
// each one more than the last; -1 when there is no such run.
long sequence_start(const std::vector<int16_t> &captured, size_t run) {
    size_t length = 1;
    for (size_t i = 1; i < captured.size(); ++i) {
        length = static_cast<int16_t>(captured[i] - captured[i - 1]) == 1 ? length + 1 : 1;
        if (length == run) return static_cast<long>(i + 1 - run);
    }
    return -1;
}

// Another client of the server, running `program` with `arguments` (output
// to /dev/null) from construction to destruction, which ends it by its id.
class OtherClient {
   public:
    OtherClient(const char *program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        std::vector<char *> argv;
        for (std::string &a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execvp(program, argv.data());
        _exit(127);
    }
    ~OtherClient() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    OtherClient(const OtherClient &) = delete;
    OtherClient &operator=(const OtherClient &) = delete;

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

   private:
    pid_t pid_ = -1;
};

// The latency the server configured for sink or source `name` (pactl's
// "configured" figure), in microseconds; -1 when it does not say.
long configured_latency_us(bool source, const std::string &name) {
    const std::string command = std::string("pactl list ") + (source ? "sources" : "sinks") +
                                " 2>/dev/null | awk '/Name: / {on = ($2 == \"" + name +
                                "\")} on && /Latency:/ {print $(NF - 1); exit}'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    long latency = -1;
    if (fscanf(pipe, "%ld", &latency) != 1) latency = -1;
    pclose(pipe);
    return latency;
}

class PulseProvider : public ::testing::TestWithParam<ServerKind> {
   protected:
    void SetUp() override {
        server_ = std::make_unique<SoundServer>(GetParam());
        if (const std::string why = server_->start(); !why.empty()) GTEST_SKIP() << why;
        moduleA_ = server_->loadNullSink("dravik_a", "Dravik A");
        moduleB_ = server_->loadNullSink("dravik_b", "Dravik B");
        ASSERT_GE(moduleA_, 0);
        ASSERT_GE(moduleB_, 0);
        setenv("DRAVIK_AUDIO_PROVIDER", "pulse", 1);
        start_library();
    }
    void TearDown() override {
        close_library();
        unsetenv("DRAVIK_AUDIO_PROVIDER");
        dravik_sim_reset();
        server_.reset();
    }

    static void start_library() {
        output_of([] {
            sound_init();
            sound_enumerateDevices();
        });
    }
    static void restart_library() {
        output_of([] { sound_cleanup(); });
        start_library();
    }

    // Opens capture on `capture` and playback on `playback`, mono at 48 kHz, and starts both.
    void start_streams(const char *capture, const char *playback) {
        const std::string text = output_of([&] {
            ASSERT_EQ(sound_initRecord(capture), 1);
            ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 1), 1);
            ASSERT_EQ(sound_initPlayback(playback), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 1), 1);
            ASSERT_EQ(sound_play(), 1);
            ASSERT_EQ(sound_record(), 1);
        });
        ASSERT_FALSE(HasFailure()) << text;
    }

    std::unique_ptr<SoundServer> server_;
    int moduleA_ = -1, moduleB_ = -1;
};

TEST_P(PulseProvider, ListsSinksAndSourcesByNameWithStableIds) {
    std::map<std::string, Listed> devices = list_devices();
    EXPECT_STREQ(stats().provider, "pulse");
    struct Expected {
        const char *uid;
        const char *name;
        uint32_t inputs, outputs;
    };
    const Expected table[] = {
        {"dravik_a", "Dravik A", 0, 1},
        {"dravik_b", "Dravik B", 0, 1},
        {"dravik_a.monitor", "Monitor of Dravik A", 1, 0},
        {"dravik_b.monitor", "Monitor of Dravik B", 1, 0},
    };
    for (const Expected &e : table) {
        ASSERT_TRUE(devices.count(e.uid)) << e.uid;
        const Listed &d = devices[e.uid];
        EXPECT_EQ(d.name, e.name) << e.uid;
        EXPECT_EQ(d.inputs, e.inputs) << e.uid;
        EXPECT_EQ(d.outputs, e.outputs) << e.uid;
    }
    ASSERT_TRUE(devices.count("default"));
    EXPECT_GE(devices["default"].inputs, 1u);
    EXPECT_GE(devices["default"].outputs, 1u);

    // A sink that goes and comes back keeps its id; a new one gets a new id.
    ASSERT_TRUE(server_->unloadModule(moduleB_));
    ASSERT_GE(server_->loadNullSink("dravik_c", "Dravik C"), 0);
    std::map<std::string, Listed> later = list_devices();
    EXPECT_FALSE(later.count("dravik_b"));
    ASSERT_TRUE(later.count("dravik_c"));
    EXPECT_EQ(later["dravik_a"].id, devices["dravik_a"].id);
    EXPECT_EQ(std::count_if(later.begin(), later.end(),
                            [&](const auto &entry) { return entry.second.id == later["dravik_c"].id; }),
              1);
    for (const auto &entry : devices) EXPECT_NE(later["dravik_c"].id, entry.second.id) << entry.first;
    ASSERT_GE(server_->loadNullSink("dravik_b", "Dravik B"), 0);
    EXPECT_EQ(list_devices()["dravik_b"].id, devices["dravik_b"].id);
}

TEST_P(PulseProvider, TheProviderIsChosenByNameElseBySimulatedDevicesElseByTheServer) {
    struct Row {
        const char *variable;  // null: unset
        bool simulated;        // simulated devices declared
        bool server;           // the sound server runs
        const char *chosen;
    };
    const Row table[] = {
        {nullptr, false, true, "pulse"},         {"alsa", false, true, "alsa"},
        {"simulated", false, true, "simulated"}, {nullptr, true, true, "simulated"},
        {"pulse", true, true, "pulse"},          {nullptr, false, false, "alsa"},
    };
    for (const Row &row : table) {
        if (!row.server) server_->stop();
        if (row.variable)
            setenv("DRAVIK_AUDIO_PROVIDER", row.variable, 1);
        else
            unsetenv("DRAVIK_AUDIO_PROVIDER");
        ASSERT_EQ(dravik_sim_reset(), PLAT_OK);
        if (row.simulated) {
            ASSERT_EQ(dravik_sim_add_device("Mic", "sim-mic", 7, 1, 0), PLAT_OK);
        }
        list_devices();  // an enumeration makes the choice
        EXPECT_STREQ(stats().provider, row.chosen)
            << (row.variable ? row.variable : "(unset)") << " simulated " << row.simulated << " server "
            << row.server;
    }
}

TEST_P(PulseProvider, CaptureFromAMonitorDeliversWhatPlaybackSentInOrder) {
    start_streams("dravik_a.monitor", "dravik_a");
    // The FIFO is kept about 100 ms ahead, so that playback never runs dry.
    std::vector<int16_t> captured;
    size_t sent = 0;
    const bool done = wait_for([&] {
        while (sound_getPlayBufferlen() < kRate / 10) {
            const std::vector<int16_t> chunk = sequence(sent, 480);
            sound_outputData(chunk.data(), static_cast<int32_t>(chunk.size()));
            sent += chunk.size();
        }
        if (const int32_t waiting = sound_getRecordBufferlen()) {
            captured.resize(captured.size() + static_cast<size_t>(waiting));
            sound_inputData(captured.data() + captured.size() - static_cast<size_t>(waiting), waiting);
        }
        return sequence_start(captured, 3 * kRate) >= 0;
    });
    ASSERT_TRUE(done) << "three seconds of the sequence did not come back in order; captured "
                      << captured.size();
    const uint64_t frames = stats().framesCaptured;
    EXPECT_GE(frames, 3u * kRate);
}

TEST_P(PulseProvider, StartsAndStopsTwoHundredTimes) {
    Watchdog watchdog(std::chrono::seconds(60));
    output_of([] {
        ASSERT_EQ(sound_initRecord("dravik_a.monitor"), 1);
        ASSERT_EQ(sound_initPlayback("dravik_a"), 1);
        ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 1), 1);
    });
    for (int cycle = 0; cycle < 200; ++cycle) {
        watchdog.kick("start/stop cycle " + std::to_string(cycle));
        const std::string text = output_of([] {
            ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 1), 1);
            ASSERT_EQ(sound_record(), 1);
            ASSERT_EQ(sound_play(), 1);
            sound_exitRecord();
            sound_exitPlayback();
        });
        ASSERT_FALSE(HasFailure()) << "cycle " << cycle << "\n" << text;
    }
    watchdog.kick("a last start");
    std::vector<int16_t> drain(QUEUE_SIZE);
    sound_inputData(drain.data(), QUEUE_SIZE);  // what the cycles captured
    output_of([] {
        ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 1), 1);
        ASSERT_EQ(sound_record(), 1);
        ASSERT_EQ(sound_play(), 1);
    });
    EXPECT_TRUE(wait_for([] { return sound_getRecordBufferlen() >= kRate / 10; }))
        << "the streams deliver nothing after the cycles";
    EXPECT_EQ(stats().failedStreams, 0u);
}

TEST_P(PulseProvider, AServerKilledUnderRunningStreamsEndsThemAndARestartedOneWorks) {
    const PlatDeviceId monitor_id = list_devices()["dravik_a.monitor"].id;
    restart_library();
    start_streams("dravik_a.monitor", "dravik_a");
    ASSERT_TRUE(wait_for([] { return sound_getRecordBufferlen() >= kRate / 10; })) << "capture never started";
    const uint64_t failed = stats().failedStreams;

    Watchdog watchdog(std::chrono::seconds(60));
    watchdog.kick("the streams end after the server was killed");
    server_->stop();
    ASSERT_TRUE(wait_for([&] { return stats().failedStreams == failed + 2; }));
    const int32_t settled = sound_getRecordBufferlen();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sound_getRecordBufferlen(), settled) << "capture goes on without a server";
    watchdog.kick("stop after the server was killed");
    stop_both_streams();
    watchdog.kick("a start without a server");
    const std::string text = output_of([] {
        sound_setupRecordDevice(kRate, 16, 1);
        EXPECT_EQ(sound_record(), 0);
    });
    EXPECT_NE(text.find("Audio error: Could not start recording"), std::string::npos) << text;

    watchdog.kick("a restarted server");
    ASSERT_EQ(server_->start(), "");
    ASSERT_GE(server_->loadNullSink("dravik_a", "Dravik A"), 0);
    restart_library();
    EXPECT_EQ(list_devices()["dravik_a.monitor"].id, monitor_id);
    start_streams("dravik_a.monitor", "dravik_a");
    EXPECT_TRUE(wait_for([] { return sound_getRecordBufferlen() >= kRate / 10; }))
        << "no capture on the restarted server";
}

TEST_P(PulseProvider, ASinkUnloadedMidStreamEndsOnlyItsOwnStream) {
    start_streams("dravik_a.monitor", "dravik_b");
    ASSERT_TRUE(wait_for([] { return sound_getRecordBufferlen() >= kRate / 10; })) << "capture never started";
    const uint64_t failed = stats().failedStreams;
    const uint64_t played = stats().framesPlayed;
    ASSERT_TRUE(server_->unloadModule(moduleB_));
    ASSERT_TRUE(wait_for([&] { return stats().failedStreams == failed + 1; }));
    // Playback ended with its sink; capture from the other sink goes on.
    const uint64_t played_at_end = stats().framesPlayed;
    EXPECT_GE(played_at_end, played);
    const int32_t waiting = sound_getRecordBufferlen();
    EXPECT_TRUE(wait_for([&] { return sound_getRecordBufferlen() >= waiting + kRate / 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stats().framesPlayed, played_at_end);
    const std::string text = output_of([] {
        sound_exitPlayback();
        EXPECT_EQ(sound_play(), 0);
    });
    EXPECT_NE(text.find("Audio error: Could not start playback"), std::string::npos) << text;
    EXPECT_FALSE(list_devices().count("dravik_b"));
}

// Callbacks that hold up one period (on the provider's I/O thread): the
// server's underflow and the capture lost while nothing took it are counted,
// and both streams go on.
TEST_P(PulseProvider, CountsUnderflowsAndLostCaptureAndGoesOn) {
    sound_test::PlatformStream playback(sound_test::device_with_uid("dravik_a"), false, kRate);
    sound_test::PlatformStream capture(sound_test::device_with_uid("dravik_b.monitor"), true, kRate);
    ASSERT_TRUE(playback.ok() && capture.ok());
    std::atomic<bool> stall_playback{false}, stall_capture{false};
    auto stall_once = [](std::atomic<bool> &armed) {
        return [&armed] {
            if (armed.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
    };
    playback.hook = stall_once(stall_playback);
    capture.hook = stall_once(stall_capture);
    ASSERT_EQ(playback.start(), PLAT_OK);
    ASSERT_EQ(capture.start(), PLAT_OK);
    ASSERT_TRUE(wait_for([&] { return playback.periods() >= 20 && capture.periods() >= 20; }));
    const DravikProviderStats before = stats();
    stall_playback = true;
    stall_capture = true;
    ASSERT_TRUE(wait_for([&] {
        return stats().underflows > before.underflows && stats().overflows > before.overflows;
    })) << "underflows "
        << stats().underflows - before.underflows << ", overflows " << stats().overflows - before.overflows;
    const uint64_t played = playback.periods(), captured = capture.periods();
    EXPECT_TRUE(
        wait_for([&] { return playback.periods() >= played + 20 && capture.periods() >= captured + 20; }));
    EXPECT_EQ(capture.stop(), PLAT_OK);
    EXPECT_EQ(playback.stop(), PLAT_OK);
    EXPECT_EQ(stats().failedStreams, before.failedStreams);
}

// A second client holds the device at about 1 ms latency, so the server
// moves its audio in fragments of a millisecond or so. Capture still hands
// over whole periods, every one of them; playback is asked for data in the
// server's steps for the stream (half a period), not in the sink's tiny ones.
TEST_P(PulseProvider, PeriodsStayWholeWhenAnotherClientHoldsTheDeviceAtALowLatency) {
    constexpr uint32_t kPeriod = 512;
    struct Row {
        const char *uid;
        bool isInput;
        const char *program;  // the other client, with --latency-msec=1 --device=<uid>
        std::vector<std::string> more;
        uint32_t fewest;  // the fewest frames any callback may move
    };
    const Row table[] = {
        {"dravik_a.monitor", true, "parec", {}, kPeriod},
        {"dravik_b", false, "pacat", {"--playback", "/dev/zero"}, kPeriod / 2},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.uid);
        std::vector<std::string> arguments{"--latency-msec=1", std::string("--device=") + row.uid};
        arguments.insert(arguments.end(), row.more.begin(), row.more.end());
        OtherClient other(row.program, arguments);
        const std::string device = row.uid;
        ASSERT_TRUE(wait_for([&] {
            const long latency = configured_latency_us(row.isInput, device);
            return latency >= 0 && latency <= 2000;
        })) << row.program
            << " did not bring the latency down: configured " << configured_latency_us(row.isInput, device)
            << " us";
        const PlatDeviceId id = sound_test::device_with_uid(row.uid);
        ASSERT_EQ(plat_device_set_property(id, nullptr, 0, row.isInput,
                                           PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE, sizeof kPeriod, &kPeriod),
                  PLAT_OK);
        sound_test::PlatformStream stream(id, row.isInput, kRate);
        ASSERT_TRUE(stream.ok());
        ASSERT_EQ(stream.start(), PLAT_OK);
        EXPECT_TRUE(wait_for([&] { return stream.periods() >= 100; })) << "periods " << stream.periods();
        EXPECT_EQ(stream.stop(), PLAT_OK);
        EXPECT_TRUE(other.running()) << row.program << " ended early";
        EXPECT_GE(stream.fewestFrames(), row.fewest);
        EXPECT_EQ(stream.mostFrames(), kPeriod);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseProvider,
                         ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const ::testing::TestParamInfo<ServerKind> &info) {
                             return std::string(sound_test::server_name(info.param));
                         });

}  // namespace
