// Shared helpers for the sound-library tests: output capture, a watchdog, a
// fixture that starts from a clean library and simulated platform, and
// stream set-up.
#ifndef DRAVIK_TESTS_SOUND_SUPPORT_H
#define DRAVIK_TESTS_SOUND_SUPPORT_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravikmacaudio/sample_queue.h"
#include "dravikmacaudio/sound.h"
#include "dravikplatform/platform.h"
#include "dravikplatform/simulation.h"

namespace sound_test {

// Redirects the file descriptor of `stream` (standard output unless told)
// into a temporary file until take().
class StdoutCapture {
   public:
    explicit StdoutCapture(FILE *stream = stdout) : stream_(stream), fd_(fileno(stream)) {
        fflush(stream_);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~StdoutCapture() { take(); }

    std::string take() {
        if (!file_) return text_;
        fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        rewind(file_);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
        fclose(file_);
        file_ = nullptr;
        return text_;
    }

   private:
    FILE *stream_;
    int fd_;
    FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// Aborts the process when it is not destroyed within `limit`: a test that
// deadlocks fails with a message instead of hanging its runner.
class Watchdog {
   public:
    explicit Watchdog(std::chrono::seconds limit) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                fprintf(stderr, "watchdog: test did not finish in %lld s\n",
                        static_cast<long long>(limit.count()));
                abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

   private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

template <class F>
std::string output_of(F &&action) {
    StdoutCapture capture;
    action();
    return capture.take();
}

// Waits up to `seconds` for `done`.
template <class Condition>
bool wait_for(Condition done, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Stops both streams, their messages swallowed.
inline void stop_both_streams() {
    output_of([] {
        sound_exitRecord();
        sound_exitPlayback();
    });
}

// Stops both streams and releases the library.
inline void close_library() {
    output_of([] {
        sound_exitRecord();
        sound_exitPlayback();
        sound_cleanup();
    });
}

// Simulated devices used across the tests, in platform order.
constexpr PlatDeviceId kMic = 11;      // capture only
constexpr PlatDeviceId kSpeaker = 12;  // playback only, 2 channels
constexpr PlatDeviceId kHeadset = 13;  // both directions

inline void declare_devices() {
    ASSERT_EQ(dravik_sim_add_device("Mic", "uid-mic", kMic, 1, 0), PLAT_OK);
    ASSERT_EQ(dravik_sim_add_device("Speaker", "uid-speaker", kSpeaker, 0, 2), PLAT_OK);
    ASSERT_EQ(dravik_sim_add_device("Headset", "uid-headset", kHeadset, 1, 1), PLAT_OK);
}

inline void inject(const char *call, uint32_t property = 0, PlatStatus status = PLAT_ERR_PARAM,
                   uint32_t skip = 0, int32_t times = 1) {
    const DravikSimFault fault{call, property, status, skip, times};
    ASSERT_EQ(dravik_sim_inject_fault(&fault), PLAT_OK) << call;
}

// Every test starts and ends with no library state and an empty simulated platform.
class SoundTest : public ::testing::Test {
   protected:
    void SetUp() override {
        output_of([] { sound_cleanup(); });
        ASSERT_EQ(dravik_sim_reset(), PLAT_OK);
    }
    void TearDown() override {
        dravik_sim_clear_faults();
        output_of([] { sound_cleanup(); });
        EXPECT_EQ(dravik_sim_reset(), PLAT_OK) << "a simulated stream was left running";
    }

    // init, devices and enumeration, with their output discarded.
    void start_library() {
        declare_devices();
        output_of([] {
            sound_init();
            sound_enumerateDevices();
        });
    }

    // Opens and sets up capture on `uid` and playback on `playbackUid` at 8000/16/1.
    void open_streams(const char *uid = "uid-mic", const char *playbackUid = "uid-headset") {
        std::string text = output_of([&] {
            ASSERT_EQ(sound_initRecord(uid), 1);
            ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
            ASSERT_EQ(sound_initPlayback(playbackUid), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(8000, 16, 1), 1);
        });
        ASSERT_FALSE(HasFailure()) << text;
    }

    void start_streams() {
        output_of([] {
            ASSERT_EQ(sound_record(), 1);
            ASSERT_EQ(sound_play(), 1);
        });
    }

    void stop_streams() { stop_both_streams(); }
};

inline std::vector<int16_t> take_input(int32_t count) {
    std::vector<int16_t> out(static_cast<size_t>(count), int16_t{0x5A5A});
    EXPECT_EQ(sound_inputData(out.data(), count), 1);
    return out;
}

inline std::vector<int16_t> read_played(PlatDeviceId id, size_t max = 1 << 20) {
    std::vector<int16_t> out(max);
    out.resize(dravik_sim_read_playback(id, out.data(), max));
    return out;
}

}  // namespace sound_test

#endif
