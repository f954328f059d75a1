// The ALSA provider on a sound server: PulseAudio with a null sink whose
// monitor is the default source, reached through ALSA's `pulse` PCM. A noise
// burst goes in through sound_outputData and is found again in what
// sound_inputData returns by cross-correlation (a server may drop the first
// milliseconds of a stream, so no timing is assumed). Skipped when PulseAudio
// or its ALSA plugin is not installed.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dravikplatform/provider_stats.h"
#include "sound_server.h"
#include "sound_support.h"

#if defined(__SANITIZE_THREAD__)
#define DRAVIK_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DRAVIK_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef DRAVIK_UNDER_THREAD_SANITIZER
#define DRAVIK_UNDER_THREAD_SANITIZER 0
#endif

namespace {

using sound_test::close_library;
using sound_test::output_of;
using sound_test::ServerKind;
using sound_test::SoundServer;
using sound_test::stop_both_streams;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kChunk = kRate / 100;

bool pulse_pcm_listed() {
    for (int i = 0; i < sound_getRecordDeviceCount(); ++i) {
        std::vector<char> name(4096), uid(4096);
        sound_getRecordDeviceName(name.data(), uid.data(), i);
        if (std::string(uid.data()) == "pulse") return true;
    }
    return false;
}

// Lag of `pattern` in `signal` with the largest normalised correlation.
size_t best_lag(const std::vector<int16_t> &signal, const std::vector<int16_t> &pattern, double *score) {
    double pattern_energy = 0;
    for (int16_t p : pattern) pattern_energy += double(p) * p;
    size_t best = 0;
    *score = 0;
    for (size_t lag = 0; lag + pattern.size() <= signal.size(); lag += 1) {
        double dot = 0, energy = 0;
        for (size_t i = 0; i < pattern.size(); i += 4) {
            dot += double(signal[lag + i]) * pattern[i];
            energy += double(signal[lag + i]) * signal[lag + i];
        }
        const double s = energy > 0 ? dot / sqrt(energy * pattern_energy / 4.0) : 0.0;
        if (s > *score) {
            *score = s;
            best = lag;
        }
    }
    return best;
}

// A running server with capture and playback open on ALSA's `pulse` PCM.
class PulseStreams : public ::testing::Test {
   protected:
    void SetUp() override {
#if DRAVIK_UNDER_THREAD_SANITIZER
        GTEST_SKIP() << "the sound server's client library is not built for ThreadSanitizer";
#endif
        if (const std::string why = server_.start(); !why.empty()) GTEST_SKIP() << why;
        if (server_.loadNullSink("dravik_null", "Dravik_null") < 0 ||
            !server_.pactl("set-default-sink dravik_null") ||
            !server_.pactl("set-default-source dravik_null.monitor"))
            GTEST_SKIP() << "the server refused a null sink";
        // The sound server is reached through ALSA's plug-in, not natively.
        setenv("DRAVIK_AUDIO_PROVIDER", "alsa", 1);
        output_of([] {
            sound_init();
            sound_enumerateDevices();
        });
        if (!pulse_pcm_listed()) GTEST_SKIP() << "ALSA's pulse PCM is not installed";
        output_of([] {
            ASSERT_EQ(sound_initRecord("pulse"), 1);
            ASSERT_EQ(sound_setupRecordDevice(kRate, 16, 1), 1);
            ASSERT_EQ(sound_initPlayback("pulse"), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(kRate, 16, 1), 1);
            ASSERT_EQ(sound_play(), 1);
            ASSERT_EQ(sound_record(), 1);
        });
    }
    void TearDown() override {
        close_library();
        unsetenv("DRAVIK_AUDIO_PROVIDER");
    }

    static uint64_t failed_streams() {
        DravikProviderStats stats{};
        dravik_provider_stats(&stats);
        return stats.failedStreams;
    }

    SoundServer server_{ServerKind::PulseAudio};
};

TEST_F(PulseStreams, RoundTripFromOutputToInput) {
    std::mt19937 rng(7);
    std::vector<int16_t> burst(kRate / 5);
    for (int16_t &s : burst) s = static_cast<int16_t>(std::uniform_int_distribution<int>(-12000, 12000)(rng));

    // Playback is fed just in time (about one device period ahead) so the FIFO
    // adds little; capture is drained as soon as samples arrive.
    std::vector<int16_t> captured;
    std::vector<Clock::time_point> arrival;  // per captured sample
    const auto start = Clock::now();
    Clock::time_point burst_queued{};
    size_t sent = 0;
    const size_t burst_at = kRate / 4;  // after a quarter second of silence
    std::vector<int16_t> chunk(kChunk);
    // A server under load may run its clock slower than real time: capture
    // until the burst and a margin after it have come back, or give up.
    const size_t wanted = burst_at + burst.size() + kRate / 2;
    while (captured.size() < wanted && Clock::now() - start < std::chrono::seconds(15)) {
        while (sound_getPlayBufferlen() < 1024) {
            for (int i = 0; i < kChunk; ++i, ++sent)
                chunk[i] = sent >= burst_at && sent < burst_at + burst.size() ? burst[sent - burst_at] : 0;
            if (sent - kChunk <= burst_at && burst_at < sent) burst_queued = Clock::now();
            sound_outputData(chunk.data(), kChunk);
        }
        const int waiting = sound_getRecordBufferlen();
        if (waiting > 0) {
            const auto now = Clock::now();
            captured.resize(captured.size() + waiting);
            sound_inputData(captured.data() + captured.size() - waiting, waiting);
            arrival.insert(arrival.end(), waiting, now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_both_streams();

    ASSERT_GE(captured.size(), wanted) << "the monitor source delivered too little";
    double score = 0;
    const size_t lag = best_lag(captured, burst, &score);
    ASSERT_GT(score, 0.9) << "the burst was not found in the captured audio";
    const double latency_ms = std::chrono::duration<double, std::milli>(arrival[lag] - burst_queued).count();
    printf("round-trip latency (sound_outputData to sound_inputData): %.1f ms\n", latency_ms);
    RecordProperty("latency_ms", std::to_string(latency_ms));
    EXPECT_GT(latency_ms, 0.0);
    EXPECT_LT(latency_ms, 1000.0);
}

TEST_F(PulseStreams, AServerThatGoesAwayEndsTheStreamsCleanly) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (sound_getRecordBufferlen() < kChunk && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(sound_getRecordBufferlen(), kChunk) << "capture never started";
    const uint64_t failed_before = failed_streams();

    server_.stop();
    // The streams end on their own: the captured length stops growing, and
    // stopping and cleaning up return.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int32_t settled = sound_getRecordBufferlen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sound_getRecordBufferlen(), settled);
    EXPECT_EQ(failed_streams() - failed_before, 2u);
    std::vector<int16_t> drain(static_cast<size_t>(settled));
    sound_inputData(drain.data(), settled);
    stop_both_streams();
    // Starting again fails while the device is gone.
    const std::string text = output_of([] {
        sound_setupRecordDevice(kRate, 16, 1);
        EXPECT_EQ(sound_record(), 0);
    });
    EXPECT_NE(text.find("Audio error: Could not start recording"), std::string::npos) << text;
}

}  // namespace
