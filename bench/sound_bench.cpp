// Sound callbacks and data calls beside memcpy of the bytes they move and
// beside their floors (the region held over the same copies), alone and with
// a host thread calling the data functions in a loop; and the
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

// A device's period buffer, 64-byte aligned as a device's buffers are.
struct alignas(64) DevicePeriod {
    int16_t samples[kFrames];
};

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
    DevicePeriod device;
    std::vector<int16_t> fill(kBatch * kFrames, 4);
    PlatBufferList list{1, {{1, kFrames * 2, device.samples}}};
    uint32_t flags = 0;
    std::unique_ptr<Contender> host;
    if (contended) host = std::make_unique<Contender>(host_writes);
    while (state.KeepRunningBatch(kBatch)) {
        sound_outputData(fill.data(), static_cast<int32_t>(fill.size()));
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            outputCallback(nullptr, &flags, nullptr, 0, kFrames, &list);
            benchmark::DoNotOptimize(device.samples);
        }
        state.SetIterationTime(seconds_since(start));
    }
}
void BM_playback_callback(benchmark::State &state) { playback_callback(state, false); }
void BM_playback_callback_host_writing(benchmark::State &state) { playback_callback(state, true); }
BENCHMARK(BM_playback_callback)->UseManualTime();
BENCHMARK(BM_playback_callback_host_writing)->UseManualTime();

// The least a callback does for one 512-frame period, timed as the callbacks
// are and with the data where theirs is: the platform's critical region,
// which the library may use and nothing cheaper, entered and left around the
// copies of the period. The FIFO is a block of QUEUE_SIZE samples from
// malloc, as the library's is (the alignment of a copy's source and
// destination changes memcpy's speed), used a period at a time round the
// ring; the device buffer is a DevicePeriod, as in the callback benchmarks.
constexpr size_t kPeriodBytes = sizeof(int16_t) * kFrames;

// A platform region for the floors.
class FloorRegion {
   public:
    FloorRegion() { plat_region_create(&id_); }
    ~FloorRegion() { plat_region_delete(id_); }
    FloorRegion(const FloorRegion &) = delete;
    FloorRegion &operator=(const FloorRegion &) = delete;
    bool ok() const { return id_ != nullptr; }
    void enter() { plat_region_enter(id_, PLAT_DURATION_FOREVER); }
    void exit() { plat_region_exit(id_); }

   private:
    PlatRegionId id_ = nullptr;
};

class FloorFifo {
   public:
    FloorFifo()
        : samples_(static_cast<int16_t *>(malloc(sizeof(int16_t) * static_cast<size_t>(QUEUE_SIZE)))) {
        memset(samples_, 0, sizeof(int16_t) * static_cast<size_t>(QUEUE_SIZE));
    }
    ~FloorFifo() { free(samples_); }
    FloorFifo(const FloorFifo &) = delete;
    FloorFifo &operator=(const FloorFifo &) = delete;
    // Period `n` after the current one (0: the current one).
    int16_t *period(size_t n) const { return samples_ + (first_ + n) % periods_ * kFrames; }
    void advance(size_t n) { first_ = (first_ + n) % periods_; }

   private:
    int16_t *samples_;
    size_t periods_ = static_cast<size_t>(QUEUE_SIZE) / kFrames;
    size_t first_ = 0;
};

// Playback: one copy from a FIFO refilled kBatch periods at a time outside
// the timed region, as BM_playback_callback's is.
void BM_playback_floor(benchmark::State &state) {
    FloorRegion region;
    if (!region.ok()) return state.SkipWithError("no region");
    FloorFifo fifo;
    const std::vector<int16_t> fill(kFrames, 4);
    DevicePeriod device;
    while (state.KeepRunningBatch(kBatch)) {
        for (int i = 0; i < kBatch; ++i)
            memcpy(fifo.period(static_cast<size_t>(i)), fill.data(), kPeriodBytes);
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            region.enter();
            memcpy(device.samples, fifo.period(static_cast<size_t>(i)), kPeriodBytes);
            region.exit();
            benchmark::DoNotOptimize(device.samples);
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds_since(start));
        fifo.advance(kBatch);
    }
}
BENCHMARK(BM_playback_floor)->UseManualTime();

// Capture: the device's looping signal into the capture buffer, and that into
// the FIFO; the periods are read out of the FIFO outside the timed region, as
// BM_capture_period's are.
void BM_capture_floor(benchmark::State &state) {
    FloorRegion region;
    if (!region.ok()) return state.SkipWithError("no region");
    FloorFifo fifo;
    const std::vector<int16_t> signal(kFrames * 4, 3);
    std::vector<int16_t> buffer(kFrames), sink(kFrames);
    while (state.KeepRunningBatch(kBatch)) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            region.enter();
            memcpy(buffer.data(), signal.data() + (i % 4) * kFrames, kPeriodBytes);
            memcpy(fifo.period(static_cast<size_t>(i)), buffer.data(), kPeriodBytes);
            region.exit();
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(seconds_since(start));
        for (int i = 0; i < kBatch; ++i) {
            memcpy(sink.data(), fifo.period(static_cast<size_t>(i)), kPeriodBytes);
            benchmark::DoNotOptimize(sink.data());
        }
        fifo.advance(kBatch);
    }
}
BENCHMARK(BM_capture_floor)->UseManualTime();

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
