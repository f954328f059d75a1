// Moving a call's playout by a few milliseconds: the splices keep what
// comes before and after them and make no step in a steady signal, and the
// trim cuts only what the latest packets did not need, never moves a frame
// that had no period to spare, and adds delay when a packet nearly missed.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "call/playout_trim.h"

namespace {

std::vector<int16_t> ramp(size_t n) {
    std::vector<int16_t> x(n);
    std::iota(x.begin(), x.end(), static_cast<int16_t>(1));
    return x;
}

struct SpliceCase {
    bool out;
    size_t at, count;
};

TEST(Splice, KeepsBothSidesAndMakesNoStepInASteadySignal) {
    const size_t n = 960;
    for (const SpliceCase &c : {SpliceCase{true, 0, 480}, SpliceCase{true, 100, 48},
                                SpliceCase{false, 0, 240}, SpliceCase{false, 300, 330}}) {
        SCOPED_TRACE(std::string(c.out ? "out" : "in") + " at " + std::to_string(c.at) + " count " +
                     std::to_string(c.count));
        std::vector<int16_t> x = ramp(n);
        c.out ? splice_out(&x, c.at, c.count) : splice_in(&x, c.at, c.count);
        ASSERT_EQ(x.size(), c.out ? n - c.count : n + c.count);
        const std::vector<int16_t> original = ramp(n);
        // Before the crossfade: untouched; after it: the original continuation.
        const size_t fade_end = c.out ? c.at + c.count : c.at + 2 * c.count;
        const size_t resumes_at = c.at + 2 * c.count - (c.out ? 0 : c.count);
        EXPECT_TRUE(std::equal(original.begin(),
                               original.begin() + static_cast<long>(c.out ? c.at : c.at + c.count),
                               x.begin()));
        EXPECT_TRUE(std::equal(original.begin() + static_cast<long>(resumes_at), original.end(),
                               x.begin() + static_cast<long>(fade_end)));

        std::vector<int16_t> steady(n, 1000);
        c.out ? splice_out(&steady, c.at, c.count) : splice_in(&steady, c.at, c.count);
        for (int16_t v : steady) ASSERT_EQ(v, 1000);
    }
}

TEST(Splice, TooLongASpliceChangesNothing) {
    std::vector<int16_t> x = ramp(100);
    splice_out(&x, 60, 30);
    splice_in(&x, 0, 51);
    EXPECT_EQ(x, ramp(100));
}

constexpr int64_t kMs = 1'000'000;

struct TrimCase {
    const char *what;
    int64_t wait;      // every frame's wait
    long room;         // every frame's room
    int64_t odd_wait;  // every tenth frame instead (0: the same)
    long odd_room;
    bool late, steady;
    long expected;  // samples at the window's end
};

// At 48 kHz, a 3 ms guard, 10.67 ms periods, 50-frame windows: a cut moves
// a frame a top-up closer when it exceeds the frame's room.
TEST(PlayoutTrim, CutsOnlyWhatNoFrameNeededAndAddsWhenOneNearlyMissed) {
    const TrimCase cases[] = {
        {"every frame had a period to spare: the largest cut", 20 * kMs, 99, 0, 0, false, false, -480},
        {"steady: the frames with a period to spare move, the others do not", 20 * kMs, 99, 5 * kMs, 300,
         false, true, -100},
        {"steady: a tight frame with little room stops the cut short", 20 * kMs, 99, 5 * kMs, 60, false, true,
         -28},
        {"jittery: no frame moves a top-up closer", 20 * kMs, 99, 5 * kMs, 300, false, false, -67},
        {"no frame had a period to spare: none moves", 8 * kMs, 200, 0, 0, false, true, -168},
        {"a late packet stops the cut", 20 * kMs, 99, 0, 0, true, true, 0},
        {"the latest packet nearly missed: add up to the guard", 8 * kMs, 200, kMs / 2, 200, false, true,
         120},
        {"nothing played: no decision", -1, 0, 0, 0, false, true, 0},
    };
    for (const TrimCase &c : cases) {
        SCOPED_TRACE(c.what);
        PlayoutTrim trim;
        long move = 0;
        for (int f = 0; f < 50; ++f) {
            const bool odd = c.odd_wait && f % 10 == 3;
            const long m =
                trim.frame(odd ? c.odd_wait : c.wait, odd ? c.odd_room : c.room, c.late && f == 7, c.steady);
            if (f < 49) {
                EXPECT_EQ(m, 0) << "decided before the window's end";
            }
            move = m;
        }
        EXPECT_EQ(move, c.expected);
    }
}

// One 50-frame window of frames alike (a late packet at its eighth frame
// when `late`); returns the trim's move at its end.
long trim_window(PlayoutTrim *trim, int64_t wait, long room, bool late) {
    long move = 0;
    for (int f = 0; f < 50; ++f) move = trim->frame(wait, room, late && f == 7, true);
    return move;
}

struct Window {
    int64_t wait;
    long room;
    bool late;
    long expected;
};

// A window that went wrong teaches the trim: after a cut by the rooms, a
// late packet or one within the guard means the device does not take
// periods as the rooms assume (a server's bursts), and later cuts leave the
// guard; any other late packet grows the guard.
TEST(PlayoutTrim, LearnsFromACutThatWentTooFar) {
    struct Case {
        const char *what;
        std::vector<Window> windows;
        bool rooms_trusted;
        int64_t guard;
    };
    const Case cases[] = {
        {"a cut by the rooms, then a late packet: cuts leave the guard",
         {{5 * kMs, 300, false, -268}, {5 * kMs, 300, true, 0}, {5 * kMs, 300, false, -96}},
         false,
         3 * kMs},
        {"a cut by the rooms, then a packet within the guard: cuts leave the guard",
         {{5 * kMs, 300, false, -268}, {2 * kMs, 300, false, 0}, {5 * kMs, 300, false, -96}},
         false,
         3 * kMs},
        {"a cut by the rooms, then waits above the guard: the rooms hold",
         {{5 * kMs, 300, false, -268}, {5 * kMs, 300, false, -268}, {5 * kMs, 300, false, -268}},
         true,
         3 * kMs},
        {"a cut that left the guard, then a late packet: the guard grows by 2 ms",
         {{8 * kMs, 200, false, -168}, {8 * kMs, 200, true, 0}, {kMs / 2, 200, false, 216}},
         true,
         5 * kMs},
        {"no cut, then a late packet (the ends' clocks drift apart): the guard grows, and with it the "
         "wait below which delay is added",
         {{kMs / 2, 200, false, 120}, {8 * kMs, 200, true, 0}, {2 * kMs, 200, false, 144}},
         true,
         5 * kMs},
        {"a late packet in a window with too few packets: nothing learned",
         {{-1, 0, true, 0}, {2 * kMs, 200, false, -168}},
         true,
         3 * kMs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PlayoutTrim trim;
        for (size_t w = 0; w < c.windows.size(); ++w) {
            SCOPED_TRACE(w);
            const Window &window = c.windows[w];
            EXPECT_EQ(trim_window(&trim, window.wait, window.room, window.late), window.expected);
        }
        EXPECT_EQ(trim.rooms_trusted(), c.rooms_trusted);
        EXPECT_EQ(trim.guard_ns(), c.guard);
    }
}

// Devices known to pull in bursts: cuts leave the guard from the start,
// and the guard starts a step wider.
TEST(PlayoutTrim, ExpectsBurstyPullsWhenTold) {
    PlayoutTrim trim;
    trim.expect_bursty_pulls();
    EXPECT_FALSE(trim.rooms_trusted());
    EXPECT_EQ(trim.guard_ns(), 5 * kMs);
    EXPECT_EQ(trim_window(&trim, 8 * kMs, 300, false), -144);  // 8 ms less the 5 ms guard
    EXPECT_EQ(trim_window(&trim, 2 * kMs, 300, false), 144);   // up to the guard
}

// The guard grows no further than a period.
TEST(PlayoutTrim, TheGuardGrowsUpToAPeriod) {
    PlayoutTrim trim;
    for (int i = 0; i < 10; ++i) {
        trim_window(&trim, 20 * kMs, 99, false);
        trim_window(&trim, 20 * kMs, 99, true);
    }
    EXPECT_EQ(trim.guard_ns(), PlayoutTrimSettings().period_ns);
}

}  // namespace
