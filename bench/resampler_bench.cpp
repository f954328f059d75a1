// resampler_process beside speexdsp's resampler at quality 3, on 20 ms frames
// of the same rate pairs. Each benchmark also reports the SNR of a 1 kHz tone
// through the converter (snr_db), so the quality of each method is on record
// beside its speed. The downsampling pairs run a second input too: clicks
// in digital silence, where the spline solve's lanes disagree and are
// repaired (its slowest input), both converters on the same frames.
#include <benchmark/benchmark.h>
#include <math.h>
#include <speex/speex_resampler.h>

#include <functional>
#include <random>
#include <vector>

#include "dravikclient/resampler.h"
#include "peer_main.h"

namespace {

using Samples = std::vector<int16_t>;
// Converts one input frame into a frame of the requested length.
using Converter = std::function<void(const int16_t *, int32_t, int16_t *, int32_t)>;

constexpr int kFramesPerSecond = 50;
constexpr double kToneHz = 1000.0;

Samples tone(int rate, int count) {
    Samples s(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t)
        s[t] = static_cast<int16_t>(lround(16000.0 * sin(2.0 * M_PI * kToneHz * t / rate)));
    return s;
}

// SNR of one second of tone: the output is fitted by a*sin + b*cos at the tone
// frequency (whatever the delay), and the rest counts as noise. The first
// frames are skipped while a filter's history fills.
double tone_snr_db(const Converter &convert, int inRate, int outRate) {
    const int inFrame = inRate / kFramesPerSecond, outFrame = outRate / kFramesPerSecond;
    const Samples input = tone(inRate, inRate);
    Samples output(static_cast<size_t>(outRate));
    for (int f = 0; f < kFramesPerSecond; ++f) {
        convert(input.data() + f * inFrame, inFrame, output.data() + f * outFrame, outFrame);
    }
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    const int first = 5 * outFrame;
    for (int t = first; t < outRate; ++t) {
        const double s = sin(2.0 * M_PI * kToneHz * t / outRate), c = cos(2.0 * M_PI * kToneHz * t / outRate);
        ss += s * s, sc += s * c, cc += c * c, ys += output[t] * s, yc += output[t] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (int t = first; t < outRate; ++t) {
        const double fit =
            a * sin(2.0 * M_PI * kToneHz * t / outRate) + b * cos(2.0 * M_PI * kToneHz * t / outRate);
        signal += fit * fit;
        noise += (output[t] - fit) * (output[t] - fit);
    }
    return 10.0 * log10(signal / noise);
}

// Full-scale clicks, alternating in sign, every kClickSpacing samples in
// exact silence: each click's decay through the subnormals reaches the next
// lanes of the solve.
constexpr int kClickSpacing = 240;

Samples clicks(int count) {
    Samples s(static_cast<size_t>(count), 0);
    for (int t = kClickSpacing / 2, sign = 1; t < count; t += kClickSpacing, sign = -sign)
        s[t] = static_cast<int16_t>(sign * 30000);
    return s;
}

enum Input { kTone, kClicks };

void run(benchmark::State &state, const Converter &convert, int inRate, int outRate, Input kind = kTone) {
    const int inFrame = inRate / kFramesPerSecond, outFrame = outRate / kFramesPerSecond;
    const Samples input = kind == kTone ? tone(inRate, inFrame) : clicks(inFrame);
    Samples output(static_cast<size_t>(outFrame));
    for (auto _ : state) {
        convert(input.data(), inFrame, output.data(), outFrame);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * inFrame);
    if (kind == kTone) state.counters["snr_db"] = tone_snr_db(convert, inRate, outRate);
}

void dravik_resampler(benchmark::State &state, Input kind) {
    const int inRate = static_cast<int>(state.range(0)), outRate = static_cast<int>(state.range(1));
    int64_t resampler = resampler_create(inRate, 1, outRate, 1);
    run(
        state,
        [resampler](const int16_t *in, int32_t inCount, int16_t *out, int32_t outCount) {
            int32_t count = outCount;
            resampler_process(resampler, in, inCount, out, &count);
        },
        inRate, outRate, kind);
    resampler_delete(resampler);
}

void speex_resampler_q3(benchmark::State &state, Input kind) {
    const int inRate = static_cast<int>(state.range(0)), outRate = static_cast<int>(state.range(1));
    int error = 0;
    SpeexResamplerState *speex = speex_resampler_init(1, inRate, outRate, 3, &error);
    run(
        state,
        [speex](const int16_t *in, int32_t inCount, int16_t *out, int32_t outCount) {
            spx_uint32_t inLength = static_cast<spx_uint32_t>(inCount);
            spx_uint32_t outLength = static_cast<spx_uint32_t>(outCount);
            speex_resampler_process_int(speex, 0, in, &inLength, out, &outLength);
        },
        inRate, outRate, kind);
    speex_resampler_destroy(speex);
}

void BM_dravik_resampler(benchmark::State &state) { dravik_resampler(state, kTone); }
void BM_speex_resampler_q3(benchmark::State &state) { speex_resampler_q3(state, kTone); }
void BM_dravik_resampler_clicks(benchmark::State &state) { dravik_resampler(state, kClicks); }
void BM_speex_resampler_q3_clicks(benchmark::State &state) { speex_resampler_q3(state, kClicks); }

#define DRAVIK_RATE_PAIRS \
    Args({8000, 48000})->Args({48000, 8000})->Args({44100, 48000})->Args({16000, 8000})->Args({48000, 16000})
BENCHMARK(BM_dravik_resampler)->DRAVIK_RATE_PAIRS;
BENCHMARK(BM_speex_resampler_q3)->DRAVIK_RATE_PAIRS;
#define DRAVIK_DOWNSAMPLING_PAIRS Args({48000, 8000})->Args({16000, 8000})->Args({48000, 16000})
BENCHMARK(BM_dravik_resampler_clicks)->DRAVIK_DOWNSAMPLING_PAIRS;
BENCHMARK(BM_speex_resampler_q3_clicks)->DRAVIK_DOWNSAMPLING_PAIRS;

}  // namespace

int main(int argc, char **argv) {
    return run_with_peers(
        argc, argv,
        {{"peer_speexdsp", "speex_resampler_init(1 channel, quality 3), speex_resampler_process_int"}});
}
