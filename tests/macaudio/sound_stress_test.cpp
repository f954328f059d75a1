// The streams under the provider's audio thread, clocked faster than real
// time, with host threads moving sequence-numbered samples both ways; and
// thousands of start/stop cycles under a watchdog.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sound_support.h"

namespace {

using namespace sound_test;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSamplesEachWay = 10'000'000;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kClockMultiple = 20;  // about a million frames a second each way
constexpr auto kTimeLimit = std::chrono::seconds(240);
constexpr int32_t kChunk = 4096;

// Sample i of the sequence: 1..65535, never 0, so silence stands out.
int16_t sequence(int64_t i) { return static_cast<int16_t>(static_cast<uint16_t>(i % 65535 + 1)); }
uint16_t as_value(int16_t s) { return static_cast<uint16_t>(s); }

// Aborts the process when a test does not finish in time (a deadlock).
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

// Follows the captured sequence: gaps are drops of a full FIFO, anything
// going backwards is a duplicate or a reordering. Sample values repeat every
// 65535 samples, so a gap of half that or more reads as going backwards,
// except among the samples that were in the FIFO when it was seen full: a
// slow reader (a sanitizer build on two cores) lets a full FIFO drop long
// runs, which are then counted modulo 65535.
struct CaptureCheck {
    int64_t next = 0;  // sequence index expected next
    int64_t received = 0;
    int64_t dropped = 0;
    int64_t longGapsUntil = 0;  // received count up to which a full FIFO may have dropped long runs
    std::string error;

    void sawFullFifo() { longGapsUntil = received + QUEUE_SIZE + kChunk; }

    void take(const int16_t *samples, int32_t count) {
        for (int32_t i = 0; i < count && error.empty(); ++i) {
            const int gap = (as_value(samples[i]) - as_value(sequence(next)) + 65535) % 65535;
            if (gap >= 32768 && received >= longGapsUntil) {
                error = "capture went back at sequence index " + std::to_string(next);
                return;
            }
            dropped += gap;
            next += gap + 1;
            ++received;
        }
    }
};

// Follows what the playback device received: the sequence without any gap,
// with silence only where the FIFO ran empty.
struct PlaybackCheck {
    int64_t next = 0;
    int64_t silent = 0;
    std::string error;

    void take(const int16_t *samples, size_t count) {
        for (size_t i = 0; i < count && error.empty(); ++i) {
            if (samples[i] == 0) {
                ++silent;
            } else if (samples[i] != sequence(next)) {
                error = "playback broke at sequence index " + std::to_string(next);
            } else {
                ++next;
            }
        }
    }
};

class Stress : public SoundTest {
   protected:
    void SetUp() override {
        SoundTest::SetUp();
        dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, kClockMultiple);
        start_library();
        std::vector<int16_t> signal(65535);
        for (int64_t i = 0; i < 65535; ++i) signal[static_cast<size_t>(i)] = sequence(i);
        ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 1), PLAT_OK);
    }

    void open_at_rate() {
        const std::string text = output_of([] {
            ASSERT_EQ(sound_initRecord("uid-mic"), 1);
            ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 1), 1);
            ASSERT_EQ(sound_initPlayback("uid-headset"), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 1), 1);
        });
        ASSERT_FALSE(HasFailure()) << text;
    }
};

TEST_F(Stress, TenMillionSamplesEachWayWithoutLossDuplicationOrReordering) {
    Watchdog watchdog(kTimeLimit + std::chrono::seconds(30));
    open_at_rate();
    const auto deadline = Clock::now() + kTimeLimit;
    CaptureCheck capture;
    PlaybackCheck playback;
    std::atomic<bool> timedOut{false};
    auto late = [&] {
        if (Clock::now() < deadline) return false;
        timedOut = true;
        return true;
    };

    start_streams();
    std::thread reader([&] {
        std::vector<int16_t> buffer(kChunk);
        while (capture.received < kSamplesEachWay && capture.error.empty() && !late()) {
            // Only what is waiting is read, so no padding enters the check.
            const int32_t waiting = sound_getRecordBufferlen();
            const int32_t count = std::min(waiting, kChunk);
            if (count == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (waiting > QUEUE_SIZE - static_cast<int32_t>(FRAMESIZE)) capture.sawFullFifo();
            sound_inputData(buffer.data(), count);
            capture.take(buffer.data(), count);
        }
    });
    std::thread writer([&] {
        std::vector<int16_t> buffer(kChunk);
        int64_t written = 0;
        while (written < kSamplesEachWay && !late()) {
            // Never more than the free room, so the playback FIFO drops nothing.
            const int64_t room = QUEUE_SIZE - sound_getPlayBufferlen();
            const int32_t count =
                static_cast<int32_t>(std::min<int64_t>({room, kChunk, kSamplesEachWay - written}));
            if (count == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            for (int32_t i = 0; i < count; ++i) buffer[static_cast<size_t>(i)] = sequence(written + i);
            sound_outputData(buffer.data(), count);
            written += count;
        }
    });
    std::vector<int16_t> played(1 << 16);
    while (playback.next < kSamplesEachWay && playback.error.empty() && !late()) {
        const size_t count = dravik_sim_read_playback(kHeadset, played.data(), played.size());
        if (count == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        playback.take(played.data(), count);
    }
    reader.join();
    writer.join();
    stop_streams();

    EXPECT_FALSE(timedOut.load()) << "captured " << capture.received << ", played " << playback.next;
    EXPECT_EQ(capture.error, "");
    EXPECT_EQ(playback.error, "");
    EXPECT_GE(capture.received, kSamplesEachWay);
    EXPECT_EQ(playback.next, kSamplesEachWay);
    EXPECT_EQ(dravik_sim_playback_dropped(kHeadset), 0u);
    // What was not received was dropped by the full FIFO, or is still in it.
    const int64_t waiting = sound_getRecordBufferlen();
    EXPECT_LE(capture.received + capture.dropped + waiting,
              static_cast<int64_t>(dravik_sim_frames_captured(kMic)));
    RecordProperty("capture_drops", std::to_string(capture.dropped));
    RecordProperty("playback_silent_samples", std::to_string(playback.silent));
    printf("capture: %lld received, %lld dropped by a full FIFO; playback: %lld silent samples\n",
           static_cast<long long>(capture.received), static_cast<long long>(capture.dropped),
           static_cast<long long>(playback.silent));
}

TEST_F(Stress, StartStopCyclesNeverRunACallbackAfterStop) {
    constexpr int kCycles = 2000;
    Watchdog watchdog(std::chrono::seconds(180));
    open_at_rate();
    dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, 1000);  // about 100 periods per millisecond
    StdoutCapture quiet;
    uint64_t captured = dravik_sim_frames_captured(kMic);
    uint64_t played = dravik_sim_frames_played(kHeadset);
    std::vector<int16_t> samples(512, 5);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Nothing ran between the last stop and here.
        ASSERT_EQ(dravik_sim_frames_captured(kMic), captured) << "cycle " << cycle;
        ASSERT_EQ(dravik_sim_frames_played(kHeadset), played) << "cycle " << cycle;
        ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 1), 1);
        ASSERT_EQ(sound_record(), 1);
        ASSERT_EQ(sound_play(), 1);
        sound_outputData(samples.data(), 512);
        take_input(512);
        if (cycle % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        sound_exitRecord();
        sound_exitPlayback();
        captured = dravik_sim_frames_captured(kMic);
        played = dravik_sim_frames_played(kHeadset);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dravik_sim_frames_captured(kMic), captured);
    EXPECT_EQ(dravik_sim_frames_played(kHeadset), played);
    EXPECT_GT(captured, 0u);
}

}  // namespace
