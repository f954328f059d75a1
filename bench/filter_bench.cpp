// filter_process in ns per sample, beside the latency floor of its recursion:
// the same feedback chain (one multiply and two subtracts per sample) alone.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "dravikclient/filter.h"

namespace {

std::vector<float> noise(int count) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> v(static_cast<size_t>(count));
    for (float &x : v) x = dist(rng);
    return v;
}

void per_sample(benchmark::State &state, int count) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * count,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_filter_process(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<float> in = noise(count);
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    int64_t filter = filter_create();
    filter_update(filter, 1000.0f, 0.3f, 1, 48000);
    for (auto _ : state) {
        filter_process(filter, in.data(), out.data(), 0.5f, count);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_sample(state, count);
    filter_delete(filter);
}
BENCHMARK(BM_filter_process)->Arg(160)->Arg(960)->Arg(48000);

// y = (x - y1 * a1) - y2 * a2: the part of the filter that each sample must
// wait for.
void BM_recursion_floor(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<float> in = noise(count);
    std::vector<float> out(static_cast<size_t>(count));
    volatile float coefficient1 = -1.9f, coefficient2 = 0.92f;
    const float a1 = coefficient1, a2 = coefficient2;
    float y1 = 0.0f, y2 = 0.0f;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const float y = (in[i] - y1 * a1) - y2 * a2;
            out[i] = y;
            y2 = y1;
            y1 = y;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    per_sample(state, count);
}
BENCHMARK(BM_recursion_floor)->Arg(160)->Arg(960)->Arg(48000);

}  // namespace

BENCHMARK_MAIN();
