// Mixing queue and sample FIFO, each beside memcpy of the bytes it moves.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "dravikclient/audioqueue.h"
#include "dravikmacaudio/sample_queue.h"
#include "memcpy_baseline.h"

namespace {

constexpr int32_t kMixCount = 960;

// Bytes read by a 960-sample dequeue from 1, 2, 8 and 32 speakers; 2 x 1024 bytes for the FIFO.
BENCHMARK(BM_memcpy)->Arg(1920)->Arg(3840)->Arg(15360)->Arg(61440)->Arg(2048);

void BM_audioqueue_dequeue(benchmark::State &state) {
    // Rings hold kBatch frames; they are refilled outside the timed region
    // once per batch so that the pause costs little per dequeue.
    constexpr int kBatch = 64;
    const int speakers = static_cast<int>(state.range(0));
    int64_t queue = audioqueue_create(kBatch * kMixCount);
    std::vector<int64_t> users;
    std::vector<int16_t> frames(static_cast<size_t>(kBatch * kMixCount)), out(kMixCount);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int16_t>(i * 37);
    for (int s = 0; s < speakers; ++s) users.push_back(audioqueue_userAdd(queue, s));
    while (state.KeepRunningBatch(kBatch)) {
        state.PauseTiming();
        for (int64_t u : users) audioqueue_enqueue(queue, u, frames.data(), kBatch * kMixCount);
        state.ResumeTiming();
        for (int k = 0; k < kBatch; ++k) {
            audioqueue_dequeue(queue, out.data(), kMixCount);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * speakers * kMixCount * 2);
    for (int64_t u : users) audioqueue_userRemove(queue, u);
    audioqueue_delete(queue);
}
BENCHMARK(BM_audioqueue_dequeue)->Arg(1)->Arg(2)->Arg(8)->Arg(32);

// Enqueue and dequeue timed together, as in one callback round trip; the ring
// positions move each time, so both wrapping and plain runs are measured.
void BM_audioqueue_enqueue_dequeue(benchmark::State &state) {
    const int speakers = static_cast<int>(state.range(0));
    int64_t queue = audioqueue_create(4 * kMixCount + 7);
    std::vector<int64_t> users;
    std::vector<int16_t> frame(kMixCount, 3), out(kMixCount);
    for (int s = 0; s < speakers; ++s) users.push_back(audioqueue_userAdd(queue, s));
    for (auto _ : state) {
        for (int64_t u : users) audioqueue_enqueue(queue, u, frame.data(), kMixCount);
        audioqueue_dequeue(queue, out.data(), kMixCount);
        benchmark::DoNotOptimize(out.data());
    }
    for (int64_t u : users) audioqueue_userRemove(queue, u);
    audioqueue_delete(queue);
}
BENCHMARK(BM_audioqueue_enqueue_dequeue)->Arg(1)->Arg(8);

void BM_queue_enqueue_dequeue(benchmark::State &state) {
    constexpr int32_t kCount = 512;
    SampleQueue *fifo = queue_create(100000);
    std::vector<int16_t> in(kCount, 5), out(kCount);
    for (auto _ : state) {
        queue_enqueue(fifo, in.data(), kCount);
        queue_dequeue(fifo, out.data(), kCount);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kCount * 2);
    queue_delete(fifo);
}
BENCHMARK(BM_queue_enqueue_dequeue);

}  // namespace

BENCHMARK_MAIN();
