// Sample utilities on 960-sample buffers, each beside memcpy of the bytes it
// touches (1920 bytes of PCM16, 3840 of float); and the echo canceller and
// noise suppressor per 20 ms frame at 8 kHz and 48 kHz.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "dravikclient/dsp.h"
#include "memcpy_baseline.h"

namespace {

constexpr int kCount = 960;

std::vector<int16_t> test_pcm(size_t count) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(12000.0 * sin(static_cast<double>(i) * 0.07) +
                                      static_cast<double>((i * 7919) % 2001) - 1000.0);
    return out;
}

BENCHMARK(BM_memcpy)->Arg(kCount * 2)->Arg(kCount * 4);

void BM_mix(benchmark::State &state) {
    std::vector<int16_t> dest = test_pcm(kCount), src = test_pcm(kCount);
    for (auto _ : state) {
        mix(dest.data(), src.data(), kCount);
        benchmark::DoNotOptimize(dest.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_mix);

// The samples are restored every 64 calls so that repeated gains do not drive
// the buffer into permanent saturation or silence.
template <class Adjust>
void run_volume(benchmark::State &state, Adjust adjust) {
    const std::vector<int16_t> original = test_pcm(kCount);
    std::vector<int16_t> samples = original;
    int calls = 0;
    for (auto _ : state) {
        adjust(samples.data());
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
        if (++calls == 64) {
            calls = 0;
            memcpy(samples.data(), original.data(), sizeof(int16_t) * kCount);
        }
    }
}

void BM_adjust_volume(benchmark::State &state) {
    run_volume(state, [](int16_t *s) { adjust_volume(s, 1.01f, kCount); });
}
BENCHMARK(BM_adjust_volume);

void BM_adjust_volume_db(benchmark::State &state) {
    run_volume(state, [](int16_t *s) { adjust_volume_db(s, 1, kCount); });
}
BENCHMARK(BM_adjust_volume_db);

// The arithmetic of scaling 960 samples with nothing else: the widest
// kernel's steps (widening to float, product, truncation, signed pack) on
// vectors held in registers, no loads or stores, ten independent vectors so
// that the steps' throughput, not their latency, bounds the loop. Each step's
// samples are the previous step's result.
#if defined(__x86_64__)
#define DRAVIK_FLOOR_AVX2 __attribute__((target("avx2")))
#define DRAVIK_FLOOR_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))
constexpr int kFloorVectors = 10;

DRAVIK_FLOOR_AVX512 inline __m512i scale_step_avx512(__m512i samples, __m512 factor) {
    const __m512i flipped = _mm512_xor_si512(samples, _mm512_set1_epi16(static_cast<int16_t>(0x8000)));
    const __m512i exponent = _mm512_set1_epi16(0x4B00);
    const __m512 offset = _mm512_set1_ps(8421376.0f);
    const __m512 low = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_unpacklo_epi16(flipped, exponent)), offset);
    const __m512 high = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_unpackhi_epi16(flipped, exponent)), offset);
    return _mm512_packs_epi32(_mm512_maskz_cvttps_epi32(0xFFFF, _mm512_mul_ps(low, factor)),
                              _mm512_maskz_cvttps_epi32(0xFFFF, _mm512_mul_ps(high, factor)));
}

DRAVIK_FLOOR_AVX512 void scale_floor_avx512(benchmark::State &state) {
    const __m512 factor = _mm512_set1_ps(1.01f);
    __m512i v[kFloorVectors];
    for (int k = 0; k < kFloorVectors; ++k) v[k] = _mm512_set1_epi16(static_cast<int16_t>(1000 + k));
    for (auto _ : state) {
        for (int round = 0; round < kCount / 32 / kFloorVectors; ++round)
            for (int k = 0; k < kFloorVectors; ++k) v[k] = scale_step_avx512(v[k], factor);
    }
    for (int k = 0; k < kFloorVectors; ++k) benchmark::DoNotOptimize(v[k]);
}

DRAVIK_FLOOR_AVX2 inline __m256i scale_step_avx2(__m256i samples, __m256 factor) {
    const __m256i flipped = _mm256_xor_si256(samples, _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
    const __m256i exponent = _mm256_set1_epi16(0x4B00);
    const __m256 offset = _mm256_set1_ps(8421376.0f);
    const __m256 low = _mm256_sub_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(flipped, exponent)), offset);
    const __m256 high = _mm256_sub_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(flipped, exponent)), offset);
    return _mm256_packs_epi32(_mm256_cvttps_epi32(_mm256_mul_ps(low, factor)),
                              _mm256_cvttps_epi32(_mm256_mul_ps(high, factor)));
}

DRAVIK_FLOOR_AVX2 void scale_floor_avx2(benchmark::State &state) {
    const __m256 factor = _mm256_set1_ps(1.01f);
    __m256i v[kFloorVectors];
    for (int k = 0; k < kFloorVectors; ++k) v[k] = _mm256_set1_epi16(static_cast<int16_t>(1000 + k));
    for (auto _ : state) {
        for (int round = 0; round < kCount / 16 / kFloorVectors; ++round)
            for (int k = 0; k < kFloorVectors; ++k) v[k] = scale_step_avx2(v[k], factor);
    }
    for (int k = 0; k < kFloorVectors; ++k) benchmark::DoNotOptimize(v[k]);
}

// The floor at the width adjust_volume runs at on this processor.
void BM_scale_arithmetic_floor(benchmark::State &state) {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        return scale_floor_avx512(state);
    if (__builtin_cpu_supports("avx2")) return scale_floor_avx2(state);
    state.SkipWithError("no AVX2: no floor for the SSE2 kernel");
}
BENCHMARK(BM_scale_arithmetic_floor);
#endif

void BM_get_maximum_amp(benchmark::State &state) {
    const std::vector<int16_t> samples = test_pcm(kCount);
    for (auto _ : state) benchmark::DoNotOptimize(get_maximum_amp(samples.data(), kCount));
}
BENCHMARK(BM_get_maximum_amp);

void BM_zero_signal(benchmark::State &state) {
    std::vector<int16_t> samples(kCount);
    for (auto _ : state) {
        zero_signal(samples.data(), kCount);
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_zero_signal);

void BM_normalize(benchmark::State &state) {
    const std::vector<int16_t> pcm = test_pcm(kCount);
    std::vector<float> samples(pcm.begin(), pcm.end());
    for (auto _ : state) {
        normalize(kCount, samples.data());  // after the first call the scale stays near 1
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_normalize);

// Sequential sums, left scalar by definition; shown for completeness.
void BM_get_average_amp(benchmark::State &state) {
    const std::vector<int16_t> samples = test_pcm(kCount);
    for (auto _ : state) benchmark::DoNotOptimize(get_average_amp(samples.data(), kCount));
}
BENCHMARK(BM_get_average_amp);

void BM_signal_get_energy(benchmark::State &state) {
    const std::vector<int16_t> pcm = test_pcm(kCount);
    const std::vector<float> samples(pcm.begin(), pcm.end());
    for (auto _ : state) benchmark::DoNotOptimize(signal_get_energy(samples.data(), kCount));
}
BENCHMARK(BM_signal_get_energy);

// ---- Per 20 ms frame ------------------------------------------------------------------
// Argument: sample rate. The canceller keeps a 200 ms tail.

void BM_echo_cancel(benchmark::State &state) {
    const int rate = static_cast<int>(state.range(0));
    const int frame = rate / 50;
    init_echocancellation(rate / 5, frame);
    const std::vector<int16_t> played = test_pcm(static_cast<size_t>(frame) * 50);
    std::vector<int16_t> captured(played.size()), out(static_cast<size_t>(frame));
    for (size_t i = 0; i < played.size(); ++i)
        captured[i] = static_cast<int16_t>(i >= 80 ? played[i - 80] / 2 : 0);
    size_t at = 0;
    for (auto _ : state) {
        echo_cancel(played.data() + at, captured.data() + at, out.data());
        benchmark::DoNotOptimize(out.data());
        at = (at + static_cast<size_t>(frame)) % played.size();
    }
    exit_echocancellation();
}
BENCHMARK(BM_echo_cancel)->Arg(8000)->Arg(48000)->Unit(benchmark::kMicrosecond);

void BM_denoise(benchmark::State &state) {
    const int rate = static_cast<int>(state.range(0));
    const int frame = rate / 50;
    init_denoise(frame, rate);
    const std::vector<int16_t> noise = test_pcm(static_cast<size_t>(frame) * 50);
    std::vector<int16_t> work(static_cast<size_t>(frame));
    size_t at = 0;
    for (auto _ : state) {
        memcpy(work.data(), noise.data() + at, sizeof(int16_t) * static_cast<size_t>(frame));
        benchmark::DoNotOptimize(denoise(work.data()));
        at = (at + static_cast<size_t>(frame)) % noise.size();
    }
    exit_denoise();
}
BENCHMARK(BM_denoise)->Arg(8000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
