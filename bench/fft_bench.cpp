// fft beside FFTW (single precision, in place, FFTW_MEASURE), KissFFT and the
// plain transcription of the transform's loops, on the same sizes.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fft.h>

#include <random>
#include <vector>

#include "dravikclient/fft.h"
#include "peer_main.h"
#include "tests/fft_reference.h"

namespace {

// Real and imaginary parts alternate, so there are two floats per point. The generator's seed is
// fixed, which gives every transform the same input for a given size.
std::vector<float> random_input(int points) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(2 * static_cast<size_t>(points));
    for (float &x : v) x = dist(rng);
    return v;
}

// Transforms run repeatedly on their own output; values overflow to infinity
// after a few rounds, which costs nothing extra in SSE/AVX arithmetic.
void BM_dravik_fft(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> data = random_input(n);
    for (auto _ : state) {
        // The sign -1 selects the same direction as FFTW_FORWARD in BM_fftw_fft.
        fft(data.data(), n, -1);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    // Items are complex points, not floats, in all four benchmarks, so their rates compare
    // directly.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_reference_fft(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> data = random_input(n);
    for (auto _ : state) {
        dravik_test::reference_fft(data.data(), n, -1);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_fftw_fft(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    // fftwf_malloc returns memory aligned for FFTW's SIMD code, and it must be released with
    // fftwf_free rather than free.
    auto *data = static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * n));
    // Planning comes before the data is filled in because FFTW_MEASURE runs trial transforms that
    // overwrite the array. Input and output are the same pointer, which makes the plan in place.
    fftwf_plan plan = fftwf_plan_dft_1d(n, data, data, FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<float> input = random_input(n);
    for (int i = 0; i < n; ++i) {
        data[i][0] = input[2 * i];
        data[i][1] = input[2 * i + 1];
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    fftwf_destroy_plan(plan);
    fftwf_free(data);
}

void BM_kissfft_fft(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    // The 0 asks for the forward transform. With null for the memory arguments KissFFT allocates
    // the configuration itself, and kiss_fft_free releases it.
    kiss_fft_cfg cfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    const std::vector<float> input = random_input(n);
    // Separate buffers leave the input unchanged, so here each iteration transforms the same
    // values instead of its own earlier output.
    std::vector<kiss_fft_cpx> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) in[i] = kiss_fft_cpx{input[2 * i], input[2 * i + 1]};
    for (auto _ : state) {
        kiss_fft(cfg, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    kiss_fft_free(cfg);
}

// Doubles from 64 to 4096, which makes seven sizes, all powers of two. Sharing the macro keeps the
// four benchmarks on the same sizes.
#define DRAVIK_FFT_SIZES RangeMultiplier(2)->Range(64, 4096)
BENCHMARK(BM_dravik_fft)->DRAVIK_FFT_SIZES;
BENCHMARK(BM_fftw_fft)->DRAVIK_FFT_SIZES;
BENCHMARK(BM_kissfft_fft)->DRAVIK_FFT_SIZES;
BENCHMARK(BM_reference_fft)->DRAVIK_FFT_SIZES;

}  // namespace

// The descriptions are written by hand, so a change to the planning flags or the buffers above has
// to be repeated here.
int main(int argc, char **argv) {
    return run_with_peers(
        argc, argv,
        {{"peer_fftw", "fftwf_plan_dft_1d, FFTW_FORWARD, FFTW_MEASURE, in place, single precision"},
         {"peer_kissfft", "kiss_fft_alloc(n, 0), out of place, float"}});
}
