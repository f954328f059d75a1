// memcpy of state.range(0) bytes: the baseline the ring, sample and sound
// benchmarks are reported against. Register it with the byte counts a file
// compares with: BENCHMARK(BM_memcpy)->Arg(...).
#ifndef DRAVIK_BENCH_MEMCPY_BASELINE_H
#define DRAVIK_BENCH_MEMCPY_BASELINE_H

#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

inline void BM_memcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    std::vector<char> src(bytes + 64, 1), dst(bytes + 64);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#endif
