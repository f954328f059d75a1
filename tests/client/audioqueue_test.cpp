// Mixing queue: ring behaviour, list order, saturation order, bad input, and a
// randomized comparison with a per-sample model of the queue.
#include "dravikclient/audioqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Samples = std::vector<int16_t>;

Samples dequeue(int64_t queue, int32_t count) {
    // Prefilled with a value that is not silence, so zeros in the result prove that the queue
    // wrote them.
    Samples out(static_cast<size_t>(count), int16_t{0x5a5a});
    audioqueue_dequeue(queue, out.data(), count);
    return out;
}

void enqueue(int64_t queue, int64_t user, const Samples &samples) {
    audioqueue_enqueue(queue, user, samples.data(), static_cast<int32_t>(samples.size()));
}

// Owns a queue handle and the users added through it. The destructor removes the remaining users
// before it deletes the queue, so a test can return early without cleaning up.
struct Queue {
    explicit Queue(int32_t capacity) : handle(audioqueue_create(capacity)) {}
    ~Queue() {
        for (int64_t user : users) audioqueue_userRemove(handle, user);
        audioqueue_delete(handle);
    }
    int64_t add(int32_t id = 0) {
        int64_t user = audioqueue_userAdd(handle, id);
        users.push_back(user);
        return user;
    }
    void remove(int64_t user) {
        audioqueue_userRemove(handle, user);
        // The user must come from add and not have been removed already, since erase needs an
        // iterator to an existing element.
        users.erase(std::find(users.begin(), users.end(), user));
    }
    int64_t handle;
    std::vector<int64_t> users;
};

TEST(AudioQueue, EmptyQueueYieldsZeros) {
    Queue q(100);
    EXPECT_EQ(dequeue(q.handle, 160), Samples(160, 0));
}

TEST(AudioQueue, FullRingDropsTheExcess) {
    Queue q(4);
    int64_t s = q.add();
    // Capacity is 4, so 5 and 6 find no room. The new samples are dropped and the older ones kept.
    enqueue(q.handle, s, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(dequeue(q.handle, 4), (Samples{1, 2, 3, 4}));
    EXPECT_EQ(dequeue(q.handle, 2), (Samples{0, 0}));
}

TEST(AudioQueue, WrapsAround) {
    Queue q(4);
    int64_t s = q.add();
    enqueue(q.handle, s, {1, 2, 3});
    EXPECT_EQ(dequeue(q.handle, 2), (Samples{1, 2}));
    // One sample, 3, is still queued, which leaves room for exactly three more. They run past the
    // end of the ring and continue at its start, and reading must follow the same path.
    enqueue(q.handle, s, {4, 5, 6});
    EXPECT_EQ(dequeue(q.handle, 4), (Samples{3, 4, 5, 6}));
}

TEST(AudioQueue, ShortSpeakerFillsTheFirstPositions) {
    Queue q(16);
    int64_t a = q.add();
    int64_t b = q.add();
    enqueue(q.handle, a, {1, 2, 3});
    enqueue(q.handle, b, {10, 20, 30, 40, 50, 60});
    // The first three positions are sums and the last two come from b alone. A speaker with too
    // few samples does not hold back the others or shift its samples to the end.
    EXPECT_EQ(dequeue(q.handle, 5), (Samples{11, 22, 33, 40, 50}));
    EXPECT_EQ(dequeue(q.handle, 3), (Samples{60, 0, 0}));
}

TEST(AudioQueue, Saturates) {
    struct Case {
        Samples speakers;
        int16_t mix;
    };
    // Order matters because each step clamps. In the third case -30000 + 30000 = 0, then + 30000 =
    // 30000. In the fourth 30000 + 30000 clamps to 32767, and adding -30000 leaves 2767.
    const Case cases[] = {
        {{20000, 20000}, 32767},
        {{-20000, -20000}, -32768},
        // Added S1, S2, S3: the list is S3, S2, S1 and each addition clamps.
        {{30000, 30000, -30000}, 30000},
        {{-30000, 30000, 30000}, 32767 - 30000},
        {{32767, -32768}, -1},
    };
    for (const Case &c : cases) {
        Queue q(4);
        for (int16_t sample : c.speakers) enqueue(q.handle, q.add(), {sample});
        EXPECT_EQ(dequeue(q.handle, 1), Samples{c.mix});
    }
}

TEST(AudioQueue, RemovingAnySpeakerKeepsTheOthersInOrder) {
    // Saturation makes the order visible: -30000 first lets both +30000 in.
    for (int removed = 0; removed < 3; ++removed) {
        Queue q(4);
        int64_t users[4];
        // With user 2 removed the sum is -30000 + 30000 + 30000 = 30000; in the reverse order it
        // would clamp at 32767 and end at 2767. So a list relinked in the wrong order changes the
        // result.
        const int16_t values[4] = {30000, 30000, 5, -30000};
        for (int i = 0; i < 4; ++i) users[i] = q.add(i);
        q.remove(users[removed]);
        for (int i = 0; i < 4; ++i)
            if (i != removed) enqueue(q.handle, users[i], {values[i]});
        int32_t expected = 0;
        // Runs from the last user added to the first, the order in which the queue mixes, and
        // clamps after each addition as the queue does.
        for (int i = 3; i >= 0; --i)
            if (i != removed) expected = std::clamp(expected + values[i], -32768, 32767);
        EXPECT_EQ(dequeue(q.handle, 1), Samples{static_cast<int16_t>(expected)}) << removed;
    }
}

TEST(AudioQueue, ZeroCapacityAndZeroCount) {
    // A capacity of zero is valid: the queue and its users are created normally, and every sample
    // enqueued is dropped.
    Queue q(0);
    int64_t s = q.add();
    EXPECT_NE(s, 0);
    enqueue(q.handle, s, {1, 2, 3});
    EXPECT_EQ(dequeue(q.handle, 3), Samples(3, 0));

    Queue r(8);
    int64_t t = r.add();
    enqueue(r.handle, t, {7});
    // A null buffer is allowed when the count is 0, and the 7 queued before must still be there
    // afterwards.
    audioqueue_enqueue(r.handle, t, nullptr, 0);
    Samples untouched(2, 99);
    audioqueue_dequeue(r.handle, untouched.data(), 0);
    EXPECT_EQ(untouched, Samples(2, 99));
    EXPECT_EQ(dequeue(r.handle, 1), Samples{7});
}

TEST(AudioQueue, BadInputIsHarmless) {
    // Create reports failure as 0, so the other calls have to accept a 0 handle.
    EXPECT_EQ(audioqueue_create(-1), 0);
    EXPECT_EQ(audioqueue_userAdd(0, 1), 0);
    // Even without a queue, dequeue must overwrite the prefilled buffer with zeros, so the caller
    // gets silence and not stale data.
    EXPECT_EQ(dequeue(0, 5), Samples(5, 0));
    const int16_t one = 1;
    audioqueue_enqueue(0, 0, &one, 1);
    audioqueue_userRemove(0, 0);
    audioqueue_delete(0);

    Queue q(8);
    int64_t s = q.add();
    enqueue(q.handle, s, {1, 2});
    // Negative counts do nothing in either direction: the samples 1 and 2 stay queued and the
    // output buffer keeps its 99s.
    audioqueue_enqueue(q.handle, s, &one, -3);
    Samples untouched(2, 99);
    audioqueue_dequeue(q.handle, untouched.data(), -1);
    EXPECT_EQ(untouched, Samples(2, 99));
    EXPECT_EQ(dequeue(q.handle, 3), (Samples{1, 2, 0}));
}

// Per-sample model written straight from the queue's definition.
struct ModelSpeaker {
    // Fill stays between 0 and capacity and counts the unread samples. It tells a full ring from
    // an empty one, since readPos equals writePos in both cases.
    int32_t capacity, readPos = 0, writePos = 0, fill = 0;
    Samples ring;
    // The ring gets at least one element, but with capacity 0 it is never touched: fill equals
    // capacity at once, so enqueue returns before writing.
    explicit ModelSpeaker(int32_t c) : capacity(c), ring(static_cast<size_t>(std::max(c, 1))) {}
    void enqueue(const Samples &in) {
        for (int16_t s : in) {
            if (fill == capacity) return;
            ring[static_cast<size_t>(writePos)] = s;
            ++fill;
            if (++writePos == capacity) writePos = 0;
        }
    }
};

TEST(AudioQueue, MatchesPerSampleModel) {
    // The fixed seed replays the same operations, so the round and op in a failure message lead
    // back to the same state.
    std::mt19937 rng(1234);
    auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 40; ++round) {
        const int32_t capacity = uniform(0, 300);
        Queue q(capacity);
        std::vector<int64_t> handles;     // newest first, like the queue's list
        std::vector<ModelSpeaker> model;  // same order
        for (int op = 0; op < 400; ++op) {
            // 0 adds a speaker, or enqueues once there are 12; 1 removes one; 2 to 5 enqueue; 6 to
            // 9 dequeue. With no speakers, 1 to 5 dequeue as well, which covers the empty queue.
            const int kind = uniform(0, 9);
            if (kind == 0 && handles.size() < 12) {
                // Both vectors grow at the front and lose the same index on removal, so handles[i]
                // and model[i] always describe the same speaker.
                handles.insert(handles.begin(), q.add(op));
                model.insert(model.begin(), ModelSpeaker(capacity));
            } else if (kind == 1 && !handles.empty()) {
                const size_t i = static_cast<size_t>(uniform(0, static_cast<int>(handles.size()) - 1));
                q.remove(handles[i]);
                handles.erase(handles.begin() + static_cast<long>(i));
                model.erase(model.begin() + static_cast<long>(i));
            } else if (kind <= 5 && !handles.empty()) {
                const size_t i = static_cast<size_t>(uniform(0, static_cast<int>(handles.size()) - 1));
                // Up to 200 samples against a capacity of 0 to 300, so some runs overflow the ring
                // and others wrap around it.
                Samples in(static_cast<size_t>(uniform(0, 200)));
                for (int16_t &s : in) s = static_cast<int16_t>(uniform(-32768, 32767));
                enqueue(q.handle, handles[i], in);
                model[i].enqueue(in);
            } else {
                const int32_t count = uniform(0, 250);
                Samples expected(static_cast<size_t>(count), 0);
                // Speakers are mixed newest first because clamping makes the sum depend on order.
                // Each one starts at output position 0 and stops when it runs dry.
                for (ModelSpeaker &m : model) {
                    for (int32_t i = 0; i < count && m.fill > 0; ++i) {
                        int32_t sum =
                            expected[static_cast<size_t>(i)] + m.ring[static_cast<size_t>(m.readPos)];
                        expected[static_cast<size_t>(i)] =
                            static_cast<int16_t>(std::clamp(sum, -32768, 32767));
                        --m.fill;
                        if (++m.readPos == m.capacity) m.readPos = 0;
                    }
                }
                // An assertion and not an expectation: after one mismatch the queue and the model
                // may be out of step, and later comparisons would mean nothing.
                ASSERT_EQ(dequeue(q.handle, count), expected) << "round " << round << " op " << op;
            }
        }
    }
}

}  // namespace
