// The host's echo canceller on short synthetic scenes (two synthetic talkers,
// a room with a 40 ms bulk delay and an RT60 of 250 ms, pink noise at
// -45 dBFS), at the rates hosts run it at: how much echo it removes, how much
// of the near end it keeps, and how it copes with a new echo path and with a
// delay nobody told it, and with clocks of the loudspeaker and the
// microphone drifting apart.
#include "voice/echo/echo_canceller.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "synth/echo_scene.h"

namespace {

constexpr double kTailSeconds = 0.150;

struct Outcome {
    EchoScene scene;
    std::vector<int16_t> out;
    EchoCanceller::Stats stats;
    EchoCanceller::Stats at_change;  // just before the second room takes over
    int latency = 0;
};

// Runs a fresh canceller over the scene in 20 ms frames; `hint` in seconds.
Outcome run_canceller(EchoScene scene, double hint) {
    const int rate = scene.rate, frame = rate / 50;
    EchoCanceller canceller(rate, frame, static_cast<int>(kTailSeconds * rate),
                            static_cast<int>(hint * rate));
    EXPECT_TRUE(canceller.ok());
    Outcome run;
    run.out.assign(scene.captured.size(), 0);
    for (size_t start = 0; start + static_cast<size_t>(frame) <= scene.captured.size(); start += frame) {
        if (start == scene.path_change) run.at_change = canceller.stats();
        canceller.process(scene.played.data() + start, scene.captured.data() + start, run.out.data() + start);
    }
    run.stats = canceller.stats();
    run.latency = canceller.latency();
    run.scene = std::move(scene);
    return run;
}

EchoScene scene_at(int rate, const std::vector<SceneSegment> &layout, const Room &first, const Room &second,
                   int second_from, const SceneDevices &devices = SceneDevices{}) {
    double seconds = 0;
    for (const SceneSegment &s : layout) seconds += s.seconds;
    return make_echo_scene(rate, synthetic_voice(rate, 0, seconds + 1), synthetic_voice(rate, 1, seconds + 1),
                           layout, first, second, second_from, devices);
}

// Echo reduction of the windows starting in [from, to) seconds.
std::vector<double> erle_between(const Outcome &run, double from, double to) {
    std::vector<double> values;
    for (const ErleWindow &w : erle_windows(run.scene, run.out, run.latency))
        if (w.seconds >= from && w.seconds < to) values.push_back(w.erle_db);
    return values;
}

class EchoPath : public ::testing::TestWithParam<int> {};

// Near end alone (a fresh canceller), far end alone, near end alone again.
TEST_P(EchoPath, RemovesMoreThan30DbAfter3SecondsAndKeepsTheNearEnd) {
    const std::vector<SceneSegment> layout = {
        {Talk::kNearEnd, 2.5}, {Talk::kFarEnd, 5.0}, {Talk::kNearEnd, 2.5}};
    const Outcome run = run_canceller(scene_at(GetParam(), layout, Room{}, Room{}, -1), 0.040);

    const std::vector<double> erle = erle_between(run, 2.5 + 3.0, 2.5 + 5.0);
    ASSERT_GE(erle.size(), 5u);
    EXPECT_GT(median(erle), 30.0);
    const NearEndQuality near = near_end_quality(run.scene, run.out, run.latency, Talk::kNearEnd);
    EXPECT_LT(near.loss_db, 1.0);
    EXPECT_GT(near.coherent_snr_db, 15.0);
}

// The room changes under the far end's voice, its direct path 2.5 ms later.
TEST_P(EchoPath, RecoversWithinHalfASecondOfANewRoom) {
    const std::vector<SceneSegment> layout = {{Talk::kFarEnd, 5.0}, {Talk::kFarEnd, 4.0}};
    Room second;
    second.bulk_delay_seconds = 0.0425;
    second.seed = 2;
    second.gain_db = 2.0;
    const Outcome run = run_canceller(scene_at(GetParam(), layout, Room{}, second, 1), 0.040);

    const std::vector<double> after = erle_between(run, 5.5, 9.0);
    ASSERT_GE(after.size(), 10u);
    EXPECT_GE(*std::min_element(after.begin(), after.end()), 10.0);
    EXPECT_GT(median(erle_between(run, 7.0, 9.0)), 30.0) << run.stats.drift_ppm;
}

// No hint, and a bulk delay beyond the filter's tail: the canceller has to
// measure it.
TEST_P(EchoPath, FindsADelayItWasNotGiven) {
    Room far_away;
    far_away.bulk_delay_seconds = 0.230;
    const Outcome run =
        run_canceller(scene_at(GetParam(), {{Talk::kFarEnd, 8.0}}, far_away, Room{}, -1), 0.0);

    EXPECT_NEAR(static_cast<double>(run.stats.estimated_delay) / GetParam(), 0.230, 0.001);
    EXPECT_GT(median(erle_between(run, 5.0, 8.0)), 30.0);
}

// No hint: the measured bulk delay moves the filter there, whether the
// filter left at 0 would reach the echo in part (45 and 55 ms, within its
// 150 ms) or not at all (150 ms), and the echo goes. Then the room moves: a
// few ms further keeps the filter in place, beyond its slack or ahead of its
// start moves it again.
TEST_P(EchoPath, MovesTheFilterToTheMeasuredDelay) {
    const int rate = GetParam();
    struct Case {
        double bulk, moved_to;  // seconds, of the first and the second room
        bool moves_again;
    };
    const Case cases[] = {{0.055, 0.058, false}, {0.150, 0.190, true}, {0.045, 0.020, true}};
    // The filter starts up to 18 ms before the direct path (its 8 ms margin
    // and 10 ms of slack).
    constexpr double kLeeway = 0.018;
    const std::vector<SceneSegment> layout = {{Talk::kFarEnd, 1.0}, {Talk::kDoubleTalk, 1.0},
                                              {Talk::kFarEnd, 1.5}, {Talk::kDoubleTalk, 1.0},
                                              {Talk::kFarEnd, 3.5}, {Talk::kFarEnd, 8.0}};
    for (const Case &c : cases) {
        Room first, second;
        first.bulk_delay_seconds = c.bulk;
        second.bulk_delay_seconds = c.moved_to;
        second.seed = 2;
        const Outcome run = run_canceller(scene_at(rate, layout, first, second, 5), 0.0);
        const double before = static_cast<double>(run.at_change.delay) / rate;
        const double after = static_cast<double>(run.stats.delay) / rate;
        const std::string what = std::to_string(c.bulk) + " s, then " + std::to_string(c.moved_to) + " s";

        EXPECT_GE(before, c.bulk - kLeeway) << what;
        EXPECT_LE(before, c.bulk) << what;
        EXPECT_GE(after, c.moved_to - kLeeway) << what;
        EXPECT_LE(after, c.moved_to) << what;
        EXPECT_EQ(after != before, c.moves_again) << what;
        EXPECT_NEAR(static_cast<double>(run.stats.estimated_delay) / rate, c.moved_to, 0.001) << what;
        EXPECT_GT(median(erle_between(run, 5.0, 8.0)), 25.0) << what;
        EXPECT_GT(median(erle_between(run, 13.0, 16.0)), 25.0) << what;
    }
}

// The loudspeaker's clock 200 ppm fast or slow against the microphone's (a
// USB headset, a webcam), no delay told: the drift is measured and the
// played signal resampled by it, so the echo stays cancelled as it slides
// by a sample every 5000, and no recovery holds the near end down when both
// talk.
TEST_P(EchoPath, FollowsAClockDrift) {
    const int rate = GetParam();
    const std::vector<SceneSegment> layout = {{Talk::kFarEnd, 6.0},     {Talk::kNearEnd, 2.0},
                                              {Talk::kDoubleTalk, 3.0}, {Talk::kFarEnd, 5.0},
                                              {Talk::kDoubleTalk, 3.0}, {Talk::kFarEnd, 5.0}};
    Room room;
    room.bulk_delay_seconds = 0.055;
    for (double ppm : {200.0, -200.0}) {
        SceneDevices devices;
        devices.drift_ppm = ppm;
        const Outcome run = run_canceller(scene_at(rate, layout, room, Room{}, -1, devices), 0.0);

        EXPECT_NEAR(run.stats.drift_ppm, ppm, 5.0) << ppm;
        const std::vector<double> late = erle_between(run, 3.0, 24.0);
        ASSERT_GE(late.size(), 20u) << ppm;
        EXPECT_GT(median(late), 25.0) << ppm;
        EXPECT_LT(near_end_quality(run.scene, run.out, run.latency, Talk::kDoubleTalk).loss_db, 1.0) << ppm;
    }
}

// Both talk, but the microphone does not hear the loudspeaker (a headset):
// with no echo to find, no second filter starts beside the running one, and
// the near end is never held down, from the first frame on.
TEST_P(EchoPath, StartsNoSecondFilterAndKeepsTheNearEndWithoutAnEcho) {
    Room silent;
    silent.gain_db = -300.0;
    const Outcome run =
        run_canceller(scene_at(GetParam(), {{Talk::kDoubleTalk, 10.0}}, silent, Room{}, -1), 0.040);

    EXPECT_LT(run.stats.estimated_delay, 0);
    EXPECT_EQ(run.stats.shadows_started, 0);
    EXPECT_EQ(run.stats.curve_trials, 0);
    EXPECT_EQ(run.stats.drift_ppm, 0.0);
    EXPECT_LT(near_end_quality(run.scene, run.out, run.latency, Talk::kDoubleTalk).loss_db, 1.0);
}

// A long room and loudspeakers that distort: far end alone, both, far end
// alone again. The echo the linear filter cannot model (a tail beyond its
// reach, a loudspeaker that compresses its peaks) is taken by the residual
// suppression, and the near end talking over it keeps its level.
TEST_P(EchoPath, LongRoomsAndLoudLoudspeakers) {
    struct Case {
        const char *what;
        double rt60;
        SceneDevices devices;
        double least_erle_db;
    };
    SceneDevices soft, hard;
    soft.clip_level = hard.clip_level = 0.7;
    hard.drive_db = 6.0;
    const Case cases[] = {
        {"room of RT60 400 ms", 0.40, SceneDevices{}, 30.0},
        {"loudspeaker clipping softly at 0.7", 0.25, soft, 30.0},
        {"the same driven 6 dB harder", 0.25, hard, 25.0},
    };
    const std::vector<SceneSegment> layout = {
        {Talk::kFarEnd, 6.0}, {Talk::kDoubleTalk, 3.5}, {Talk::kFarEnd, 4.0}};
    for (const Case &c : cases) {
        Room room;
        room.rt60_seconds = c.rt60;
        const Outcome run = run_canceller(scene_at(GetParam(), layout, room, room, -1, c.devices), 0.040);
        const std::vector<double> erle = erle_between(run, 9.5 + 0.5, 13.5);
        ASSERT_GE(erle.size(), 5u) << c.what;
        EXPECT_GT(median(erle), c.least_erle_db) << c.what;
        EXPECT_LT(near_end_quality(run.scene, run.out, run.latency, Talk::kDoubleTalk).loss_db, 1.0)
            << c.what;
    }
}

// A loudspeaker that saturates is met by a filter on the played signal
// through a saturating curve, which takes over; a linear one keeps its
// linear filter. Far end alone for long enough to try the curves, then both.
// (A linear filter leaves about 20 dB of the clipping loudspeaker's echo.)
TEST_P(EchoPath, TakesASaturatingLoudspeakerForOne) {
    struct Case {
        const char *what;
        double drive_db;  // 0: a linear loudspeaker
        double least_saturation, most_saturation, least_erle_db;
    };
    const Case cases[] = {
        {"linear", 0.0, 0.0, 0.0, 30.0},
        {"clipping at 0.7 driven 6 dB hard", 6.0, 0.3, 0.55, 25.0},
    };
    const std::vector<SceneSegment> layout = {{Talk::kFarEnd, 16.0}, {Talk::kDoubleTalk, 3.0}};
    for (const Case &c : cases) {
        SceneDevices devices;
        if (c.drive_db > 0) {
            devices.clip_level = 0.7;
            devices.drive_db = c.drive_db;
        }
        const Outcome run = run_canceller(scene_at(GetParam(), layout, Room{}, Room{}, -1, devices), 0.040);
        EXPECT_GE(run.stats.saturation, c.least_saturation) << c.what;
        EXPECT_LE(run.stats.saturation, c.most_saturation) << c.what;
        EXPECT_GT(median(erle_between(run, 12.0, 16.0)), c.least_erle_db) << c.what;
        EXPECT_LT(near_end_quality(run.scene, run.out, run.latency, Talk::kDoubleTalk).loss_db, 1.0)
            << c.what;
    }
}

// A steady tone at `hz`, or 30 ms tone bursts every half second, at `level`
// of full scale.
std::vector<float> tone(int rate, double hz, double seconds, double level, bool bursts) {
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    const size_t period = static_cast<size_t>(rate / 2), burst = static_cast<size_t>(rate * 3 / 100);
    for (size_t i = 0; i < x.size(); ++i)
        if (!bursts || i % period < burst)
            x[i] = static_cast<float>(level * 32767.0 * sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    return x;
}

// Both talk from the start, the near end louder than its echo of the far
// end: a steady near-end tone (which no filter lets cancel well) or clicks,
// over a far-end tone or voice. Once the filters had time to learn, the near
// end keeps its level.
TEST_P(EchoPath, KeepsANearEndToneOrClicksOverTheFarEnd) {
    struct Case {
        const char *what;
        bool far_voice;  // else a 700 Hz tone
        bool near_bursts;
    };
    const Case cases[] = {
        {"steady near-end tone over a far-end tone", false, false},
        {"steady near-end tone over the far end's voice", true, false},
        {"near-end clicks over a far-end tone", false, true},
    };
    const int rate = GetParam();
    const double seconds = 8.0;
    for (const Case &c : cases) {
        const std::vector<float> far =
            c.far_voice ? synthetic_voice(rate, 0, seconds + 1) : tone(rate, 700.0, seconds + 1, 0.25, false);
        const std::vector<float> near = tone(rate, 440.0, seconds + 1, 0.25, c.near_bursts);
        Room room;
        room.gain_db = -30.0;
        const Outcome run = run_canceller(
            make_echo_scene(rate, far, near, {{Talk::kDoubleTalk, seconds}}, room, room, -1), 0.040);
        EXPECT_LT(near_end_quality(run.scene, run.out, run.latency, Talk::kDoubleTalk, 3.0).loss_db, 1.0)
            << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, EchoPath, ::testing::Values(16000, 48000));

// Sizes the canceller cannot work with leave it a pass-through.
TEST(EchoCanceller, RefusedSizesCopyTheMicrophone) {
    struct Case {
        int rate, frame, tail;
    };
    const Case cases[] = {{0, 320, 2400}, {16000, 0, 2400}, {16000, 320, 0}, {-16000, 320, 2400}};
    for (const Case &c : cases) {
        EchoCanceller canceller(c.rate, c.frame, c.tail);
        EXPECT_FALSE(canceller.ok()) << c.rate << " " << c.frame << " " << c.tail;
        const int n = std::max(1, c.frame);
        std::vector<int16_t> played(static_cast<size_t>(n), 1000), captured(static_cast<size_t>(n)),
            out(captured.size());
        for (int i = 0; i < n; ++i) captured[static_cast<size_t>(i)] = static_cast<int16_t>(i * 7 - 300);
        if (c.frame > 0) {
            canceller.process(played.data(), captured.data(), out.data());
            EXPECT_EQ(out, captured);
        }
    }
}

}  // namespace
