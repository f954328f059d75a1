// Round-trip latency through a sound server's null sink and its monitor, on
// a private server with 512-frame periods at 48 kHz, for three paths:
//   floor     a minimal libpulse client: one playback stream with a target
//             of two periods, one capture stream with one-period fragments,
//             the same attributes as the provider's; it writes exactly what
//             the server asks for, so its latency is the server's own;
//   provider  the sound library on the platform's PulseAudio provider
//             (sound_outputData to sound_inputData);
//   alsa      the sound library on the ALSA provider through ALSA's `pulse`
//             plug-in.
// The servers are PulseAudio and PipeWire's PulseAudio server, each measured
// against its own floor. Every iteration is one noise burst, timed from the
// moment it is queued to the moment it is taken back, found in the captured
// audio by cross-correlation. After the runs a table gives the
// distributions, the playback underflows, how long the library's bursts
// waited in its playback FIFO, and the ratios to the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <math.h>
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dravikmacaudio/sound.h"
#include "dravikplatform/provider_stats.h"
#include "quiet_stdout.h"
#include "sound_server.h"

namespace {

using sound_test::ServerKind;
using sound_test::SoundServer;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr uint32_t kPeriod = 512;
constexpr int kBurstSamples = kRate / 50;       // 20 ms of noise
constexpr int kSearchSamples = kRate * 3 / 10;  // a burst is looked for in the 300 ms after it left
constexpr int kIterations = 40;
constexpr int kSettleSeconds = 15;
constexpr char kSink[] = "bench_null";
constexpr char kMonitor[] = "bench_null.monitor";

double ms_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What came back, with the time each piece was taken.
struct Captured {
    std::vector<int16_t> samples;
    std::vector<std::pair<size_t, Clock::time_point>> arrivals;  // first sample index, time taken

    void append(const int16_t *data, size_t count, Clock::time_point when) {
        arrivals.emplace_back(samples.size(), when);
        samples.insert(samples.end(), data, data + count);
    }
    Clock::time_point arrival_of(size_t index) const {
        auto it = std::upper_bound(
            arrivals.begin(), arrivals.end(), index,
            [](size_t i, const std::pair<size_t, Clock::time_point> &a) { return i < a.first; });
        return (it == arrivals.begin() ? it : it - 1)->second;
    }
    // Index of the first sample taken at or after `when`.
    size_t first_after(Clock::time_point when) const {
        for (const auto &a : arrivals)
            if (a.second >= when) return a.first;
        return samples.size();
    }
};

// Lag of `burst` in samples[from, from + kSearchSamples) with the largest
// normalised correlation; -1 when it scores below 0.9. The burst is the only
// sound in the monitor's silence, so its first loud sample places it within
// a few samples and only the lags around that one are scored: the search
// must be quick, since nothing feeds playback (or, for the floor, answers the
// server) while it runs.
long find_burst(const std::vector<int16_t> &samples, size_t from, const std::vector<int16_t> &burst) {
    constexpr int kLoud = 2000;
    constexpr size_t kSlack = 64;  // lags scored on either side of the first loud sample
    double burst_energy = 0;
    for (int16_t b : burst) burst_energy += double(b) * b;
    const size_t end = std::min(samples.size(), from + kSearchSamples + burst.size());
    size_t onset = from;
    while (onset < end && std::abs(int{samples[onset]}) < kLoud) ++onset;
    if (onset == end) return -1;
    long best = -1;
    double best_score = 0.9;
    for (size_t lag = std::max(from, onset > kSlack ? onset - kSlack : 0);
         lag <= onset + kSlack && lag + burst.size() <= end; ++lag) {
        double dot = 0, energy = 0;
        for (size_t i = 0; i < burst.size(); ++i) {
            dot += double(samples[lag + i]) * burst[i];
            energy += double(samples[lag + i]) * samples[lag + i];
        }
        const double score = energy > 0 ? dot / sqrt(energy * burst_energy) : 0.0;
        if (score > best_score) {
            best_score = score;
            best = static_cast<long>(lag);
        }
    }
    return best;
}

std::vector<int16_t> noise_burst(std::mt19937 &rng) {
    std::vector<int16_t> burst(kBurstSamples);
    for (int16_t &s : burst) s = static_cast<int16_t>(std::uniform_int_distribution<int>(-12000, 12000)(rng));
    return burst;
}

// One way through the server: starts streams, sends bursts, reports latencies.
class Path {
   public:
    virtual ~Path() = default;
    virtual std::string start() = 0;  // "" or why it cannot run
    // Sends `burst` after some silence; returns the round trip in ms, or a negative value.
    virtual double round_trip(const std::vector<int16_t> &burst) = 0;
    // Playback underflows so far (the server's, or the provider's count).
    virtual uint64_t underflows() const = 0;
    // Of the last round trip, the ms the burst waited in the sound library's
    // playback FIFO before its callback took it (0 where there is none).
    virtual double fifo_ms() const { return 0; }
};

// The sound library on the provider named `provider`.
class LibraryPath final : public Path {
   public:
    LibraryPath(const char *provider, std::string capture, std::string playback)
        : provider_(provider), capture_(std::move(capture)), playback_(std::move(playback)) {}
    ~LibraryPath() override {
        Quiet quiet;
        sound_exitRecord();
        sound_exitPlayback();
        sound_cleanup();
        unsetenv("DRAVIK_AUDIO_PROVIDER");
    }

    std::string start() override {
        setenv("DRAVIK_AUDIO_PROVIDER", provider_, 1);
        Quiet quiet;
        sound_init();
        sound_enumerateDevices();
        if (!sound_initRecord(capture_.c_str()) || !sound_setupRecordDevice(kRate, 16, 1) ||
            !sound_initPlayback(playback_.c_str()) || !sound_setupPlaybackDevice(kRate, 16, 1))
            return "cannot open '" + capture_ + "' and '" + playback_ + "' on the " + provider_ + " provider";
        std::vector<int16_t> cushion(kCushion, 0);
        sound_outputData(cushion.data(), static_cast<int32_t>(cushion.size()));
        produced_ = kCushion;
        if (!sound_play() || !sound_record()) return "cannot start the streams";
        return "";
    }

    // Playback is fed just in time, at the stream's rate on the monotonic
    // clock, with the smallest cushion that keeps the FIFO from running dry:
    // before each burst the cushion is moved so that the lowest FIFO level
    // seen since the last burst (the level right after the device took its
    // frames) becomes kMargin samples; this also follows the small drift
    // between the server's clock and ours. Capture is drained as soon as
    // samples arrive.
    double round_trip(const std::vector<int16_t> &burst) override {
        if (started_ == Clock::time_point{}) started_ = Clock::now();
        if (lowest_ != INT32_MAX) skipped_ += lowest_ - kMargin;  // the two clocks drift apart a little
        lowest_ = INT32_MAX;
        const size_t burst_at = produced_ + kRate / 5;
        Clock::time_point sent{}, rendered{};
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        size_t search_from = SIZE_MAX;
        while (Clock::now() < deadline) {
            lowest_ = std::min(lowest_, sound_getPlayBufferlen());
            const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
            const size_t due =
                static_cast<size_t>(std::max<double>(0, elapsed * kRate + kCushion - skipped_));
            while (produced_ < due) {
                int16_t chunk[kChunk];
                const size_t n = std::min(kChunk, due - produced_);
                for (size_t i = 0; i < n; ++i, ++produced_)
                    chunk[i] = produced_ >= burst_at && produced_ < burst_at + burst.size()
                                   ? burst[produced_ - burst_at]
                                   : 0;
                if (produced_ - n <= burst_at && burst_at < produced_) sent = Clock::now();
                sound_outputData(chunk, static_cast<int32_t>(n));
            }
            if (rendered == Clock::time_point{} && sent != Clock::time_point{} &&
                produced_ - static_cast<size_t>(sound_getPlayBufferlen()) > burst_at)
                rendered = Clock::now();
            take_captured();
            if (sent != Clock::time_point{} && search_from == SIZE_MAX)
                search_from = captured_.first_after(sent);
            if (search_from != SIZE_MAX &&
                captured_.samples.size() >= search_from + kSearchSamples + burst.size())
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (search_from == SIZE_MAX) return -1;
        fifo_ms_ = rendered == Clock::time_point{} ? 0 : ms_since(sent, rendered);
        const long lag = find_burst(captured_.samples, search_from, burst);
        return lag < 0 ? -1 : ms_since(sent, captured_.arrival_of(static_cast<size_t>(lag)));
    }

    double fifo_ms() const override { return fifo_ms_; }

    uint64_t underflows() const override {
        DravikProviderStats stats{};
        return dravik_provider_stats(&stats) == 0 ? stats.underflows : 0;
    }

   private:
    static constexpr size_t kChunk = 64;
    static constexpr int32_t kMargin = 64;                    // samples the FIFO keeps after each callback
    static constexpr size_t kCushion = 2 * kPeriod + kChunk;  // queued before the streams start

    void take_captured() {
        const int32_t waiting = sound_getRecordBufferlen();
        if (waiting <= 0) return;
        buffer_.resize(static_cast<size_t>(waiting));
        sound_inputData(buffer_.data(), waiting);
        captured_.append(buffer_.data(), buffer_.size(), Clock::now());
    }

    const char *provider_;
    std::string capture_, playback_;
    Captured captured_;
    std::vector<int16_t> buffer_;
    Clock::time_point started_{};
    size_t produced_ = 0;  // samples given to sound_outputData
    long skipped_ = 0;     // samples of cushion taken back
    int32_t lowest_ = INT32_MAX;
    double fifo_ms_ = 0;
};

// The minimal libpulse client: writes what the server asks for, the moment it asks.
class FloorPath final : public Path {
   public:
    ~FloorPath() override {
        if (!mainloop_) return;
        pa_threaded_mainloop_lock(mainloop_);
        for (pa_stream *s : {playback_, capture_}) {
            if (!s) continue;
            pa_stream_set_write_callback(s, nullptr, nullptr);
            pa_stream_set_underflow_callback(s, nullptr, nullptr);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        for (pa_context *c : {playContext_, recordContext_}) {
            if (!c) continue;
            pa_context_disconnect(c);
            pa_context_unref(c);
        }
        pa_threaded_mainloop_unlock(mainloop_);
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
    }

    std::string start() override {
        mainloop_ = pa_threaded_mainloop_new();
        if (!mainloop_ || pa_threaded_mainloop_start(mainloop_) < 0) return "no libpulse main loop";
        pa_threaded_mainloop_lock(mainloop_);
        const std::string why = connect();
        pa_threaded_mainloop_unlock(mainloop_);
        return why;
    }

    // The burst is due at a time on the monotonic clock and goes out with
    // the first write after it; its round trip counts from that time.
    double round_trip(const std::vector<int16_t> &burst) override {
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(200);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            burst_ = &burst;
            due_ = due;
            placed_ = false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (placed_) {
                    const size_t from = captured_.first_after(due);
                    if (from < captured_.samples.size() &&
                        captured_.samples.size() >= from + kSearchSamples + burst.size()) {
                        const long lag = find_burst(captured_.samples, from, burst);
                        burst_ = nullptr;
                        return lag < 0 ? -1 : ms_since(due, captured_.arrival_of(static_cast<size_t>(lag)));
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        burst_ = nullptr;
        return -1;
    }

    uint64_t underflows() const override { return underflows_.load(); }

   private:
    // A context of its own for each stream, as the provider has: PipeWire's
    // server holds back a record stream's audio, for up to seconds, when a
    // playback stream shares its connection. Lock held.
    pa_context *new_context() {
        pa_context *context = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "dravik-floor");
        if (!context) return nullptr;
        pa_context_set_state_callback(context, signal, mainloop_);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return context;
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
               pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(mainloop_);
        return context;
    }

    // Lock held.
    std::string connect() {
        playContext_ = new_context();
        recordContext_ = new_context();
        for (pa_context *c : {playContext_, recordContext_})
            if (!c || pa_context_get_state(c) != PA_CONTEXT_READY)
                return "the server refused the floor client";
        const pa_sample_spec format{PA_SAMPLE_S16NE, kRate, 1};
        const uint32_t period_bytes = kPeriod * sizeof(int16_t);
        const uint32_t any = static_cast<uint32_t>(-1);
        const pa_buffer_attr play_attr{any, 2 * period_bytes, period_bytes, any, any};
        const pa_buffer_attr record_attr{any, any, any, any, period_bytes};
        playback_ = pa_stream_new(playContext_, "floor playback", &format, nullptr);
        capture_ = pa_stream_new(recordContext_, "floor capture", &format, nullptr);
        pa_stream_set_state_callback(playback_, signal_stream, mainloop_);
        pa_stream_set_state_callback(capture_, signal_stream, mainloop_);
        pa_stream_set_write_callback(playback_, on_write, this);
        pa_stream_set_underflow_callback(playback_, on_underflow, this);
        pa_stream_set_read_callback(capture_, on_read, this);
        const pa_stream_flags_t flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_playback(playback_, kSink, &play_attr, flags, nullptr, nullptr) < 0 ||
            pa_stream_connect_record(capture_, kMonitor, &record_attr, flags) < 0)
            return "the server refused the floor streams";
        for (pa_stream *s : {playback_, capture_})
            while (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && pa_stream_get_state(s) != PA_STREAM_READY)
                pa_threaded_mainloop_wait(mainloop_);
        if (pa_stream_get_state(playback_) != PA_STREAM_READY ||
            pa_stream_get_state(capture_) != PA_STREAM_READY)
            return "the floor streams did not start";
        return "";
    }

    static void signal(pa_context *, void *mainloop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(mainloop), 0);
    }
    static void signal_stream(pa_stream *, void *mainloop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(mainloop), 0);
    }

    static void on_underflow(pa_stream *, void *self) { ++static_cast<FloorPath *>(self)->underflows_; }

    static void on_write(pa_stream *stream, size_t bytes, void *self) {
        auto &f = *static_cast<FloorPath *>(self);
        std::vector<int16_t> &out = f.out_;
        out.assign(bytes / sizeof(int16_t), 0);
        std::lock_guard<std::mutex> lock(f.mutex_);
        if (f.burst_ && !f.placed_ && Clock::now() >= f.due_) {
            f.burst_at_ = f.written_;
            f.placed_ = true;
        }
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t index = f.written_ + i;
            if (f.burst_ && f.placed_ && index >= f.burst_at_ && index < f.burst_at_ + f.burst_->size())
                out[i] = (*f.burst_)[index - f.burst_at_];
        }
        pa_stream_write(stream, out.data(), out.size() * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
        f.written_ += out.size();
    }

    static void on_read(pa_stream *stream, size_t, void *self) {
        auto &f = *static_cast<FloorPath *>(self);
        const void *data = nullptr;
        size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(f.mutex_);
            if (data) {
                f.captured_.append(static_cast<const int16_t *>(data), bytes / sizeof(int16_t), now);
            } else {
                const std::vector<int16_t> hole(bytes / sizeof(int16_t), 0);
                f.captured_.append(hole.data(), hole.size(), now);
            }
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop *mainloop_ = nullptr;
    pa_context *playContext_ = nullptr;
    pa_context *recordContext_ = nullptr;
    pa_stream *playback_ = nullptr;
    pa_stream *capture_ = nullptr;
    std::vector<int16_t> out_;  // main loop thread
    std::atomic<uint64_t> underflows_{0};
    std::mutex mutex_;  // what follows, between the main loop and the benchmark
    Captured captured_;
    size_t written_ = 0;
    const std::vector<int16_t> *burst_ = nullptr;
    Clock::time_point due_{};
    bool placed_ = false;  // the burst went out, from sample burst_at_ on
    size_t burst_at_ = 0;
};

// The server of the benchmarks that run now; replaced when the kind changes.
struct ServerSlot {
    std::unique_ptr<SoundServer> server;
    std::string why_not;  // "" while it runs
};

ServerSlot &server_for(ServerKind kind) {
    static ServerSlot slot;
    if (slot.server && slot.server->kind() == kind) return slot;
    slot.server.reset();
    slot.server = std::make_unique<SoundServer>(kind);
    slot.why_not = slot.server->start();
    if (slot.why_not.empty() && (slot.server->loadNullSink(kSink, "Bench_null") < 0 ||
                                 !slot.server->pactl(std::string("set-default-sink ") + kSink) ||
                                 !slot.server->pactl(std::string("set-default-source ") + kMonitor)))
        slot.why_not = "the server refused a null sink";
    return slot;
}

enum class Route { Floor, Provider, Alsa };

const char *route_name(Route route) {
    switch (route) {
        case Route::Floor: return "floor (plain libpulse client)";
        case Route::Provider: return "PulseAudio provider";
        case Route::Alsa: return "ALSA provider via pulse plug-in";
    }
    return "";
}

std::unique_ptr<Path> make_path(Route route) {
    switch (route) {
        case Route::Floor: return std::make_unique<FloorPath>();
        case Route::Provider: return std::make_unique<LibraryPath>("pulse", kMonitor, kSink);
        case Route::Alsa: return std::make_unique<LibraryPath>("alsa", "pulse", "pulse");
    }
    return nullptr;
}

// Every latency measured, by server and route, for the closing table.
std::map<std::pair<ServerKind, Route>, std::vector<double>> &results() {
    static std::map<std::pair<ServerKind, Route>, std::vector<double>> table;
    return table;
}

// The time each burst waited in the playback FIFO, by server and route.
std::map<std::pair<ServerKind, Route>, std::vector<double>> &fifo_waits() {
    static std::map<std::pair<ServerKind, Route>, std::vector<double>> table;
    return table;
}

// Playback underflows while the bursts were measured, by server and route.
std::map<std::pair<ServerKind, Route>, uint64_t> &underflow_counts() {
    static std::map<std::pair<ServerKind, Route>, uint64_t> table;
    return table;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_RoundTrip(benchmark::State &state, ServerKind kind, Route route) {
    ServerSlot &slot = server_for(kind);
    if (!slot.why_not.empty()) {
        state.SkipWithError(
            (std::string(sound_test::server_name(kind)) + " cannot run here: " + slot.why_not).c_str());
        return;
    }
    std::unique_ptr<Path> path = make_path(route);
    if (const std::string why = path->start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::mt19937 rng(11);
    // The streams settle first: PipeWire's server drops and repeats audio for
    // the first seconds of a new pair of streams (seen with the plain client
    // too), so every path gets kSettleSeconds of bursts before it is measured.
    const auto settled = Clock::now() + std::chrono::seconds(kSettleSeconds);
    while (Clock::now() < settled) path->round_trip(noise_burst(rng));
    std::vector<double> &latencies = results()[{kind, route}];
    const uint64_t underflows_before = path->underflows();
    int missed = 0;
    for (auto _ : state) {
        const double ms = path->round_trip(noise_burst(rng));
        if (ms < 0) {
            ++missed;
            state.SetIterationTime(0);
            continue;
        }
        latencies.push_back(ms);
        fifo_waits()[{kind, route}].push_back(path->fifo_ms());
        state.SetIterationTime(ms / 1000.0);
    }
    const uint64_t underflows = path->underflows() - underflows_before;
    underflow_counts()[{kind, route}] = underflows;
    state.counters["underflows"] = static_cast<double>(underflows);
    if (latencies.empty()) {
        state.SkipWithError("no burst came back");
        return;
    }
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["min_ms"] = percentile(latencies, 0.0);
    state.counters["p90_ms"] = percentile(latencies, 0.9);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.counters["missed"] = missed;
}

void print_summary() {
    const double period_ms = 1000.0 * kPeriod / kRate;
    printf(
        "\nRound trip through a null sink and its monitor, %u-frame periods at %d Hz (one period = %.1f "
        "ms)\n",
        kPeriod, kRate, period_ms);
    for (ServerKind kind : {ServerKind::PulseAudio, ServerKind::PipeWire}) {
        const auto floor = results().find({kind, Route::Floor});
        if (floor == results().end() || floor->second.empty()) {
            printf("\n%s: not measured\n", sound_test::server_name(kind));
            continue;
        }
        const double floor_median = percentile(floor->second, 0.5);
        printf("\n%s\n  %-32s %7s %7s %7s %7s %5s %10s %8s  %s\n", sound_test::server_name(kind), "path",
               "min", "median", "p90", "max", "n", "underflows", "in FIFO", "median / floor");
        for (Route route : {Route::Floor, Route::Provider, Route::Alsa}) {
            const auto found = results().find({kind, route});
            if (found == results().end() || found->second.empty()) continue;
            const std::vector<double> &v = found->second;
            printf("  %-32s %7.1f %7.1f %7.1f %7.1f %5zu %10llu %8.1f  %.2f\n", route_name(route),
                   percentile(v, 0), percentile(v, 0.5), percentile(v, 0.9), percentile(v, 1), v.size(),
                   static_cast<unsigned long long>(underflow_counts()[{kind, route}]),
                   percentile(fifo_waits()[{kind, route}], 0.5), percentile(v, 0.5) / floor_median);
        }
        const auto provider = results().find({kind, Route::Provider});
        if (provider != results().end() && !provider->second.empty()) {
            const double median = percentile(provider->second, 0.5);
            printf("  provider goal: median %.1f ms <= floor + one period = %.1f ms: %s\n", median,
                   floor_median + period_ms, median <= floor_median + period_ms ? "met" : "NOT met");
        }
    }
}

void register_all() {
    for (ServerKind kind : {ServerKind::PulseAudio, ServerKind::PipeWire})
        for (Route route : {Route::Floor, Route::Provider, Route::Alsa})
            benchmark::RegisterBenchmark(
                (std::string("RoundTrip/") + sound_test::server_name(kind) + "/" + route_name(route)).c_str(),
                BM_RoundTrip, kind, route)
                ->Iterations(kIterations)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
