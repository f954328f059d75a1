// Whole calls in virtual time, as `dravik call --simulated --virtual-time`
// runs them: the simulated far end's speakers as RTP peers on the memory
// network, the simulated devices stepped by the call's virtual clock. Each
// call repeats exactly for its seed, so the figures asserted are the call's
// own, not what a loaded machine lets through: echo reduction, losses and
// their concealment or recovery, a speaker's drifting clock, the jitter
// buffer's delay, and a golden recording.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call/call.h"
#include "call/remote_speaker.h"
#include "io/virtual_clock.h"
#include "support/sound_samples.h"
#include "support/temp_dir.h"

namespace {

using test_support::read_samples;
using test_support::TempDir;

struct Outcome {
    bool ok = false;
    std::string error;
    std::string report;          // the call's standard output
    std::vector<uint8_t> bytes;  // the recording's file
};

std::vector<uint8_t> file_bytes(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

std::string sha256_hex(const std::vector<uint8_t> &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The number after `label` on the first line that starts with `line_start`
// and holds `label`; -1 when there is none.
double figure(const std::string &report, const std::string &line_start, const std::string &label) {
    size_t at = 0;
    while ((at = report.find(line_start, at)) != std::string::npos) {
        if (at > 0 && report[at - 1] != '\n') {
            ++at;
            continue;
        }
        const size_t end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        const size_t hit = line.find(label);
        if (hit != std::string::npos) return atof(line.c_str() + hit + label.size());
        at = end;
    }
    return -1;
}

// "N <what>" on the line that starts with `line_start`.
long count_before(const std::string &report, const std::string &line_start, const std::string &what) {
    const size_t at = report.find("\n" + line_start);
    if (at == std::string::npos) return -1;
    const size_t end = report.find('\n', at + 1);
    const std::string line = report.substr(at + 1, end - at - 1);
    const size_t hit = line.find(" " + what);
    if (hit == std::string::npos) return -1;
    const size_t start = line.rfind(' ', hit - 1);
    return atol(line.c_str() + start + 1);
}

class VirtualCall : public ::testing::Test {
   protected:
    VirtualCall() {
        settings_.simulated = true;
        settings_.virtual_time = true;
        settings_.quiet = true;
        settings_.record = dir_.file("mix.wav");
    }

    Outcome run() {
        Outcome out;
        VirtualClock clock;
        const std::unique_ptr<Call> call = make_call(settings_, clock);
        ::testing::internal::CaptureStdout();
        out.ok = call->run(&out.error);
        out.report = ::testing::internal::GetCapturedStdout();
        out.bytes = file_bytes(settings_.record);
        return out;
    }

    TempDir dir_;
    CallSettings settings_;
};

// The far end's voice comes back through the microphone, which hears the
// speaker; the canceller, whose reference is what went to the playback FIFO
// in order, takes the echo well down. (A reference out of order leaves 12
// to 14 dB.)
TEST_F(VirtualCall, EchoOfTheFarEndIsCancelled) {
    settings_.seconds = 10;
    settings_.speakers = 1;
    const Outcome call = run();
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_GE(figure(call.report, "echo cancellation: ", ": "), 25.0) << call.report;
    EXPECT_EQ(figure(call.report, "playback underruns: ", ": "), 0) << call.report;
}

// L16 over clean links: the recording is the speaker's voice, sample for
// sample, from the first frame sent (after the handshake) on, for every pair
// of this endpoint's and the speaker's frame lengths (a receiver cuts its
// frames from a sender's of another length). A 20 ms playout of 10 ms frames
// takes two at a time: it starts once two are there, and sheds the frame
// this puts above its delay target within the first half second; from there
// on the voice is exact.
TEST_F(VirtualCall, L16IsCarriedExactly) {
    struct Case {
        long frame_ms, speaker_frame_ms;
    };
    for (const Case c : {Case{20, 20}, Case{10, 10}, Case{10, 20}, Case{20, 10}}) {
        SCOPED_TRACE("call " + std::to_string(c.frame_ms) + " ms, speaker " +
                     std::to_string(c.speaker_frame_ms) + " ms");
        settings_.seconds = 5;
        settings_.speakers = 1;
        // The start-up as the exact starts above are counted for: 512-frame
        // periods and the resampler's quality 5 (with others a start-up
        // frame may be skipped, or come late).
        settings_.period = 512;
        settings_.resampler.quality = 5;
        settings_.frame_ms = c.frame_ms;
        settings_.network.speaker_frame_ms = c.speaker_frame_ms;
        settings_.network.net.codec.kind = CodecKind::L16;
        const Outcome call = run();
        ASSERT_TRUE(call.ok) << call.error;
        const std::vector<int16_t> heard = read_samples(settings_.record);
        std::vector<int16_t> spoken(heard.size());
        SynthSpeaker(16000, 0).render(spoken.data(), static_cast<int>(spoken.size()));
        const long unsent = count_before(call.report, "speaker 1 ssrc", "unsent");
        ASSERT_GE(unsent, 1) << call.report;
        ASSERT_LE(unsent, 100 / c.speaker_frame_ms) << call.report;
        const long frame = 16 * c.speaker_frame_ms;
        const long start_up = c.frame_ms > c.speaker_frame_ms ? 8000 : 0;  // samples
        const auto sent = spoken.begin() + unsent * frame + start_up;
        const auto first = std::search(heard.begin(), heard.end(), sent, sent + frame);
        ASSERT_NE(first, heard.end());
        EXPECT_LT(first - heard.begin(), 16000 / 5 + start_up);  // within the first 200 ms of it
        EXPECT_TRUE(std::equal(first, heard.end(), sent));
        EXPECT_EQ(count_before(call.report, "peer speaker 1 ssrc", "concealed"), 0) << call.report;
        EXPECT_EQ(count_before(call.report, "peer speaker 1 ssrc", "late"), 0) << call.report;
        EXPECT_EQ(figure(call.report, "call: ", "frames of "), 48 * c.frame_ms) << call.report;
    }
}

// The full chain with 10 ms frames and short device periods: the echo is
// taken well down, Opus speakers of either frame length are heard without
// losses to conceal, and the FIFO's level follows the period asked for.
TEST_F(VirtualCall, TenMillisecondFramesAndShortPeriods) {
    for (const long speaker_frame_ms : {10L, 20L}) {
        SCOPED_TRACE("speaker " + std::to_string(speaker_frame_ms) + " ms");
        settings_.seconds = 10;
        settings_.speakers = 1;
        settings_.frame_ms = 10;
        settings_.period = 256;
        settings_.network.speaker_frame_ms = speaker_frame_ms;
        const Outcome call = run();
        ASSERT_TRUE(call.ok) << call.error;
        EXPECT_GE(figure(call.report, "echo cancellation: ", ": "), 25.0) << call.report;
        EXPECT_EQ(figure(call.report, "playback underruns: ", ": "), 0) << call.report;
        EXPECT_EQ(count_before(call.report, "peer speaker 1 ssrc", "concealed"), 0) << call.report;
        // The FIFO starts at a period and a quarter.
        EXPECT_EQ(figure(call.report, "playout: ", "topped up to "), 320) << call.report;
    }
}

// Whatever the frame length, the canceller's reference is the played signal
// a frame at a time in the order it was played, so the echo keeps one delay
// behind it: a device period (the microphone hears a period as the next one
// is played). Frames of 10 and 20 ms cut from 256-frame periods, the same
// voice from the far end (two voices mixed into one file, over L16): the
// delay measured is the period's, no filter is restarted for a moved echo,
// and the echo is taken well down. (A reference a period late on every other
// few frames leaves 5 to 7 dB, with the filter restarted six or seven times.)
TEST_F(VirtualCall, TheEchoKeepsOneDelayBehindTheReferenceWhateverTheFrameLength) {
    std::vector<int16_t> mix(16000 * 12, 0), voice(mix.size());
    for (int speaker = 0; speaker < 2; ++speaker) {
        SynthSpeaker(16000, speaker).render(voice.data(), static_cast<int>(voice.size()));
        for (size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<int16_t>(mix[i] + voice[i] / 2);
    }
    const std::string voice_file = dir_.file("voices.wav");
    ASSERT_TRUE(test_support::write_wav(voice_file, 16000, mix));
    for (const long frame_ms : {20L, 10L}) {
        SCOPED_TRACE(std::to_string(frame_ms) + " ms frames");
        settings_.seconds = 10;
        settings_.speakers = 0;
        settings_.speaker_files = {voice_file};
        settings_.frame_ms = frame_ms;
        settings_.period = 256;
        settings_.network.net.codec.kind = CodecKind::L16;
        const Outcome call = run();
        ASSERT_TRUE(call.ok) << call.error;
        const double period_ms = 1000.0 * 256 / 48000;
        EXPECT_NEAR(figure(call.report, "echo canceller: ", "echo delay "), period_ms, 0.5) << call.report;
        EXPECT_EQ(count_before(call.report, "echo canceller: ", "filter restarts"), 0) << call.report;
        EXPECT_GE(figure(call.report, "echo cancellation: ", ": "), 25.0) << call.report;
    }
}

// The same with every frame under SFrame end to end, over the hop's
// protection and over a plain hop (no handshake: nothing goes unsent): the
// speaker's voice sample for sample, its stream named by its KID.
TEST_F(VirtualCall, L16IsCarriedExactlyEndToEnd) {
    for (bool plain_hop : {false, true}) {
        SCOPED_TRACE(plain_hop ? "plain hop" : "under the hop's protection");
        settings_.seconds = 3;
        settings_.speakers = 1;
        settings_.network.net.codec.kind = CodecKind::L16;
        settings_.network.net.e2e_sframe = true;
        settings_.network.net.media.protect = plain_hop ? ProtectionKind::None : ProtectionKind::Dravik;
        const Outcome call = run();
        ASSERT_TRUE(call.ok) << call.error;
        EXPECT_EQ(figure(call.report, "rejected in all", ": "), 0) << call.report;
        EXPECT_NE(call.report.find("\nstream kid "), std::string::npos) << call.report;
        const std::vector<int16_t> heard = read_samples(settings_.record);
        std::vector<int16_t> spoken(heard.size());
        SynthSpeaker(16000, 0).render(spoken.data(), static_cast<int>(spoken.size()));
        const long unsent = count_before(call.report, "speaker 1 ssrc", "unsent");
        ASSERT_GE(unsent, plain_hop ? 0 : 1) << call.report;
        ASSERT_LE(unsent, plain_hop ? 0 : 5) << call.report;
        const auto sent = spoken.begin() + unsent * 320;
        const auto first = std::search(heard.begin(), heard.end(), sent, sent + 320);
        ASSERT_NE(first, heard.end());
        EXPECT_TRUE(std::equal(first, heard.end(), sent));
    }
}

// Loss and jitter on the speakers' links: what the network lost is what the
// streams count as lost (but for the last packets, still on their way, and
// the handshake messages the links lose), and every frame missing is
// concealed or rebuilt from the next packet's FEC.
TEST_F(VirtualCall, LossesAreCountedAndConcealedOrRecovered) {
    settings_.seconds = 30;
    settings_.speakers = 2;
    settings_.loss_percent = 5;
    settings_.jitter_ms = 20;
    const Outcome call = run();
    ASSERT_TRUE(call.ok) << call.error;
    long recovered = 0;
    for (const std::string speaker : {"speaker 1 ssrc", "speaker 2 ssrc"}) {
        const long sent = count_before(call.report, speaker, "frames sent");
        const long unsent = count_before(call.report, speaker, "unsent");
        const long hellos = count_before(call.report, speaker, "handshake messages");
        const long network_lost = count_before(call.report, speaker, "lost,");
        const std::string stream = "peer " + speaker;
        const long lost = count_before(call.report, stream, "lost,");
        const long concealed = count_before(call.report, stream, "concealed");
        const long fec = count_before(call.report, stream, "recovered by FEC");
        EXPECT_EQ(sent + unsent, 1500) << call.report;
        EXPECT_LE(unsent, 10) << call.report;
        EXPECT_NEAR(static_cast<double>(network_lost) / (sent + hellos), 0.05, 0.015) << call.report;
        EXPECT_LE(lost, network_lost) << call.report;
        EXPECT_GE(lost + 2 + hellos, network_lost) << call.report;
        EXPECT_GE(concealed + fec, lost) << call.report;
        EXPECT_EQ(count_before(call.report, stream, "starved"), 0) << call.report;
        recovered += fec;
    }
    EXPECT_GT(recovered, 10) << call.report;
    EXPECT_NE(call.report.find("rejected in all: 0\n"), std::string::npos) << call.report;
}

// A speaker whose crystal is 300 ppm fast sends a frame more every 67 s:
// over 200 s its jitter buffer leaves out what piles up, the other
// speaker's does not, and neither starves.
TEST_F(VirtualCall, ADriftingSpeakersSurplusIsLeftOut) {
    settings_.seconds = 200;
    settings_.speakers = 2;
    settings_.speaker_drift_ppm = {0.0, 300.0};
    settings_.record.clear();
    const Outcome call = run();
    ASSERT_TRUE(call.ok) << call.error;
    for (const auto &frames :
         {std::make_pair("speaker 1 ssrc", 10000L), std::make_pair("speaker 2 ssrc", 10003L)})
        EXPECT_EQ(count_before(call.report, frames.first, "frames sent") +
                      count_before(call.report, frames.first, "unsent"),
                  frames.second)
            << call.report;
    EXPECT_EQ(count_before(call.report, "peer speaker 1 ssrc", "skipped"), 0) << call.report;
    EXPECT_GE(count_before(call.report, "peer speaker 2 ssrc", "skipped"), 1) << call.report;
    for (const std::string stream : {"peer speaker 1 ssrc", "peer speaker 2 ssrc"})
        EXPECT_EQ(count_before(call.report, stream, "starved"), 0) << call.report;
}

// Jitter makes the jitter buffers wait longer: their playout delay grows
// with it, and the late packets stay few.
TEST_F(VirtualCall, TheJitterBufferDelayFollowsTheJitter) {
    settings_.seconds = 20;
    settings_.speakers = 1;
    settings_.record.clear();
    double delay[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        settings_.jitter_ms = i == 0 ? 0.0 : 60.0;
        const Outcome call = run();
        ASSERT_TRUE(call.ok) << call.error;
        delay[i] = figure(call.report, "peer speaker 1 ssrc", "playout delay ");
        EXPECT_LE(count_before(call.report, "peer speaker 1 ssrc", "late,"), 20) << call.report;
    }
    EXPECT_LT(delay[0], 25.0);
    EXPECT_GT(delay[1], delay[0] + 20.0);
}

// The receiver holds its delay target: a backlog left by a stall of the
// call's thread (as a process stopped and resumed) or by devices slow to
// start is shed at once, crossfaded, not played out late; the playout is
// back within 20 ms of its target well within 2 s, and nothing is concealed
// or starved on the way (no gap beyond the audio shed).
TEST_F(VirtualCall, ABacklogIsShedBackToTheDelayTarget) {
    struct Case {
        const char *what;
        double stall_s, device_start_s;
        long shed;
        double most_off_target_ms;
    };
    for (const Case &c :
         {Case{"1.5 s stall", 1.5, 0.0, 73, 43.0}, Case{"1 s device start", 0.0, 1.0, 43, 107.0}}) {
        SCOPED_TRACE(c.what);
        settings_.seconds = 8;
        settings_.speakers = 1;
        settings_.period = 512;
        settings_.record.clear();
        settings_.stall_at_s = 3;
        settings_.stall_s = c.stall_s;
        settings_.device_start_s = c.device_start_s;
        const Outcome call = run();
        ASSERT_TRUE(call.ok) << call.error;
        const std::string stream = "peer speaker 1 ssrc";
        EXPECT_EQ(count_before(call.report, stream, "shed"), c.shed) << call.report;
        EXPECT_LE(figure(call.report, stream, "longest off target "), c.most_off_target_ms) << call.report;
        EXPECT_NEAR(figure(call.report, stream, "playout delay "), 10.0, 2.0) << call.report;
        EXPECT_EQ(figure(call.report, stream, "target "), 10.0) << call.report;
        EXPECT_EQ(count_before(call.report, stream, "concealed"), 0) << call.report;
        EXPECT_EQ(count_before(call.report, stream, "starved"), 0) << call.report;
    }
}

// The probe through a stall of 1.5 s: each click is paired with its own
// stamp, so no more clicks are heard than were sent, the click that was
// already in the playout when the call stopped is heard the stall later, the
// one spoken during the stall is shed with the backlog, and every other
// click is heard with the delay of a call without the stall.
TEST_F(VirtualCall, TheProbePairsEachClickWithItsStampThroughAStall) {
    settings_.seconds = 12;
    settings_.speakers = 1;
    settings_.record.clear();
    settings_.network.probe = true;
    const Outcome steady = run();
    settings_.stall_at_s = 3;
    settings_.stall_s = 1.5;
    const Outcome stalled = run();
    ASSERT_TRUE(steady.ok && stalled.ok) << steady.error << stalled.error;
    for (const Outcome *call : {&steady, &stalled}) {
        const long stamped = count_before(call->report, "speaker 1 clicks:", "stamped");
        const long heard = count_before(call->report, "mouth-to-ear:", "heard");
        EXPECT_GE(stamped, 10) << call->report;
        EXPECT_LE(heard, stamped) << call->report;
        EXPECT_GE(heard, stamped - 3) << call->report;
        EXPECT_EQ(call->report.find("with no stamp"), std::string::npos) << call->report;
    }
    const std::string line = "mouth-to-ear:";
    const double usual = figure(steady.report, line, "median ");
    EXPECT_LE(figure(steady.report, line, "max ") - figure(steady.report, line, "min "), 2.0)
        << steady.report;
    EXPECT_NEAR(figure(stalled.report, line, "min "), usual, 2.0) << stalled.report;
    EXPECT_NEAR(figure(stalled.report, line, "median "), usual, 2.0) << stalled.report;
    EXPECT_NEAR(figure(stalled.report, line, "max "), usual + 1500.0, 25.0) << stalled.report;
}

// The stage table's mean per stage, by name, and its mouth-to-ear row.
std::map<std::string, double> stage_means(const std::string &report) {
    std::map<std::string, double> means;
    const size_t table = report.find("delay by stage:");
    if (table == std::string::npos) return means;
    size_t at = report.find('\n', table) + 1;
    while (at < report.size() && report.compare(at, 2, "  ") == 0) {
        const size_t end = report.find('\n', at);
        const std::string line = report.substr(at + 2, end - at - 2);
        const size_t number = line.find_first_of("-0123456789", line.find("  "));
        means[line.substr(0, line.find("  "))] = atof(line.c_str() + number);
        at = end + 1;
    }
    return means;
}

// Where the delay goes, measured click by click: the stages add up to the
// mouth-to-ear delay, and a stage lengthened on purpose shows in its own
// row: a longer network path in the network's, a jittery path in the
// jitter buffer's, a longer device period in the FIFO's and the device's,
// the speakers' 20 ms frames against 10 ms ones in the framing and the
// codec's look-ahead (Opus's restricted low-delay application for 10 ms).
TEST_F(VirtualCall, TheProbeTellsWhereTheDelayGoes) {
    struct Case {
        const char *name;
        void (*change)(CallSettings *);
        const char *stage;  // the row that moves
        double low_ms, high_ms;
    };
    const Case cases[] = {
        {"network 60 ms", [](CallSettings *s) { s->delay_ms = 60; }, "network", 39.5, 40.5},
        {"jitter 30 ms", [](CallSettings *s) { s->jitter_ms = 30; }, "jitter buffer", 10, 40},
        {"period 512", [](CallSettings *s) { s->period = 512; }, "FIFO and device", 5.5, 7.5},
        {"10 ms frames", [](CallSettings *s) { s->frame_ms = 10; }, "framing", -10.5, -9.5},
        {"10 ms frames, look-ahead", [](CallSettings *s) { s->frame_ms = 10; }, "codec look-ahead", -6, -3},
    };
    settings_.seconds = 10;
    settings_.speakers = 1;
    settings_.record.clear();
    settings_.network.probe = true;
    const CallSettings base = settings_;
    const Outcome plain = run();
    ASSERT_TRUE(plain.ok) << plain.error;
    const std::map<std::string, double> before = stage_means(plain.report);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        settings_ = base;
        c.change(&settings_);
        const Outcome call = run();
        ASSERT_TRUE(call.ok) << call.error;
        for (const Outcome *o : {&plain, &call}) {
            const std::map<std::string, double> means = stage_means(o->report);
            ASSERT_EQ(means.size(), 9u) << o->report;
            double sum = 0;
            for (const auto &row : means)
                if (row.first != "mouth-to-ear") sum += row.second;
            EXPECT_NEAR(sum, means.at("mouth-to-ear"), 0.05) << o->report;
            EXPECT_NEAR(means.at("mouth-to-ear"), figure(o->report, "mouth-to-ear:", "median "), 1.0)
                << o->report;
            EXPECT_GE(count_before(o->report, "delay by stage:", "clicks heard"), 6) << o->report;
        }
        const double moved = stage_means(call.report).at(c.stage) - before.at(c.stage);
        EXPECT_GE(moved, c.low_ms) << call.report;
        EXPECT_LE(moved, c.high_ms) << call.report;
    }
}

// The stall's backlog goes in one jump: in L16 the recording is the
// speaker's voice sample for sample up to a frame, then, after half a frame
// of crossfade, the voice as many frames on as were shed.
TEST_F(VirtualCall, AStallsBacklogGoesInOneCrossfadedJump) {
    settings_.seconds = 6;
    settings_.speakers = 1;
    settings_.network.net.codec.kind = CodecKind::L16;
    settings_.stall_at_s = 3;
    settings_.stall_s = 1.5;
    const Outcome call = run();
    ASSERT_TRUE(call.ok) << call.error;
    const long shed = count_before(call.report, "peer speaker 1 ssrc", "shed");
    ASSERT_GT(shed, 60) << call.report;
    const std::vector<int16_t> heard = read_samples(settings_.record);
    const long frame = 320;
    std::vector<int16_t> spoken(heard.size() + static_cast<size_t>(shed * frame));
    SynthSpeaker(16000, 0).render(spoken.data(), static_cast<int>(spoken.size()));
    // The first frames go before the handshake; the first one sent is heard
    // first, and heard[i] = spoken[i - shift] from there.
    long first_sent = 0;
    auto first = heard.end();
    for (; first_sent < 25 && first == heard.end(); ++first_sent)
        first = std::search(heard.begin(), heard.end(), spoken.begin() + first_sent * frame,
                            spoken.begin() + (first_sent + 1) * frame);
    ASSERT_NE(first, heard.end());
    const long at = first - heard.begin();
    const long shift = at - (first_sent - 1) * frame;
    const auto differ = std::mismatch(first, heard.end(), spoken.begin() + at - shift);
    ASSERT_NE(differ.first, heard.end());
    const long jump = at + (differ.first - first) / frame * frame;  // a frame's start
    EXPECT_NEAR(static_cast<double>(jump) / 16000.0, 3.0, 0.15);
    const long resumes = jump + frame / 2;
    EXPECT_TRUE(
        std::equal(heard.begin() + resumes, heard.end(), spoken.begin() + resumes - shift + shed * frame));
}

// At 10 % random loss the delay holds one frame more while losses are seen,
// so the packet after a lost one is there in time: its FEC rebuilds more
// than half of the lost frames, for no more than a frame of delay.
TEST_F(VirtualCall, FecRebuildsMostLostFramesForAFrameOfDelay) {
    settings_.seconds = 30;
    settings_.speakers = 1;
    settings_.record.clear();
    const std::string stream = "peer speaker 1 ssrc";
    const Outcome clean = run();
    settings_.loss_percent = 10;
    const Outcome lossy = run();
    ASSERT_TRUE(clean.ok && lossy.ok) << clean.error << lossy.error;
    const long lost = count_before(lossy.report, stream, "lost,");
    const long recovered = count_before(lossy.report, stream, "recovered by FEC");
    EXPECT_GT(lost, 120) << lossy.report;
    EXPECT_GE(2 * recovered, lost) << lossy.report;
    const double added =
        figure(lossy.report, stream, "playout delay ") - figure(clean.report, stream, "playout delay ");
    EXPECT_GT(added, 10.0) << lossy.report;
    EXPECT_LE(added, 20.0) << lossy.report;
    EXPECT_EQ(figure(lossy.report, stream, "target "), figure(clean.report, stream, "target ") + 20.0)
        << lossy.report;
}

// Every byte repeats for a seed: the report and the recording; another
// seed is another network.
TEST_F(VirtualCall, TheSameSeedGivesTheSameCall) {
    settings_.seconds = 10;
    settings_.loss_percent = 5;
    settings_.jitter_ms = 20;
    settings_.reorder_percent = 2;
    settings_.duplicate_percent = 1;
    settings_.seed = 5;
    const Outcome first = run(), again = run();
    settings_.seed = 6;
    const Outcome other = run();
    ASSERT_TRUE(first.ok && again.ok && other.ok) << first.error << again.error << other.error;
    EXPECT_EQ(first.report, again.report);
    EXPECT_EQ(first.bytes, again.bytes);
    EXPECT_GT(first.bytes.size(), 300000u);
    EXPECT_NE(first.bytes, other.bytes);
    EXPECT_NE(count_before(first.report, "speaker 1 ssrc", "lost,"),
              count_before(other.report, "speaker 1 ssrc", "lost,"));
}

// The golden call: three parties (this endpoint and two speakers), 5 % loss
// and 20 ms of jitter on the speakers' links, one speaker's clock 300 ppm
// fast, 30 s. Its recording is the same file on every run and build.
TEST_F(VirtualCall, GoldenThreePartyCall) {
    settings_.seconds = 30;
    settings_.speakers = 2;
    settings_.loss_percent = 5;
    settings_.jitter_ms = 20;
    settings_.speaker_drift_ppm = {0.0, 300.0};
    settings_.seed = 1;
    const Outcome first = run(), again = run();
    ASSERT_TRUE(first.ok && again.ok) << first.error << again.error;
    EXPECT_EQ(sha256_hex(first.bytes), sha256_hex(again.bytes));
    EXPECT_EQ(first.report, again.report);
    EXPECT_EQ(sha256_hex(first.bytes), "a0392852056bfcdfc766c4d97cd4cbb7402dc784ea7b160b09c87babf1ff43f5")
        << first.report;
}

}  // namespace
