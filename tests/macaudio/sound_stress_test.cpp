// The streams under the provider's audio thread, clocked faster than real
// time, with host threads moving sequence-numbered samples both ways;
// thousands of start/stop cycles under a watchdog; and stops that return
// whatever fault the platform's regions or render have.
#include <atomic>
#include <chrono>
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
constexpr int64_t kRecordingRing = int64_t{1} << 20;  // samples the simulated playback device records
constexpr int64_t kLongestPeriod = 4096;

// Sample i of the sequence: 1..65535, never 0, so silence stands out.
int16_t sequence(int64_t i) { return static_cast<int16_t>(static_cast<uint16_t>(i % 65535 + 1)); }
uint16_t as_value(int16_t s) { return static_cast<uint16_t>(s); }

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
// with silence only where the FIFO ran empty. The device records into a ring
// that a slow reader (a sanitizer build on a loaded machine) lets fill up;
// the ring then drops whole periods and counts them. Gaps are allowed, and
// counted as the capture side counts its drops, only where the ring can have
// dropped: after its drop count was seen to grow, among the samples that
// were in it or came after it was full. Anywhere else a gap, a duplicate or
// a reordering is an error.
struct PlaybackCheck {
    int64_t next = 0;      // sequence index expected next
    int64_t received = 0;  // sequence samples seen
    int64_t silent = 0;
    int64_t missing = 0;   // sequence samples passed over in gaps (modulo 65535 in long ones)
    int64_t position = 0;  // samples read from the recording, silence included
    uint64_t ringDrops = 0;
    int64_t gapsUntil = 0;  // recording position up to which the ring may have dropped
    std::string error;

    // `drops`: the device's drop count, read after a read of the recording
    // and before its samples are taken.
    void sawRingDrops(uint64_t drops) {
        if (drops > ringDrops) gapsUntil = position + kRecordingRing + kLongestPeriod;
        ringDrops = drops;
    }

    void take(const int16_t *samples, size_t count) {
        for (size_t i = 0; i < count && error.empty(); ++i, ++position) {
            if (samples[i] == 0) {
                ++silent;
                continue;
            }
            const int gap = (as_value(samples[i]) - as_value(sequence(next)) + 65535) % 65535;
            if (gap != 0 && position >= gapsUntil) {
                error = "playback broke at sequence index " + std::to_string(next);
                return;
            }
            missing += gap;
            next += gap + 1;
            ++received;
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
    std::atomic<bool> allWritten{false};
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
        allWritten = true;
    });
    // Reads the recording until the whole sequence was seen, or until every
    // frame played after the FIFO ran dry for good was read or dropped.
    std::vector<int16_t> played(1 << 16);
    uint64_t playedOnceDry = 0;
    while (playback.next < kSamplesEachWay && playback.error.empty() && !late()) {
        const size_t count = dravik_sim_read_playback(kHeadset, played.data(), played.size());
        playback.sawRingDrops(dravik_sim_playback_dropped(kHeadset));
        playback.take(played.data(), count);
        if (playedOnceDry == 0 && allWritten && sound_getPlayBufferlen() == 0)
            playedOnceDry = dravik_sim_frames_played(kHeadset) + 2 * FRAMESIZE;
        if (playedOnceDry != 0 &&
            static_cast<uint64_t>(playback.position) + playback.ringDrops >= playedOnceDry)
            break;
        if (count == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    reader.join();
    writer.join();
    stop_streams();

    EXPECT_FALSE(timedOut.load()) << "captured " << capture.received << ", played " << playback.next;
    EXPECT_EQ(capture.error, "");
    EXPECT_EQ(playback.error, "");
    EXPECT_GE(capture.received, kSamplesEachWay);
    // Every sample written was played once: seen, or dropped by the full recording ring.
    EXPECT_LE(playback.received, kSamplesEachWay);
    EXPECT_LE(static_cast<uint64_t>(playback.missing), playback.ringDrops);
    EXPECT_GE(static_cast<uint64_t>(playback.received) + playback.ringDrops,
              static_cast<uint64_t>(kSamplesEachWay));
    if (playback.ringDrops == 0) {
        EXPECT_EQ(playback.received, kSamplesEachWay);
        EXPECT_EQ(playback.next, kSamplesEachWay);
    }
    // What was not received was dropped by the full FIFO, or is still in it.
    const int64_t waiting = sound_getRecordBufferlen();
    EXPECT_LE(capture.received + capture.dropped + waiting,
              static_cast<int64_t>(dravik_sim_frames_captured(kMic)));
    RecordProperty("capture_drops", std::to_string(capture.dropped));
    RecordProperty("playback_silent_samples", std::to_string(playback.silent));
    RecordProperty("playback_recording_drops", std::to_string(playback.ringDrops));
    printf(
        "capture: %lld received, %lld dropped by a full FIFO; playback: %lld silent samples, %llu dropped "
        "by a full recording\n",
        static_cast<long long>(capture.received), static_cast<long long>(capture.dropped),
        static_cast<long long>(playback.silent), static_cast<unsigned long long>(playback.ringDrops));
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

// A fault of the regions (or of the render) while both streams run on the
// audio thread and a host thread moves samples: the callbacks keep running,
// and stopping returns.
struct RunningFault {
    const char *name;
    const char *call;
    int32_t times;  // < 0: every call
};

void PrintTo(const RunningFault &f, std::ostream *os) { *os << f.name; }

class StopUnderFaults : public Stress, public ::testing::WithParamInterface<RunningFault> {};

bool periods_advanced(uint64_t captured, uint64_t played, uint64_t frames) {
    return dravik_sim_frames_captured(kMic) >= captured + frames &&
           dravik_sim_frames_played(kHeadset) >= played + frames;
}

TEST_P(StopUnderFaults, StreamsRunOnAndStopReturns) {
    const RunningFault &f = GetParam();
    Watchdog watchdog(std::chrono::seconds(180));
    open_at_rate();
    StdoutCapture quiet;  // a failing render prints once per period
    start_streams();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<int16_t> samples(kChunk, 9);
    auto move_samples_until = [&](uint64_t captured, uint64_t played, uint64_t frames) {
        while (!periods_advanced(captured, played, frames) && Clock::now() < deadline) {
            sound_outputData(samples.data(), kChunk);
            sound_inputData(samples.data(), kChunk);
            (void)sound_getRecordBufferlen();
            (void)sound_getPlayBufferlen();
            dravik_sim_read_playback(kHeadset, samples.data(), samples.size());
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return periods_advanced(captured, played, frames);
    };
    ASSERT_TRUE(move_samples_until(0, 0, 4 * FRAMESIZE)) << "the streams never ran";
    inject(f.call, 0, PLAT_ERR_PARAM, 0, f.times);
    EXPECT_TRUE(move_samples_until(dravik_sim_frames_captured(kMic), dravik_sim_frames_played(kHeadset),
                                   16 * FRAMESIZE))
        << "the audio thread stalled";
    sound_exitRecord();
    sound_exitPlayback();
    const uint64_t captured = dravik_sim_frames_captured(kMic);
    const uint64_t played = dravik_sim_frames_played(kHeadset);
    sound_inputData(samples.data(), kChunk);
    sound_outputData(samples.data(), kChunk);
    EXPECT_EQ(dravik_sim_frames_captured(kMic), captured);
    EXPECT_EQ(dravik_sim_frames_played(kHeadset), played);
}

const RunningFault kRunningFaults[] = {
    {"enter_fails_once", "plat_region_enter", 1},    {"enter_always_fails", "plat_region_enter", -1},
    {"exit_fails_once", "plat_region_exit", 1},      {"exit_always_fails", "plat_region_exit", -1},
    {"render_always_fails", "plat_unit_render", -1},
};

INSTANTIATE_TEST_SUITE_P(Faults, StopUnderFaults, ::testing::ValuesIn(kRunningFaults),
                         [](const ::testing::TestParamInfo<RunningFault> &info) { return info.param.name; });

}  // namespace
