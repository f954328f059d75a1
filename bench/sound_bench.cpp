// Sound callbacks and data calls beside memcpy of the bytes they move, alone
// and with a host thread calling the data functions in a loop; and the
// distribution of callback times over a million periods under contention.
//
// The playback callback is called directly with a device buffer. The capture
// callback can only render inside a period of its unit, so it is measured as
// one manual-clock period of the capture stream, next to the same period of a
// unit without a callback; the difference is the callback's cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravikmacaudio/sound.h"
#include "dravikplatform/platform.h"
#include "dravikplatform/simulation.h"
#include "memcpy_baseline.h"
#include "quiet_stdout.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr PlatDeviceId kMic = 1;
constexpr PlatDeviceId kSpeaker = 2;
constexpr PlatDeviceId kBareMic = 3;
constexpr uint32_t kFrames = 512;

// Library state for one benchmark: both streams open and running on the manual clock.
class Streams {
   public:
    Streams() {
        Quiet quiet;
        dravik_sim_reset();
        dravik_sim_add_device("Mic", "mic", kMic, 1, 0);
        dravik_sim_add_device("Speaker", "speaker", kSpeaker, 0, 1);
        dravik_sim_add_device("Bare mic", "bare", kBareMic, 1, 0);
        std::vector<int16_t> signal(kFrames * 4, 3);
        dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 1);
        sound_init();
        sound_enumerateDevices();
        ok_ = sound_initRecord("mic") && sound_setupRecordDevice(48000, 16, 1) &&
              sound_initPlayback("speaker") && sound_setupPlaybackDevice(48000, 16, 1) && sound_record() &&
              sound_play();
    }
    ~Streams() {
        Quiet quiet;
        sound_exitRecord();
        sound_exitPlayback();
        sound_cleanup();
        dravik_sim_reset();
    }
    bool ok() const { return ok_; }

   private:
    bool ok_ = false;
};

// Runs `work` on a second thread until destroyed.
class Contender {
   public:
    template <class F>
    explicit Contender(F work)
        : thread_([this, work] {
              while (!stop_.load(std::memory_order_relaxed)) work();
          }) {}
    ~Contender() {
        stop_ = true;
        thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void host_reads() {
    static thread_local std::vector<int16_t> buffer(kFrames);
    sound_inputData(buffer.data(), kFrames);
}

void host_writes() {
    static thread_local std::vector<int16_t> buffer(kFrames, 9);
    sound_outputData(buffer.data(), kFrames);
}

BENCHMARK(BM_memcpy)->Arg(1024)->Arg(2048);

// Callbacks per untimed refill or drain of a FIFO (timed by hand around the
// callbacks): few, so that the samples stay as fresh in the cache as a
// host's recent write or read leaves them.
constexpr int kBatch = 16;

// One capture period: render 512 frames and queue them. The FIFO is drained
// outside the timed region before it fills.
void capture_period(benchmark::State &state, bool contended) {
    Streams streams;
    if (!streams.ok()) return state.SkipWithError("streams did not start");
    std::vector<int16_t> sink(100000);
    std::unique_ptr<Contender> host;
    if (contended) host = std::make_unique<Contender>(host_reads);
    while (state.KeepRunningBatch(kBatch)) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(dravik_sim_step(kMic, 1, kFrames));
        state.SetIterationTime(seconds_since(start));
        sound_inputData(sink.data(), kBatch * kFrames);
    }
}
void BM_capture_period(benchmark::State &state) { capture_period(state, false); }
void BM_capture_period_host_reading(benchmark::State &state) { capture_period(state, true); }
BENCHMARK(BM_capture_period)->UseManualTime();
BENCHMARK(BM_capture_period_host_reading)->UseManualTime();

// An input callback that renders nothing: the unit's and the provider's share of a period.
PlatStatus idle_input(void *, uint32_t *, const PlatTimeStamp *, uint32_t, uint32_t, PlatBufferList *) {
    return PLAT_OK;
}

// The same period of a unit whose callback does nothing: the provider's and the unit's share.
void BM_capture_period_no_callback(benchmark::State &state) {
    Streams streams;
    PlatComponentDescription wanted{PLAT_UNIT_TYPE_OUTPUT, PLAT_UNIT_SUBTYPE_DEVICE_OUTPUT,
                                    PLAT_UNIT_MANUFACTURER_SYSTEM, 0, 0};
    PlatUnit unit = nullptr;
    plat_open_component(plat_find_next_component(nullptr, &wanted), &unit);
    const uint32_t on = 1, off = 0;
    const PlatDeviceId device = kBareMic;
    PlatStreamFormat mono{48000.0, PLAT_FORMAT_LINEAR_PCM, 12, 2, 1, 2, 1, 16, 0};
    plat_unit_initialize(unit);
    plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_INPUT, 1, &on, 4);
    plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_OUTPUT, 0, &off, 4);
    plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_CURRENT_DEVICE, PLAT_SCOPE_GLOBAL, 0, &device, 4);
    plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, PLAT_SCOPE_OUTPUT, 1, &mono, sizeof mono);
    const PlatRenderCallbackStruct idle{idle_input, nullptr};
    plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK, PLAT_SCOPE_GLOBAL, 0, &idle,
                           sizeof idle);
    if (plat_output_unit_start(unit) != PLAT_OK) return state.SkipWithError("unit did not start");
    for (auto _ : state) benchmark::DoNotOptimize(dravik_sim_step(kBareMic, 1, kFrames));
    plat_close_component(unit);
}
BENCHMARK(BM_capture_period_no_callback);

// One playback callback into a 512-frame device buffer. The FIFO is refilled
// outside the timed region, a few periods at a time, so that the samples are
// as fresh in the cache as a host's recent write leaves them.
void playback_callback(benchmark::State &state, bool contended) {
    Streams streams;
    if (!streams.ok()) return state.SkipWithError("streams did not start");
    std::vector<int16_t> device(kFrames), fill(kBatch * kFrames, 4);
    PlatBufferList list{1, {{1, kFrames * 2, device.data()}}};
    uint32_t flags = 0;
    std::unique_ptr<Contender> host;
    if (contended) host = std::make_unique<Contender>(host_writes);
    while (state.KeepRunningBatch(kBatch)) {
        sound_outputData(fill.data(), static_cast<int32_t>(fill.size()));
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            outputCallback(nullptr, &flags, nullptr, 0, kFrames, &list);
            benchmark::DoNotOptimize(device.data());
        }
        state.SetIterationTime(seconds_since(start));
    }
}
void BM_playback_callback(benchmark::State &state) { playback_callback(state, false); }
void BM_playback_callback_host_writing(benchmark::State &state) { playback_callback(state, true); }
BENCHMARK(BM_playback_callback)->UseManualTime();
BENCHMARK(BM_playback_callback_host_writing)->UseManualTime();

// The least a callback does for one 512-frame period, timed as the callbacks
// are: its region's lock and unlock (a plain mutex) around the copies of the
// period, one for playback (FIFO to device buffer) and two for capture (device
// to capture buffer, capture buffer into the FIFO).
void callback_floor(benchmark::State &state, int copies) {
    std::mutex region;
    std::vector<int16_t> device(kFrames, 3), buffer(kFrames), fifo(kFrames);
    const size_t bytes = sizeof(int16_t) * kFrames;
    while (state.KeepRunningBatch(kBatch)) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            region.lock();
            memcpy(buffer.data(), device.data(), bytes);
            if (copies == 2) memcpy(fifo.data(), buffer.data(), bytes);
            region.unlock();
            benchmark::DoNotOptimize(buffer.data());
            benchmark::DoNotOptimize(fifo.data());
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds_since(start));
    }
}
void BM_capture_floor(benchmark::State &state) { callback_floor(state, 2); }
void BM_playback_floor(benchmark::State &state) { callback_floor(state, 1); }
BENCHMARK(BM_capture_floor)->UseManualTime();
BENCHMARK(BM_playback_floor)->UseManualTime();

// sound_inputData of 512 samples, with captured audio waiting.
void BM_sound_inputData(benchmark::State &state) {
    Streams streams;
    if (!streams.ok()) return state.SkipWithError("streams did not start");
    std::vector<int16_t> out(kFrames);
    while (state.KeepRunningBatch(kBatch)) {
        for (int i = 0; i < kBatch; ++i) dravik_sim_step(kMic, 1, kFrames);
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            sound_inputData(out.data(), kFrames);
            benchmark::DoNotOptimize(out.data());
        }
        state.SetIterationTime(seconds_since(start));
    }
}
BENCHMARK(BM_sound_inputData)->UseManualTime();

// ---- Callback latency under contention -----------------------------------------
// kLatencyPeriods capture periods and playback callbacks, each timed on its
// own, while a host thread reads and writes the FIFOs in a tight loop. The
// distribution (p50, p99.9, max in ns) shows a callback that waits on the
// host, which a mean would hide. Budget: one period, 512 frames at 48 kHz.

constexpr int kLatencyPeriods = 1000000;

void host_hammers() {
    host_reads();
    host_writes();
}

uint32_t elapsed_ns(Clock::time_point from, Clock::time_point to) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

void report_distribution(benchmark::State &state, const char *name, std::vector<uint32_t> &ns) {
    std::sort(ns.begin(), ns.end());
    const std::string prefix(name);
    state.counters[prefix + "_p50_ns"] = ns[ns.size() / 2];
    state.counters[prefix + "_p99.9_ns"] = ns[ns.size() - ns.size() / 1000 - 1];
    state.counters[prefix + "_max_ns"] = ns.back();
}

void BM_callback_latency_host_hammering(benchmark::State &state) {
    Streams streams;
    if (!streams.ok()) return state.SkipWithError("streams did not start");
    std::vector<uint32_t> capture(kLatencyPeriods), playback(kLatencyPeriods);
    std::vector<int16_t> device(kFrames);
    PlatBufferList list{1, {{1, kFrames * 2, device.data()}}};
    uint32_t flags = 0;
    for (auto _ : state) {
        Contender host(host_hammers);
        for (int i = 0; i < kLatencyPeriods; ++i) {
            const auto start = Clock::now();
            dravik_sim_step(kMic, 1, kFrames);
            const auto captured = Clock::now();
            outputCallback(nullptr, &flags, nullptr, 0, kFrames, &list);
            const auto played = Clock::now();
            capture[static_cast<size_t>(i)] = elapsed_ns(start, captured);
            playback[static_cast<size_t>(i)] = elapsed_ns(captured, played);
        }
    }
    report_distribution(state, "capture", capture);
    report_distribution(state, "playback", playback);
}
BENCHMARK(BM_callback_latency_host_hammering)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
