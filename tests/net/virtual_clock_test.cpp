// The virtual clock: tasks in order of due time, the clock reading their
// time, sleeps in pieces equal to one sleep, and simulated devices stepped
// on the platform's manual clock at their rate and drift.
#include "io/virtual_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dravikmacaudio.h"
#include "dravikplatform/simulation.h"

namespace {

constexpr int64_t kMs = 1'000'000;

struct TaskRun {
    std::string task;
    int64_t at_ns;
};

// A task that logs each run and comes back every `every_ns`, `times` times.
VirtualClock::Task logging(std::vector<TaskRun> *log, std::string name, int64_t every_ns, int times) {
    return [=](int64_t now) mutable -> int64_t {
        log->push_back(TaskRun{name, now});
        return --times > 0 ? now + every_ns : VirtualClock::kDone;
    };
}

std::vector<std::pair<std::string, int64_t>> flat(const std::vector<TaskRun> &log) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const TaskRun &r : log) out.emplace_back(r.task, r.at_ns);
    return out;
}

TEST(VirtualClock, RunsTasksInOrderOfDueTimeThenOfScheduling) {
    VirtualClock clock(5 * kMs);
    std::vector<TaskRun> log;
    clock.schedule(10 * kMs, logging(&log, "b", 10 * kMs, 3));
    clock.schedule(10 * kMs, logging(&log, "a", 5 * kMs, 4));
    clock.schedule(0, logging(&log, "past", 0, 1));  // due before the present: runs at once
    clock.sleep_until_ns(30 * kMs);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"past", 5 * kMs}, {"b", 10 * kMs}, {"a", 10 * kMs}, {"a", 15 * kMs},
        {"b", 20 * kMs},   {"a", 20 * kMs}, {"a", 25 * kMs}, {"b", 30 * kMs}};
    EXPECT_EQ(flat(log), expected);
    EXPECT_EQ(clock.now_ns(), 30 * kMs);
    EXPECT_EQ(clock.tasks(), 0u);
    EXPECT_EQ(clock.next_due_ns(), INT64_MAX);
}

TEST(VirtualClock, SleepsInPiecesRunWhatOneSleepRuns) {
    std::vector<TaskRun> whole, pieces;
    VirtualClock one, many;
    for (auto [clock, log] : {std::make_pair(&one, &whole), std::make_pair(&many, &pieces)}) {
        clock->schedule(3, logging(log, "fast", 7'777, 1000));
        clock->schedule(0, logging(log, "slow", 1'000'001, 10));
    }
    one.sleep_until_ns(20 * kMs);
    for (int64_t t = 0; t <= 20 * kMs; t += 333'333) many.sleep_until_ns(t);
    many.sleep_until_ns(20 * kMs);
    EXPECT_EQ(flat(pieces), flat(whole));
    EXPECT_EQ(whole.size(), 1000u + 10u);
}

TEST(VirtualClock, NeverGoesBack) {
    VirtualClock clock;
    clock.sleep_until_ns(50 * kMs);
    clock.sleep_until_ns(10 * kMs);
    EXPECT_EQ(clock.now_ns(), 50 * kMs);
}

// A task may schedule and cancel tasks, itself included; a sleep from a task
// changes nothing.
TEST(VirtualClock, TasksScheduleAndCancelFromWithin) {
    VirtualClock clock;
    std::vector<TaskRun> log;
    int child = 0;
    const int parent = clock.schedule(1 * kMs, [&](int64_t now) -> int64_t {
        log.push_back(TaskRun{"parent", now});
        clock.sleep_until_ns(now + 100 * kMs);
        if (!child) child = clock.schedule(now + 2 * kMs, logging(&log, "child", 2 * kMs, 100));
        return now + 3 * kMs;
    });
    clock.schedule(8 * kMs, [&](int64_t now) -> int64_t {
        log.push_back(TaskRun{"stopper", now});
        clock.cancel(parent);
        clock.cancel(child);
        return VirtualClock::kDone;
    });
    clock.sleep_until_ns(20 * kMs);
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"parent", 1 * kMs}, {"child", 3 * kMs}, {"parent", 4 * kMs}, {"child", 5 * kMs},
        {"parent", 7 * kMs}, {"child", 7 * kMs}, {"stopper", 8 * kMs}};
    EXPECT_EQ(flat(log), expected);
    EXPECT_EQ(clock.tasks(), 0u);
}

// A task that asks for the present again runs a nanosecond later, so a
// sleep always ends.
TEST(VirtualClock, ATaskDueAgainAtOnceMovesOn) {
    VirtualClock clock;
    int runs = 0;
    clock.schedule(0, [&](int64_t now) {
        ++runs;
        return now;
    });
    clock.sleep_until_ns(999);
    EXPECT_EQ(runs, 1000);
}

constexpr PlatDeviceId kMic = 1, kSpeaker = 2;

// Simulated microphone and speaker on the manual clock, started through the
// sound library at 48 kHz (512-frame periods).
class VirtualDevices : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(dravik_sim_reset(), PLAT_OK);
        ASSERT_EQ(dravik_sim_add_device("Mic", "vc-mic", kMic, 1, 0), PLAT_OK);
        ASSERT_EQ(dravik_sim_add_device("Speaker", "vc-speaker", kSpeaker, 0, 1), PLAT_OK);
        dravik_sim_set_clock(DRAVIK_SIM_CLOCK_MANUAL, 1);
        sound_init();
        sound_enumerateDevices();
        ASSERT_EQ(sound_initRecord("vc-mic"), 1);
        ASSERT_EQ(sound_setupRecordDevice(48000, 16, 1), 1);
        ASSERT_EQ(sound_initPlayback("vc-speaker"), 1);
        ASSERT_EQ(sound_setupPlaybackDevice(48000, 16, 1), 1);
        ASSERT_EQ(sound_play(), 1);
        ASSERT_EQ(sound_record(), 1);
    }
    void TearDown() override {
        sound_exitRecord();
        sound_exitPlayback();
        sound_cleanup();
        EXPECT_EQ(dravik_sim_reset(), PLAT_OK);
    }
};

// Period k runs at k * 512 / 48000 s (k * 512 / (48000 * 1.0003) s with the
// crystal 300 ppm fast): 100 s hold periods 0..9375 (the last exactly at
// 100 s), 0..9377 when fast, 0..9372 when 300 ppm slow.
TEST_F(VirtualDevices, StepsEachStreamAtItsRateAndDrift) {
    struct Case {
        double ppm;
        uint64_t periods;
    };
    for (const Case &c : {Case{0.0, 9376}, Case{300.0, 9378}, Case{-300.0, 9373}}) {
        const uint64_t captured = dravik_sim_frames_captured(kMic),
                       played = dravik_sim_frames_played(kSpeaker);
        VirtualClock clock;
        const int mic = schedule_sim_periods(clock, kMic, true, 48000, 512, c.ppm, 0);
        const int speaker = schedule_sim_periods(clock, kSpeaker, false, 48000, 512, c.ppm, 0);
        ASSERT_NE(mic, 0);
        ASSERT_NE(speaker, 0);
        clock.sleep_until_ns(100'000 * kMs);
        EXPECT_EQ(dravik_sim_frames_captured(kMic) - captured, c.periods * 512) << c.ppm;
        EXPECT_EQ(dravik_sim_frames_played(kSpeaker) - played, c.periods * 512) << c.ppm;
        EXPECT_EQ(clock.tasks(), 2u);
    }
}

// The host sees the device's samples appear at the clock's times.
TEST_F(VirtualDevices, CapturedSamplesAppearWhenTheirPeriodIsDue) {
    VirtualClock clock;
    schedule_sim_periods(clock, kMic, true, 48000, 512, 0.0, 0);
    struct Look {
        int64_t at_ns;
        int queued;
    };
    // Periods at 0, 10.67, 21.33 and 32 ms.
    for (const Look &look : {Look{0, 512}, Look{10 * kMs, 512}, Look{10'666'667, 1024}, Look{21 * kMs, 1024},
                             Look{22 * kMs, 1536}, Look{32 * kMs, 2048}}) {
        clock.sleep_until_ns(look.at_ns);
        EXPECT_EQ(sound_getRecordBufferlen(), look.queued) << look.at_ns;
    }
}

// Once the stream is gone, its task leaves the clock.
TEST_F(VirtualDevices, TheTaskEndsWithTheStream) {
    VirtualClock clock;
    schedule_sim_periods(clock, kMic, true, 48000, 512, 0.0, 0);
    clock.sleep_until_ns(50 * kMs);
    EXPECT_EQ(clock.tasks(), 1u);
    sound_exitRecord();
    clock.sleep_until_ns(100 * kMs);
    EXPECT_EQ(clock.tasks(), 0u);
    EXPECT_EQ(schedule_sim_periods(clock, kMic, true, 48000, 0, 0.0, 0), 0);
}

}  // namespace

namespace {

// On the machine's clock, tasks due during a sleep run within it, no
// earlier than due, in order; the sleep lasts until its wake time.
TEST(MonotonicTaskClock, RunsTasksDueDuringASleep) {
    MonotonicTaskClock clock;
    const int64_t start = clock.now_ns();
    std::vector<TaskRun> log;
    clock.schedule(start + 6 * kMs, logging(&log, "b", 1, 1));
    clock.schedule(start + 2 * kMs, logging(&log, "a", 3 * kMs, 2));
    clock.schedule(start + 500 * kMs, logging(&log, "later", 1, 1));
    clock.sleep_until_ns(start + 20 * kMs);
    EXPECT_GE(clock.now_ns(), start + 20 * kMs);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].task, "a");
    EXPECT_GE(log[0].at_ns, start + 2 * kMs);
    EXPECT_GE(log[1].at_ns, log[0].at_ns + 3 * kMs);
    EXPECT_GE(log[2].at_ns, start + 6 * kMs);
    EXPECT_LE(log[2].at_ns, start + 20 * kMs + 500 * kMs);
    EXPECT_EQ(clock.tasks(), 1u);
}

}  // namespace
