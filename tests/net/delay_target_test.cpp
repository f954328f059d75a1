// The delay target of a jitter buffer: it follows the arrivals' relative
// delay (not the path's own), holds a frame for FEC while losses are seen
// and for no longer, ignores what piled up while the playout stalled, and
// tells the backlog above it in whole frames.
#include "net/delay_target.h"

#include <gtest/gtest.h>

namespace {

constexpr int kClock = 16000;
constexpr uint32_t kStep = 320;  // 20 ms
constexpr int64_t kFrameNs = 20'000'000;
constexpr int64_t kMs = 1'000'000;

// Frame n sent at n * 20 ms, arriving `path_ns` + its jitter later, pulled
// every 20 ms `lead_ns` after the least-transit arrival of the frame played.
struct Stream {
    DelayTarget target{kClock, kStep};
    int64_t path_ns = 30 * kMs;

    void run(int from, int to, int64_t lead_ns, int64_t (*jitter)(int)) {
        for (int n = from; n < to; ++n) {
            target.arrived(static_cast<uint32_t>(n) * kStep, n * kFrameNs + path_ns + jitter(n));
            const int64_t now = n * kFrameNs + path_ns + lead_ns;
            target.measure(now, static_cast<uint32_t>(n) * kStep);
            target.pulled(now);
        }
    }
};

int64_t none(int) { return 0; }
int64_t up_to_40_ms(int n) { return (n * 7919 % 41) * kMs; }

TEST(DelayTarget, FollowsTheRelativeDelayNotThePath) {
    struct Case {
        const char *what;
        int64_t path_ns;
        int64_t (*jitter)(int);
        double target_ms;
    };
    for (const Case &c :
         {Case{"steady, short path", 5 * kMs, none, 10.0}, Case{"steady, long path", 300 * kMs, none, 10.0},
          Case{"40 ms of jitter", 30 * kMs, up_to_40_ms, 50.0}}) {
        SCOPED_TRACE(c.what);
        Stream s;
        s.path_ns = c.path_ns;
        s.target.pulled(0);
        s.run(0, 500, 60 * kMs, c.jitter);
        EXPECT_NEAR(s.target.target_ms(), c.target_ms, 1.0);
    }
}

TEST(DelayTarget, TellsTheBacklogInWholeFrames) {
    struct Case {
        int64_t lead_ns;
        int frames;
    };
    // Above the 10 ms target: up to a frame and 5 ms is kept.
    for (const Case &c :
         {Case{10 * kMs, 0}, Case{35 * kMs, 0}, Case{36 * kMs, 1}, Case{60 * kMs, 2}, Case{1515 * kMs, 75}}) {
        SCOPED_TRACE(c.lead_ns);
        Stream s;
        s.target.pulled(0);
        s.run(0, 100, 10 * kMs, none);
        EXPECT_EQ(s.target.frames_over(), 0);
        s.run(100, 103, c.lead_ns, none);
        EXPECT_EQ(s.target.frames_over(), c.frames);
        s.target.shed(c.frames);
        EXPECT_EQ(s.target.frames_over(), 0) << "a shed is not shed again";
    }
}

TEST(DelayTarget, HoldsAFrameForFecWhileLossesAreSeen) {
    Stream s;
    s.target.pulled(0);
    s.run(0, 100, 10 * kMs, none);
    EXPECT_FALSE(s.target.wants_fec_frame(2000 * kMs));
    s.target.lost(2000 * kMs);
    EXPECT_TRUE(s.target.wants_fec_frame(2000 * kMs));
    s.target.set_fec_frame(true);
    EXPECT_NEAR(s.target.target_ms(), 30.0, 0.1);
    EXPECT_TRUE(s.target.wants_fec_frame(2000 * kMs + DelayTarget::kLossHoldNs - 1));
    EXPECT_FALSE(s.target.wants_fec_frame(2000 * kMs + DelayTarget::kLossHoldNs));
}

TEST(DelayTarget, WhatPiledUpInAStallSaysNothingOfThePath) {
    Stream s;
    s.target.pulled(0);
    s.run(0, 200, 10 * kMs, none);
    // No pull for 1.5 s; then the 75 frames sent meanwhile, all at once.
    const int64_t resumed = 200 * kFrameNs + s.path_ns + 1500 * kMs;
    for (int n = 200; n < 275; ++n) s.target.arrived(static_cast<uint32_t>(n) * kStep, resumed);
    s.target.pulled(resumed);
    for (int n = 275; n < 280; ++n) s.target.arrived(static_cast<uint32_t>(n) * kStep, resumed + kMs);
    EXPECT_NEAR(s.target.target_ms(), 10.0, 0.1);
    for (int k = 0; k < 3; ++k) s.target.measure(resumed + k * kMs, 200 * kStep);
    EXPECT_EQ(s.target.frames_over(), 74);
    EXPECT_GE(s.target.longest_off_target_ms(), 2.0);
}

// A sender that stalled sends what it captured meanwhile at once: those
// frames arrive late by the stall, not by the path. Counting resumes with
// the first frame on time, and at the latest after as many frames as the
// gap holds, so jitter that starts after a gap is still followed.
TEST(DelayTarget, ASendersBacklogAfterItStalledSaysNothingOfThePath) {
    struct Case {
        const char *what;
        int64_t (*jitter_after)(int);
        double target_ms;
    };
    for (const Case &c : {Case{"steady after the backlog", none, 10.0},
                          Case{"40 ms of jitter after the backlog", up_to_40_ms, 50.0}}) {
        SCOPED_TRACE(c.what);
        Stream s;
        s.target.pulled(0);
        s.run(0, 200, 10 * kMs, none);
        // The sender stalls 1.5 s while the playout goes on; then the 75
        // frames it captured meanwhile come at once, and then frames on time.
        const int64_t resumed = 275 * kFrameNs + s.path_ns;
        for (int64_t t = 200 * kFrameNs; t < resumed; t += kFrameNs) s.target.pulled(t + s.path_ns);
        for (int n = 200; n < 275; ++n) s.target.arrived(static_cast<uint32_t>(n) * kStep, resumed);
        EXPECT_NEAR(s.target.target_ms(), 10.0, 0.1);
        s.run(275, 800, 10 * kMs, c.jitter_after);
        EXPECT_NEAR(s.target.target_ms(), c.target_ms, 1.0);
    }
}

TEST(DelayTarget, KnowsNothingBeforeThePlayoutRuns) {
    DelayTarget target(kClock, kStep);
    for (int n = 0; n < 50; ++n) target.arrived(static_cast<uint32_t>(n) * kStep, n * kFrameNs);
    EXPECT_FALSE(target.ready());
    EXPECT_EQ(target.frames_over(), 0);
    EXPECT_EQ(target.target_ms(), 0.0);
}

}  // namespace
