// The call's parts on their own, and a whole Call against a scripted far
// end on the simulated devices: what it sends, what it plays and records,
// what it reports, and what it does when its devices are unplugged.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call/call.h"
#include "call/device_outage.h"
#include "call/simulated_far_end.h"
#include "call/status_line.h"
#include "call/uplink.h"
#include "dravikplatform/simulation.h"
#include "io/devices.h"
#include "io/virtual_clock.h"
#include "support/sound_samples.h"
#include "support/temp_dir.h"
#include "synth/speech.h"

namespace {

using test_support::read_samples;
using test_support::TempDir;

constexpr int kNetworkRate = 16000;
constexpr int kNetworkFrame = kNetworkRate / 50;
constexpr long kScriptFrames = 50 * 10;

// The far end's mix: ten seconds of a speech-like voice, then silence.
const std::vector<int16_t> &scripted_voice() {
    static const std::vector<int16_t> voice = [] {
        std::vector<int16_t> v(static_cast<size_t>(kScriptFrames * kNetworkFrame));
        SpeechSynth(kNetworkRate, 0, 9000.0).render(v.data(), static_cast<int>(v.size()));
        return v;
    }();
    return voice;
}

int16_t scripted_sample(long n) {
    return n < static_cast<long>(scripted_voice().size()) ? scripted_voice()[static_cast<size_t>(n)] : 0;
}

// What the far end saw; the test keeps it while the call owns the far end.
struct Script {
    std::string start_error;  // start fails with it when not empty
    bool started = false, stopped = false;
    int frame = kNetworkFrame;  // samples of a frame sent
    std::vector<std::vector<int16_t>> sent;
    std::vector<uint64_t> stamps;
    long pulled = 0;
};

// Records every frame sent and plays the scripted voice as its mix.
class ScriptedFarEnd final : public FarEnd {
   public:
    explicit ScriptedFarEnd(Script *script) : script_(script) {}
    bool start(std::string *error) override {
        script_->started = true;
        *error = script_->start_error;
        return error->empty();
    }
    bool send(const int16_t *frame, const ProbeStamp &stamp) override {
        script_->sent.emplace_back(frame, frame + script_->frame);
        script_->stamps.push_back(stamp.ns);
        return true;
    }
    void pull_mix(int64_t, int16_t *mix) override {
        for (int i = 0; i < kNetworkFrame; ++i) mix[i] = scripted_sample(script_->pulled * kNetworkFrame + i);
        ++script_->pulled;
    }
    void stop() override { script_->stopped = true; }
    void report(FILE *to, double) const override {
        fprintf(to, "scripted far end: %zu frames in, %ld out\n", script_->sent.size(), script_->pulled);
    }
    std::string status() const override { return "scripted"; }

   private:
    Script *script_;
};

std::vector<int16_t> scripted_mix(long frames) {
    std::vector<int16_t> mix(static_cast<size_t>(frames * kNetworkFrame));
    for (size_t n = 0; n < mix.size(); ++n) mix[n] = scripted_sample(static_cast<long>(n));
    return mix;
}

double energy(const std::vector<int16_t> &x) {
    double sum = 0;
    for (int16_t v : x) sum += static_cast<double>(v) * v;
    return sum;
}

class CallTest : public ::testing::Test {
   protected:
    CallTest() {
        settings_.simulated = true;
        settings_.virtual_time = true;
        settings_.quiet = true;
        settings_.seconds = 1.0;
        settings_.speakers = 0;
        settings_.record = dir_.file("mix.wav");
    }
    // Runs the call in virtual time, after `before` was given its clock
    // (to schedule tasks on it); its stdout goes to `report_`.
    bool run(CallPace pace, std::string *error, const std::function<void(VirtualClock &)> &before = nullptr) {
        VirtualClock clock;
        if (before) before(clock);
        Call call(settings_, std::make_unique<ScriptedFarEnd>(&script_), pace, clock, &clock);
        ::testing::internal::CaptureStdout();
        const bool ok = call.run(error);
        report_ = ::testing::internal::GetCapturedStdout();
        devices_lost_ = call.devices_lost();
        return ok;
    }
    // The voice sent from the third second on.
    std::vector<int16_t> sent_after_two_seconds() const {
        std::vector<int16_t> voice;
        for (size_t f = 100; f < script_.sent.size(); ++f)
            voice.insert(voice.end(), script_.sent[f].begin(), script_.sent[f].end());
        return voice;
    }

    TempDir dir_;
    CallSettings settings_;
    Script script_;
    std::string report_;
    bool devices_lost_ = false;
};

TEST_F(CallTest, LockstepPlaysAndRecordsAFrameOfTheMixPerFrameCaptured) {
    std::string error;
    ASSERT_TRUE(run(CallPace::kLockstep, &error)) << error;
    EXPECT_TRUE(script_.started);
    EXPECT_TRUE(script_.stopped);
    EXPECT_EQ(script_.pulled, 50);
    EXPECT_EQ(read_samples(settings_.record), scripted_mix(50));
    // The rate converter holds back its filter delay: at most a frame less.
    EXPECT_GE(script_.sent.size(), 49u);
    EXPECT_LE(script_.sent.size(), 50u);
    for (uint64_t stamp : script_.stamps) EXPECT_EQ(stamp, 0u);  // no probe
    EXPECT_NE(
        report_.find("call: 1.00 s of audio, 50 frames of 960 samples at 48000 Hz (network 16000 Hz)\n"),
        std::string::npos)
        << report_;
    EXPECT_NE(
        report_.find("scripted far end: " + std::to_string(script_.sent.size()) + " frames in, 50 out\n"),
        std::string::npos)
        << report_;
    EXPECT_NE(report_.find("mix recorded to " + settings_.record + ": 16000 samples (1.00 s at 16000 Hz)\n"),
              std::string::npos)
        << report_;
    EXPECT_EQ(report_.find("playout:"), std::string::npos) << report_;
}

// The FIFO takes only what the device plays (and its level): a frame per
// frame captured, and what was pulled is what was recorded.
TEST_F(CallTest, FifoPullsTheMixAsThePlaybackTakesIt) {
    std::string error;
    ASSERT_TRUE(run(CallPace::kFifo, &error)) << error;
    // A second of play-out, and the frame the FIFO holds ahead.
    EXPECT_EQ(script_.pulled, 51);
    EXPECT_EQ(read_samples(settings_.record), scripted_mix(script_.pulled));
    // Frames go out on the device frames' grid from the first on.
    EXPECT_EQ(script_.sent.size(), 50u);
    EXPECT_NE(report_.find("playout: FIFO topped up to "), std::string::npos) << report_;
}

// The simulated microphone hears the speaker: with the canceller the far
// end's voice is much weaker in what is sent than without (by 34.8 dB in
// virtual time; a reference out of step leaves almost nothing).
TEST_F(CallTest, TheEchoOfTheMixIsCancelledBeforeItIsSent) {
    settings_.seconds = 4.0;
    double sent[2] = {0, 0};
    for (EchoMode mode : {EchoMode::kOff, EchoMode::kHost}) {
        settings_.echo = mode;
        script_ = Script();
        std::string error;
        ASSERT_TRUE(run(CallPace::kLockstep, &error)) << error;
        sent[mode == EchoMode::kHost] = energy(sent_after_two_seconds());
    }
    const std::vector<int16_t> played(scripted_voice().begin() + 100 * kNetworkFrame,
                                      scripted_voice().begin() + 200 * kNetworkFrame);
    EXPECT_GT(sent[0], energy(played) / 100.0) << "the echo does not reach the sent voice";
    EXPECT_GT(10.0 * log10(sent[0] / std::max(sent[1], 1.0)), 30.0) << "the echo is not cancelled";
}

TEST_F(CallTest, AFarEndThatCannotStartFailsTheCallBeforeTheDevices) {
    script_.start_error = "no route to the far end";
    std::string error;
    EXPECT_FALSE(run(CallPace::kLockstep, &error));
    EXPECT_EQ(error, "no route to the far end");
    EXPECT_TRUE(script_.sent.empty());
    EXPECT_EQ(script_.pulled, 0);
    EXPECT_EQ(report_.find("call:"), std::string::npos) << report_;
}

// Declares the simulated device `id` again as the call declared it, as when
// it is plugged in again; the microphone hears `heard`.
void plug_in(PlatDeviceId id, const std::vector<int16_t> &heard) {
    if (id == kSimCaptureId) {
        ASSERT_EQ(dravik_sim_add_device("Simulated microphone", kSimCaptureUid, kSimCaptureId, 1, 0), 0);
        ASSERT_EQ(dravik_sim_feed_signal(kSimCaptureId, heard.data(), heard.size(), 1), 0);
    } else {
        ASSERT_EQ(dravik_sim_add_device("Simulated speaker", kSimPlaybackUid, kSimPlaybackId, 0, 1), 0);
    }
}

// The number after `label` in `text`; -1 when it is not there.
double number_after(const std::string &text, const std::string &label) {
    const size_t at = text.find(label);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + label.size());
}

// The most frames in a row that are all silent.
size_t longest_silence(const std::vector<std::vector<int16_t>> &frames) {
    size_t longest = 0, run = 0;
    for (const std::vector<int16_t> &frame : frames) {
        const bool silent = std::all_of(frame.begin(), frame.end(), [](int16_t v) { return v == 0; });
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Devices unplugged 1 s into a 3 s call and plugged in again a while later,
// or never. Meanwhile silence is sent a frame every 20 ms and the mix is
// pulled and recorded on; the devices are reopened when they are back
// within the reconnection time, else the call ends there with the cause.
TEST_F(CallTest, UnpluggedDevicesAreReopenedOrEndTheCallWithTheCause) {
    const std::string no_microphone =
        " (last attempt: no capture device with UID 'sim-capture' (see 'dravik devices'))";
    struct Case {
        const char *name;
        std::vector<PlatDeviceId> unplugged;
        double back_after;  // seconds after they went; negative: never
        double reconnect;   // the call's reconnection time
        const char *failed;
        std::string error;  // empty: the call resumes and completes
    };
    const Case cases[] = {
        {"both, back 0.3 s later",
         {kSimCaptureId, kSimPlaybackId},
         0.3,
         5.0,
         "device streams failed: 2\n",
         ""},
        {"the speaker, back 0.3 s later", {kSimPlaybackId}, 0.3, 5.0, "device streams failed: 1\n", ""},
        {"both, never back",
         {kSimCaptureId, kSimPlaybackId},
         -1.0,
         1.0,
         "device streams failed: 2\n",
         "(2 device streams failed) and not back within 1.0 s" + no_microphone},
        {"the speaker, never back",
         {kSimPlaybackId},
         -1.0,
         1.0,
         "device streams failed: 1\n",
         "(a device stream failed) and not back within 1.0 s (last attempt: no playback device with UID "
         "'sim-playback' (see 'dravik devices'))"},
        {"both, back after the reconnection time",
         {kSimCaptureId, kSimPlaybackId},
         1.5,
         1.0,
         "device streams failed: 2\n",
         "(2 device streams failed) and not back within 1.0 s" + no_microphone},
        {"both, not back by the call's end",
         {kSimCaptureId, kSimPlaybackId},
         -1.0,
         5.0,
         "device streams failed: 2\n",
         "(2 device streams failed) and not back when the call's time was up" + no_microphone},
        {"both, no reconnection",
         {kSimCaptureId, kSimPlaybackId},
         0.3,
         0.0,
         "device streams failed: 2\n",
         "(2 device streams failed) and not reopened (reconnection off)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script_ = Script();
        settings_.seconds = 3.0;
        // The microphone hears a tone, sent as it is heard: every frame
        // sent with devices is sound, every frame without is silence.
        settings_.echo = EchoMode::kOff;
        settings_.chain.denoise = false;
        settings_.network.sim_tone_hz = 440;
        settings_.reconnect_seconds = c.reconnect;
        const std::vector<int16_t> tone = simulated_microphone(settings_.network, 48000);
        std::string error;
        const bool completed = run(CallPace::kFifo, &error, [&](VirtualClock &clock) {
            clock.schedule(1'000'000'000, [&](int64_t) {
                for (PlatDeviceId id : c.unplugged) EXPECT_EQ(dravik_sim_remove_device(id), 0);
                return TaskClock::kDone;
            });
            if (c.back_after >= 0)
                clock.schedule(static_cast<int64_t>((1.0 + c.back_after) * 1e9), [&](int64_t) {
                    for (PlatDeviceId id : c.unplugged) plug_in(id, tone);
                    return TaskClock::kDone;
                });
        });
        EXPECT_NE(report_.find(c.failed), std::string::npos) << report_;
        // The mix was pulled and recorded all along, without a gap.
        EXPECT_EQ(read_samples(settings_.record), scripted_mix(script_.pulled));
        const double without = number_after(report_, "frames (");
        const double seconds = number_after(report_, "call: ");
        EXPECT_GE(static_cast<long>(script_.sent.size()), lround(seconds * 50) - 1) << report_;
        EXPECT_GE(script_.pulled, lround(seconds * 50)) << report_;
        if (c.error.empty()) {
            EXPECT_TRUE(completed) << error;
            EXPECT_FALSE(devices_lost_);
            EXPECT_EQ(seconds, 3.0) << report_;
            EXPECT_NE(report_.find("device outages: 1, "), std::string::npos) << report_;
            EXPECT_NE(report_.find("; reopened 1\n"), std::string::npos) << report_;
            EXPECT_EQ(report_.find("call ended without devices"), std::string::npos) << report_;
            // What went out without devices is silence (the first frame ends
            // with what the rate converter held back); the microphone is heard
            // again after.
            EXPECT_GE(without, c.back_after);
            EXPECT_LE(without, c.back_after + 0.2);
            const long outage_frames = lround(without * 50);
            EXPECT_GE(static_cast<long>(longest_silence(script_.sent)), outage_frames - 1) << report_;
            EXPECT_LE(static_cast<long>(longest_silence(script_.sent)), outage_frames + 2) << report_;
            const std::vector<std::vector<int16_t>> last(script_.sent.end() - 50, script_.sent.end());
            EXPECT_EQ(longest_silence(last), 0u);
        } else {
            EXPECT_FALSE(completed);
            EXPECT_TRUE(devices_lost_);
            const std::string lost = "sound devices lost at ";
            ASSERT_EQ(error.substr(0, lost.size()), lost);
            EXPECT_NEAR(number_after(error, lost), 1.0, 0.05) << error;
            EXPECT_EQ(error.substr(error.find(" (")), " " + c.error);
            EXPECT_NE(report_.find("call ended without devices: " + error + "\n"), std::string::npos)
                << report_;
            EXPECT_NEAR(seconds, std::min(3.0, 1.0 + c.reconnect), 0.1) << report_;
            EXPECT_NEAR(without, std::min(2.0, c.reconnect), 0.1) << report_;
        }
    }
}

// Reopening is tried 50 ms after the loss, then after twice the last wait
// up to 500 ms, and last when the reconnection time is over.
TEST(DeviceOutage, TriesToReopenOnABoundedBackOffWithinItsTime) {
    struct Case {
        double window;
        std::vector<int64_t> attempts_ms;  // after the loss, all failing
    };
    const Case cases[] = {
        {0.0, {}},
        {0.03, {30}},
        {1.0, {50, 150, 350, 750, 1000}},
        {3.0, {50, 150, 350, 750, 1250, 1750, 2250, 2750, 3000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        DeviceOutage outage(c.window);
        const int64_t lost_ns = 7'000'000'000;
        EXPECT_EQ(outage.begin(lost_ns, 2.5, true, "2 device streams failed").substr(0, 42),
                  "sound server lost: 2 device streams failed");
        std::vector<int64_t> attempts;
        while (outage.next_attempt_ns() != DeviceOutage::kNever && attempts.size() < 20) {
            attempts.push_back((outage.next_attempt_ns() - lost_ns) / 1'000'000);
            outage.attempt_failed(outage.next_attempt_ns(), "no server");
        }
        EXPECT_EQ(attempts, c.attempts_ms);
        EXPECT_TRUE(outage.given_up());
        EXPECT_NE(
            outage.ending(OutageEnd::kGivenUp).find("sound server lost at 2.50 s (2 device streams failed)"),
            std::string::npos);
    }
}

// An outage that ends: the devices opened and then delivering end it; the
// next loss is a second outage.
TEST(DeviceOutage, EndsWhenReopenedDevicesDeliverAndCountsEveryOutage) {
    DeviceOutage outage(5.0);
    outage.begin(0, 1.0, false, "a device stream failed");
    outage.count_frame();
    outage.opened();
    EXPECT_TRUE(outage.opening());
    EXPECT_EQ(outage.next_attempt_ns(), DeviceOutage::kNever);
    EXPECT_FALSE(outage.given_up());
    outage.attempt_failed(60'000'000, "the capture device 'mic' delivers no audio");
    EXPECT_EQ(outage.next_attempt_ns(), 160'000'000);
    outage.opened();
    EXPECT_EQ(outage.ended(400'000'000), "sound devices back after 0.40 s: devices reopened at attempt 2");
    EXPECT_FALSE(outage.active());
    outage.begin(900'000'000, 2.0, false, "a device stream failed");
    outage.count_frame();
    EXPECT_EQ(
        outage.ending(OutageEnd::kTimeUp),
        "sound devices lost at 2.00 s (a device stream failed) and not back when the call's time was up");
    char text[256] = {};
    FILE *out = fmemopen(text, sizeof text - 1, "w");
    outage.report(out);
    fclose(out);
    EXPECT_STREQ(text, "device outages: 2, 2 frames (0.04 s) without devices, sent as silence; reopened 1\n");
}

// Devices reopened on another provider (a sound server gone, its devices
// found through ALSA): the counts of the first stay, the other's add on.
TEST(DeviceWatch, KeepsTheCountsOfTheProviderThatServedTheDevicesBefore) {
    ASSERT_TRUE(declare_simulated_devices());  // the simulated provider serves them
    DeviceWatch watch;
    watch.start();
    DeviceHealth before = watch.health();
    EXPECT_STREQ(before.provider, "simulated");
    before.underflows = 4;
    before.late_underflows = 3;
    before.overflows = 2;
    before.failed = 2;
    watch.reopened(before);  // the same provider: its own counters go on
    EXPECT_EQ(watch.health().underflows, 0u);
    EXPECT_EQ(watch.health().failed, 0u);
    setenv("DRAVIK_AUDIO_PROVIDER", "alsa", 1);
    watch.reopened(before);
    const DeviceHealth after = watch.health();
    unsetenv("DRAVIK_AUDIO_PROVIDER");
    EXPECT_STREQ(after.provider, "alsa");
    EXPECT_EQ(after.underflows, 4u);
    EXPECT_EQ(after.late_underflows, 0u);  // in the first second, none is late
    EXPECT_EQ(after.overflows, 2u);
    EXPECT_EQ(after.failed, 2u);
    EXPECT_EQ(dravik_sim_reset(), 0);
}

// The simulated far end on a virtual clock: once the handshake has settled
// (two trips over the 20 ms links), its speakers' packets reach this
// endpoint's jitter buffers a delay later and this endpoint's reach the
// speakers; a link that loses everything loses the speakers' HELLOs, so no
// voice goes either way and the mix stays silent.
TEST(SimulatedFarEnd, CarriesBothWaysAndLosesWhatItIsTold) {
    struct Case {
        double loss_percent;
        const char *stream, *speaker, *status;
        bool mix_heard;
    };
    const Case cases[] = {
        {0.0, "44 received, 0 lost, 0 late",
         "45 frames sent, 5 unsent before the handshake, 4 handshake messages, 0 lost, 0 held back, 0 "
         "duplicated on the way; heard this endpoint's 43 packets (43 authentic)",
         "speaker 1 ok  speaker 2 ok\nrx 88  lost 0", true},
        {100.0, nullptr,
         "0 frames sent, 50 unsent before the handshake, 11 handshake messages, 11 lost, 0 held back, 0 "
         "duplicated on the way; heard this endpoint's 0 packets (0 authentic)",
         "2 waiting  0 ok\nrx 0  lost 0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loss_percent);
        CallSettings s;
        s.speakers = 2;
        s.loss_percent = c.loss_percent;
        s.virtual_time = true;
        VirtualClock clock;
        SimulatedFarEnd far_end(s, clock);
        std::string error;
        ASSERT_TRUE(far_end.start(&error)) << error;
        std::vector<int16_t> voice(kNetworkFrame, 1000), mix(kNetworkFrame);
        int16_t loudest = 0;
        for (int frame = 0; frame < 50; ++frame) {
            clock.sleep_until_ns(frame * 20'000'000LL + 19'000'000);
            far_end.send(voice.data(), ProbeStamp{});
            far_end.pull_mix(clock.now_ns(), mix.data());
            for (int16_t v : mix) loudest = std::max<int16_t>(loudest, static_cast<int16_t>(abs(v)));
        }
        far_end.stop();
        char text[4096] = {};
        FILE *out = fmemopen(text, sizeof text - 1, "w");
        far_end.report(out, 1.0);
        fclose(out);
        const std::string report = text;
        if (c.stream) {
            EXPECT_NE(report.find(c.stream), std::string::npos) << report;
        }
        EXPECT_NE(report.find("speaker 1 ssrc"), std::string::npos) << report;
        EXPECT_NE(report.find(c.speaker), std::string::npos) << report;
        EXPECT_EQ(far_end.status().substr(0, strlen(c.status)), c.status);
        EXPECT_EQ(loudest > 0, c.mix_heard);
    }
}

// A frame is sent once enough voice is converted; aligned, the first frame
// is padded so that every device frame sends one.
TEST(Uplink, SendsNetworkFramesOnTheDeviceFramesGridWhenAligned) {
    for (bool align : {false, true}) {
        SCOPED_TRACE(align);
        CallSettings s;
        s.echo = EchoMode::kOff;
        Uplink uplink;
        std::string error;
        ASSERT_TRUE(uplink.open(s, align, &error)) << error;
        Script script;
        ScriptedFarEnd far_end(&script);
        const std::vector<int16_t> captured(960, 0), reference(960, 0);
        for (long f = 0; f < 10; ++f) {
            ASSERT_TRUE(uplink.send(captured.data(), reference.data(), f, far_end, nullptr, &error)) << error;
            if (align) {
                EXPECT_EQ(script.sent.size(), static_cast<size_t>(f + 1));
            }
        }
        EXPECT_GE(script.sent.size(), 9u);
    }
}

// Uplink frames of 10 and 20 ms: every device frame of the call gives one
// network frame when the grid is aligned (not one per 20 ms).
TEST(Uplink, SendsFramesOfTheCallsLength) {
    for (long frame_ms : {10L, 20L}) {
        SCOPED_TRACE(frame_ms);
        CallSettings s;
        s.frame_ms = frame_ms;
        Uplink uplink;
        std::string error;
        ASSERT_TRUE(uplink.open(s, true, &error)) << error;
        Script script;
        script.frame = static_cast<int>(16 * frame_ms);
        ScriptedFarEnd far_end(&script);
        const size_t device_frame = static_cast<size_t>(48 * frame_ms);
        const std::vector<int16_t> captured(device_frame, 0), reference(device_frame, 0);
        for (long f = 0; f < 10; ++f)
            ASSERT_TRUE(uplink.send(captured.data(), reference.data(), f, far_end, nullptr, &error)) << error;
        EXPECT_EQ(script.sent.size(), 10u);
    }
}

// The period asked for is the one the simulated devices run with: each
// capture period delivers that many frames.
TEST(SoundDevices, RunWithThePeriodAskedFor) {
    struct Case {
        int asked, runs;
    };
    for (const Case c : {Case{0, 512}, Case{256, 256}, Case{128, 128}}) {
        SCOPED_TRACE(c.asked);
        VirtualClock clock;
        SoundDevices devices(clock);
        DeviceChoice choice;
        choice.simulated = true;
        choice.step_clock = &clock;
        choice.period = c.asked;
        std::string error;
        ASSERT_TRUE(devices.start(choice, 48000, 480, &error)) << error;
        EXPECT_EQ(devices.period(), c.runs);
        clock.sleep_until_ns(clock.now_ns() + 50'000'000);
        uint64_t first = 0, second = 0, at_ns = 0;
        ASSERT_EQ(dravik_sim_last_period(kSimCaptureId, 1, &first, &at_ns), PLAT_OK);
        clock.sleep_until_ns(static_cast<int64_t>(clock.next_due_ns()));
        ASSERT_EQ(dravik_sim_last_period(kSimCaptureId, 1, &second, &at_ns), PLAT_OK);
        EXPECT_EQ(second - first, static_cast<uint64_t>(c.runs));
        devices.stop();
    }
}

TEST(CallSettings, AreCheckedTogether) {
    struct Case {
        const char *what;
        void (*change)(CallSettings *);
        std::string error;  // empty: they fit
    };
    const Case cases[] = {
        {"the defaults", [](CallSettings *) {}, ""},
        {"Opus at a rate it does not take",
         [](CallSettings *s) {
             s->network.net.peers = {"127.0.0.1:5000"};
             s->network_rate = 32000;
         },
         "Opus needs a network rate of 8000, 12000, 16000, 24000 or 48000 Hz"},
        {"L16 at any rate",
         [](CallSettings *s) {
             s->network.net.peers = {"127.0.0.1:5000"};
             s->network.net.codec.kind = CodecKind::L16;
             s->network_rate = 32000;
         },
         ""},
        {"the simulated far end's Opus at a rate it does not take",
         [](CallSettings *s) { s->network_rate = 32000; },
         "Opus needs a network rate of 8000, 12000, 16000, 24000 or 48000 Hz"},
        {"the simulated far end's L16 at any rate",
         [](CallSettings *s) {
             s->network.net.codec.kind = CodecKind::L16;
             s->network_rate = 32000;
         },
         ""},
        {"virtual time on simulated devices",
         [](CallSettings *s) {
             s->simulated = true;
             s->virtual_time = true;
         },
         ""},
        {"virtual time on the machine's devices", [](CallSettings *s) { s->virtual_time = true; },
         "--virtual-time runs on the simulated devices only"},
        {"virtual time with peers",
         [](CallSettings *s) {
             s->simulated = s->virtual_time = true;
             s->network.net.peers = {"127.0.0.1:5000"};
         },
         "--virtual-time runs with the simulated far end only"},
        {"a drift for a speaker the call does not have",
         [](CallSettings *s) {
             s->speaker_drift_ppm = {0.0, 0.0, 300.0};
         },
         "--speaker-drift is given for 3 speakers, but the call has 2"},
        {"a hang-up for a speaker the call does not have",
         [](CallSettings *s) {
             s->speaker_hang_up_s = {1.0, 2.0, 3.0};
         },
         "--speaker-hangup is given for 3 speakers, but the call has 2"},
        {"a hang-up for each speaker",
         [](CallSettings *s) {
             s->speaker_hang_up_s = {1.0, 2.0};
         },
         ""},
        {"a probe without peers", [](CallSettings *s) { s->network.probe = true; },
         "--probe needs at least one --peer, or --virtual-time"},
        {"a probe of the simulated far end in virtual time",
         [](CallSettings *s) { s->simulated = s->virtual_time = s->network.probe = true; }, ""},
        {"listening without peers", [](CallSettings *s) { s->network.net.listen = "127.0.0.1:5000"; },
         "--listen needs at least one --peer"},
        {"a recording of no known format", [](CallSettings *s) { s->record = "mix.xyz"; },
         "cannot tell the format of 'mix.xyz' from its name"},
        {"10 ms frames", [](CallSettings *s) { s->frame_ms = 10; }, ""},
        {"a frame of neither 10 nor 20 ms", [](CallSettings *s) { s->frame_ms = 30; },
         "--frame must be 10 or 20 (ms)"},
        {"speakers with a frame of neither 10 nor 20 ms",
         [](CallSettings *s) { s->network.speaker_frame_ms = 5; }, "--speaker-frame must be 10 or 20 (ms)"},
        {"10 ms frames at a rate with no whole number of samples in them",
         [](CallSettings *s) {
             s->frame_ms = 10;
             s->network.net.codec.kind = CodecKind::L16;
             s->network_rate = 22050;
         },
         "with 10 ms frames the rates must be multiples of 100 Hz"},
        {"20 ms frames at that rate",
         [](CallSettings *s) {
             s->network.net.codec.kind = CodecKind::L16;
             s->network_rate = 22050;
         },
         ""},
        {"a period of 256 frames", [](CallSettings *s) { s->period = 256; }, ""},
        {"a period shorter than the platform takes", [](CallSettings *s) { s->period = 8; },
         "--period must be from 16 to 512 frames"},
        {"a period longer than the capture buffer", [](CallSettings *s) { s->period = 1024; },
         "--period must be from 16 to 512 frames"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CallSettings s;
        c.change(&s);
        const std::string error = check_call_settings(s);
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
}

// The mix is recorded as pulled and goes on at the device rate.
TEST(MixPath, RecordsWhatItPullsAndConvertsItToTheDeviceRate) {
    TempDir dir;
    CallSettings s;
    s.record = dir.file("mix.wav");
    MixPath mix;
    std::string error;
    ASSERT_TRUE(mix.open(s, &error)) << error;
    Script script;
    ScriptedFarEnd far_end(&script);
    std::vector<int16_t> out;
    for (int f = 0; f < 25; ++f) ASSERT_TRUE(mix.pull(far_end, 0, &out, &error)) << error;
    EXPECT_GT(mix.take_peak(), 0.0f);
    EXPECT_EQ(mix.take_peak(), 0.0f);
    ASSERT_TRUE(mix.close());
    EXPECT_EQ(read_samples(s.record), scripted_mix(25));
    // Three times the samples, less what the converter still holds.
    EXPECT_LE(out.size(), 25u * 960u);
    EXPECT_GE(out.size(), 24u * 960u);
}

// Two lines: the time and the problems first (devices lost, frames late,
// the far end's first line with its peers), then the levels, the far end's
// counters and the devices'. A far end's two lines of typical figures fit in
// 80 columns.
TEST(StatusLine, ShowsProblemsFirstThenTheLevelsAndCounters) {
    struct Case {
        const char *far_end;
        bool show_sent, devices_lost, late;
        const char *expected;
    };
    const Case cases[] = {
        {"peers 1", false, false, false, "   2.5 s  peers 1\nmic -20.0  mix 0.0 dBFS  under 3  over 1"},
        {"peers 1", true, false, false,
         "   2.5 s  peers 1\nmic -20.0  sent -120.0  mix 0.0 dBFS  under 3  over 1"},
        {"peers 1", false, true, false,
         "   2.5 s  devices lost, reopening  peers 1\nmic -20.0  mix 0.0 dBFS  under 3  over 1"},
        {"peers 1", false, false, true,
         "   2.5 s  overloaded: frames late  peers 1\nmic -20.0  mix 0.0 dBFS  under 3  over 1"},
        {"bad tag 198.18.0.2:5000  1 hung up  1 ok rtt 40ms lost 1.2% jit 3.1ms\nrx 123456  lost 789  conc "
         "1234  rej 12345  delay 60 ms",
         false, false, false,
         "   2.5 s  bad tag 198.18.0.2:5000  1 hung up  1 ok rtt 40ms lost 1.2% jit 3.1ms\nmic -20.0  mix "
         "0.0 dBFS  rx 123456  lost 789  conc 1234  rej 12345  delay 60 ms  under 3  over 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.far_end);
        StatusFigures f;
        f.seconds = 2.5;
        f.mic_peak = 3276.7f;
        f.sent_peak = 0;
        f.mix_peak = 32767;
        f.far_end = c.far_end;
        f.devices.underflows = 3;
        f.devices.overflows = 1;
        f.devices_lost = c.devices_lost;
        f.late = c.late;
        const std::string text = status_text(f, c.show_sent);
        EXPECT_EQ(text, c.expected);
        if (strchr(c.far_end, '\n')) {
            const size_t split = text.find('\n');
            EXPECT_LE(split, 79u);
            EXPECT_LE(text.size() - split - 1, 100u);  // the counters' line is cut to the terminal
        }
    }
}

}  // namespace
