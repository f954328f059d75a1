// Sample FIFO: drops, zero padding, wrap-around, bad input, and a randomized
// comparison with a per-sample model.
#include "dravikmacaudio/sample_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Samples = std::vector<int16_t>;

struct Fifo {
    // Owns the queue it creates and deletes it at the end of the scope; the capacity is in
    // samples.
    explicit Fifo(int32_t capacity) : q(queue_create(capacity)) {}
    ~Fifo() { queue_delete(q); }
    void put(const Samples &s) { queue_enqueue(q, s.data(), static_cast<int32_t>(s.size())); }
    Samples take(int32_t count) {
        // Filled with a pattern instead of zeros, so that a position the queue fails to write is
        // not mistaken for its zero padding.
        Samples out(static_cast<size_t>(count), int16_t{0x5a5a});
        queue_dequeue(q, out.data(), count);
        return out;
    }
    SampleQueue *q;
};

TEST(SampleQueue, Cases) {
    {
        Fifo f(10);
        EXPECT_EQ(queue_getLength(f.q), 0);
        EXPECT_EQ(f.take(8), Samples(8, 0));
        EXPECT_EQ(queue_getLength(f.q), 0);
    }
    {
        Fifo f(3);
        // The fourth sample does not fit into a capacity of 3: the newest is dropped and the ones
        // already queued stay.
        f.put({7, 8, 9, 10});
        EXPECT_EQ(queue_getLength(f.q), 3);
        EXPECT_EQ(f.take(4), (Samples{7, 8, 9, 0}));
    }
    {
        Fifo f(3);
        f.put({1, 2});
        EXPECT_EQ(f.take(1), Samples{1});
        // After one sample was taken, 3 goes to the last position and 4 wraps to index 0. Taking
        // five then gives the three queued samples in order, followed by two zeros.
        f.put({3, 4});
        EXPECT_EQ(f.take(5), (Samples{2, 3, 4, 0, 0}));
    }
    {
        Fifo f(0);
        // A capacity of 0 is a valid queue that drops all input.
        f.put({1, 2});
        EXPECT_EQ(queue_getLength(f.q), 0);
        EXPECT_EQ(f.take(2), Samples(2, 0));
    }
    {
        Fifo f(5);
        const Samples all{1, 2, 3, 4, 5};
        f.put(all);
        EXPECT_EQ(f.take(5), all);
        f.put(all);  // positions met again at index 0
        EXPECT_EQ(f.take(5), all);
    }
}

TEST(SampleQueue, ZeroAndNegativeCountsTouchNothing) {
    Fifo f(4);
    f.put({1});
    Samples out(3, 77);
    queue_dequeue(f.q, out.data(), 0);
    // A count of zero or less must not even write padding, so the 77s stay.
    queue_dequeue(f.q, out.data(), -2);
    EXPECT_EQ(out, Samples(3, 77));
    queue_enqueue(f.q, out.data(), -1);
    EXPECT_EQ(queue_getLength(f.q), 1);
}

TEST(SampleQueue, NullQueueIsHarmless) {
    EXPECT_EQ(queue_create(-5), nullptr);
    Samples out(4, 77);
    queue_dequeue(nullptr, out.data(), 4);
    // Without a queue the output is still cleared, so the caller gets silence instead of its old
    // contents.
    EXPECT_EQ(out, Samples(4, 0));
    queue_enqueue(nullptr, out.data(), 4);
    EXPECT_EQ(queue_getLength(nullptr), 0);
    queue_delete(nullptr);
}

TEST(SampleQueue, MatchesPerSampleModel) {
    // The fixed seed makes a failing round and operation come up again on the next run.
    std::mt19937 rng(99);
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 50; ++round) {
        const int32_t capacity = uniform(0, 500);
        Fifo f(capacity);
        // The model needs at least one element even for capacity 0, where its full check stops
        // every write before the ring is used.
        Samples ring(static_cast<size_t>(std::max(capacity, 1)));
        int32_t readPos = 0, writePos = 0, fill = 0;
        for (int op = 0; op < 300; ++op) {
            if (uniform(0, 1)) {
                // Up to 700 samples against a capacity of at most 500, so that overfilling and
                // running empty both occur.
                Samples in(static_cast<size_t>(uniform(0, 700)));
                for (int16_t &s : in) s = static_cast<int16_t>(uniform(-32768, 32767));
                f.put(in);
                for (int16_t s : in) {
                    // Once full, the rest of the input is dropped, just as the queue has to do it.
                    if (fill == capacity) break;
                    ring[static_cast<size_t>(writePos)] = s;
                    ++fill;
                    if (++writePos == capacity) writePos = 0;
                }
            } else {
                const int32_t count = uniform(0, 700);
                Samples expected(static_cast<size_t>(count), 0);
                // Stops when the model is empty; the positions after that keep the zeros they were
                // made with.
                for (int32_t i = 0; i < count && fill > 0; ++i) {
                    expected[static_cast<size_t>(i)] = ring[static_cast<size_t>(readPos)];
                    --fill;
                    if (++readPos == capacity) readPos = 0;
                }
                ASSERT_EQ(f.take(count), expected) << "round " << round << " op " << op;
            }
            ASSERT_EQ(queue_getLength(f.q), fill);
        }
    }
}

}  // namespace
