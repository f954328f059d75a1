// `dravik process --echo-reference`: the host's canceller over a recording
// and what its loudspeaker played, end to end through the real binary.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/dravik_run.h"
#include "support/sound_samples.h"
#include "support/temp_dir.h"
#include "synth/echo_scene.h"

namespace {

using test_support::read_samples;
using test_support::TempDir;
using test_support::write_wav;

// Runs dravik to its end: its exit status, and its output in `output`.
int dravik(const std::string &arguments, std::string *output) {
    const test_support::Outcome run = test_support::dravik(arguments);
    *output += run.output;
    return run.status;
}

// Far end alone, then near end alone: OUT lines up with IN (the near end
// comes through in place) and has the echo removed, or not, as asked.
TEST(ProcessEchoReference, RemovesTheEchoAndKeepsTheRecordingInPlace) {
    const int rate = 48000;
    const std::vector<SceneSegment> layout = {{Talk::kFarEnd, 4.0}, {Talk::kNearEnd, 2.0}};
    const EchoScene scene = make_echo_scene(rate, synthetic_voice(rate, 0, 7.0),
                                            synthetic_voice(rate, 1, 7.0), layout, Room{}, Room{}, -1);
    TempDir dir;
    ASSERT_TRUE(write_wav(dir.file("far.wav"), rate, scene.played));
    ASSERT_TRUE(write_wav(dir.file("mic.wav"), rate, scene.captured));
    // The reference at another rate is converted to IN's.
    std::string output;
    ASSERT_EQ(
        dravik("process --quiet --rate 16000 " + dir.file("far.wav") + " " + dir.file("far16.wav"), &output),
        0)
        << output;
    struct Case {
        const char *options, *reference;
        double least_db, most_db;  // median echo reduction over the last second of far end
    };
    // Without --denoise the noise stays, and bounds the reduction.
    const Case cases[] = {
        {"--echo-cancel host --denoise", "far.wav", 30.0, 1e9},
        {"--echo-cancel host --denoise", "far16.wav", 30.0, 1e9},
        {"", "far.wav", 20.0, 1e9},
        {"--echo-cancel off", "far.wav", -1.0, 1.0},
    };
    for (const Case &c : cases) {
        output.clear();
        const std::string arguments = std::string("process --quiet ") + c.options + " --echo-reference " +
                                      dir.file(c.reference) + " " + dir.file("mic.wav") + " " +
                                      dir.file("out.wav");
        const std::string what = std::string(c.options) + " " + c.reference;
        ASSERT_EQ(dravik(arguments, &output), 0) << what << "\n" << output;
        const std::vector<int16_t> out = read_samples(dir.file("out.wav"));
        ASSERT_EQ(out.size(), scene.captured.size()) << what;

        std::vector<double> late;
        for (const ErleWindow &w : erle_windows(scene, out, 0))
            if (w.seconds >= 3.0) late.push_back(w.erle_db);
        ASSERT_FALSE(late.empty());
        EXPECT_GE(median(late), c.least_db) << what;
        EXPECT_LE(median(late), c.most_db) << what;
        EXPECT_LT(near_end_quality(scene, out, 0, Talk::kNearEnd).loss_db, 1.0) << what;
    }
}

// Nobody tells `process` the delay (nor `call`: both open the echo stage
// with none): with a 55 ms and a 150 ms bulk delay it reports the filter
// moved to the delay it measured (the filter starts up to 18 ms before the
// direct path), and with noise suppression on the echo goes.
TEST(ProcessEchoReference, MovesTheFilterToTheMeasuredDelay) {
    const int rate = 16000;
    const std::vector<SceneSegment> layout = {
        {Talk::kFarEnd, 3.0}, {Talk::kDoubleTalk, 1.5}, {Talk::kFarEnd, 5.0}};
    for (double bulk : {0.055, 0.150}) {
        Room room;
        room.bulk_delay_seconds = bulk;
        const EchoScene scene = make_echo_scene(rate, synthetic_voice(rate, 0, 10.0),
                                                synthetic_voice(rate, 1, 10.0), layout, room, Room{}, -1);
        TempDir dir;
        ASSERT_TRUE(write_wav(dir.file("far.wav"), rate, scene.played));
        ASSERT_TRUE(write_wav(dir.file("mic.wav"), rate, scene.captured));
        std::string output;
        ASSERT_EQ(dravik("process --denoise --echo-reference " + dir.file("far.wav") + " " +
                             dir.file("mic.wav") + " " + dir.file("out.wav"),
                         &output),
                  0)
            << output;
        double measured = -1, filter_at = -1;
        const size_t at = output.find("echo delay ");
        ASSERT_NE(at, std::string::npos) << output;
        ASSERT_EQ(sscanf(output.c_str() + at, "echo delay %lf ms measured, filter at %lf ms", &measured,
                         &filter_at),
                  2)
            << output;
        EXPECT_NEAR(measured, 1000.0 * bulk, 1.0) << output;
        EXPECT_GE(filter_at, 1000.0 * bulk - 18.0) << output;
        EXPECT_LE(filter_at, 1000.0 * bulk) << output;

        const std::vector<int16_t> out = read_samples(dir.file("out.wav"));
        ASSERT_EQ(out.size(), scene.captured.size());
        std::vector<double> late;
        for (const ErleWindow &w : erle_windows(scene, out, 0))
            if (w.seconds >= 6.5) late.push_back(w.erle_db);
        ASSERT_FALSE(late.empty());
        EXPECT_GT(median(late), 25.0) << bulk;
    }
}

}  // namespace
