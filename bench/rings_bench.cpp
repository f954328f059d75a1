// Mixing queue and sample FIFO, each beside memcpy of the same bytes from and
// to memory at the same cache level:
// - audioqueue_dequeue reads rings refilled kBatch frames at a time outside
//   the timed region (each ring kBatch x 960 samples, 120 KiB: in L2, partly
//   L1, after the refill); its peer copies the same frames out of buffers of
//   the same size refilled the same way. Both write a 960-sample output that
//   stays in L1.
// - queue_enqueue + queue_dequeue move 512 samples into and out of a
//   100000-sample ring (200 KiB, in L2) at positions that advance each time;
//   the peer is two memcpys of 1024 bytes into and out of a 200 KiB buffer at
//   the same positions. The host's own buffers (1 KiB each) stay in L1.
// The plain L1-to-L1 memcpy of the same byte counts is listed as well.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "dravikclient/audioqueue.h"
#include "dravikmacaudio/sample_queue.h"
#include "memcpy_baseline.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kMixCount = 960;
constexpr int kBatch = 64;
constexpr int32_t kFifoCapacity = 100000;
constexpr int32_t kFifoCount = 512;

// Bytes read by a 960-sample dequeue from 1, 2, 8 and 32 speakers; 2 x 1024 bytes for the FIFO.
BENCHMARK(BM_memcpy)->Arg(1920)->Arg(3840)->Arg(15360)->Arg(61440)->Arg(2048);

std::vector<int16_t> batch_of_frames() {
    std::vector<int16_t> frames(static_cast<size_t>(kBatch * kMixCount));
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int16_t>(i * 37);
    return frames;
}

// Runs `refill` untimed and `read_frame(k)` for k = 0 .. kBatch - 1 timed,
// once per batch.
template <class Refill, class Read>
void batched(benchmark::State &state, int speakers, Refill refill, Read read_frame) {
    while (state.KeepRunningBatch(kBatch)) {
        refill();
        const auto start = Clock::now();
        for (int k = 0; k < kBatch; ++k) read_frame(k);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * speakers * kMixCount * 2);
}

void BM_audioqueue_dequeue(benchmark::State &state) {
    const int speakers = static_cast<int>(state.range(0));
    int64_t queue = audioqueue_create(kBatch * kMixCount);
    std::vector<int64_t> users;
    const std::vector<int16_t> frames = batch_of_frames();
    std::vector<int16_t> out(kMixCount);
    for (int s = 0; s < speakers; ++s) users.push_back(audioqueue_userAdd(queue, s));
    batched(
        state, speakers,
        [&] {
            for (int64_t u : users) audioqueue_enqueue(queue, u, frames.data(), kBatch * kMixCount);
        },
        [&](int) {
            audioqueue_dequeue(queue, out.data(), kMixCount);
            benchmark::DoNotOptimize(out.data());
        });
    for (int64_t u : users) audioqueue_userRemove(queue, u);
    audioqueue_delete(queue);
}
BENCHMARK(BM_audioqueue_dequeue)->Arg(1)->Arg(2)->Arg(8)->Arg(32)->UseManualTime();

// The peer: one buffer per speaker, refilled like the rings, each frame
// copied into the output in turn.
void BM_memcpy_from_rings(benchmark::State &state) {
    const int speakers = static_cast<int>(state.range(0));
    const std::vector<int16_t> frames = batch_of_frames();
    std::vector<std::vector<int16_t>> rings(static_cast<size_t>(speakers),
                                            std::vector<int16_t>(frames.size()));
    std::vector<int16_t> out(kMixCount);
    batched(
        state, speakers,
        [&] {
            for (auto &ring : rings) memcpy(ring.data(), frames.data(), sizeof(int16_t) * frames.size());
        },
        [&](int k) {
            for (const auto &ring : rings) {
                memcpy(out.data(), ring.data() + k * kMixCount, sizeof(int16_t) * kMixCount);
                benchmark::DoNotOptimize(out.data());
            }
        });
}
BENCHMARK(BM_memcpy_from_rings)->Arg(1)->Arg(2)->Arg(8)->Arg(32)->UseManualTime();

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
    SampleQueue *fifo = queue_create(kFifoCapacity);
    std::vector<int16_t> in(kFifoCount, 5), out(kFifoCount);
    for (auto _ : state) {
        queue_enqueue(fifo, in.data(), kFifoCount);
        queue_dequeue(fifo, out.data(), kFifoCount);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kFifoCount * 2);
    queue_delete(fifo);
}
BENCHMARK(BM_queue_enqueue_dequeue);

// The peer: the same two copies through a buffer of the ring's size at the
// ring's positions (each split in two where it wraps, like the ring's runs).
void BM_memcpy_through_ring(benchmark::State &state) {
    std::vector<int16_t> ring(kFifoCapacity), in(kFifoCount, 5), out(kFifoCount);
    int32_t position = 0;
    for (auto _ : state) {
        const int32_t first = std::min(kFifoCount, kFifoCapacity - position);
        memcpy(ring.data() + position, in.data(), sizeof(int16_t) * static_cast<size_t>(first));
        if (first < kFifoCount)
            memcpy(ring.data(), in.data() + first, sizeof(int16_t) * static_cast<size_t>(kFifoCount - first));
        memcpy(out.data(), ring.data() + position, sizeof(int16_t) * static_cast<size_t>(first));
        if (first < kFifoCount)
            memcpy(out.data() + first, ring.data(),
                   sizeof(int16_t) * static_cast<size_t>(kFifoCount - first));
        benchmark::DoNotOptimize(out.data());
        position += kFifoCount;
        if (position >= kFifoCapacity) position -= kFifoCapacity;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kFifoCount * 2);
}
BENCHMARK(BM_memcpy_through_ring);

}  // namespace

BENCHMARK_MAIN();
