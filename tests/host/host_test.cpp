// End-to-end tests of the dravik command-line host: each test runs the real
// binary and checks its exit status, its output and the files it writes.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host_tools.h"

namespace {

using host_test::dravik;
using host_test::Outcome;
using host_test::read_sound;
using host_test::Sound;
using host_test::TempDir;
using host_test::tone_power;
using host_test::write_sound;

Sound hum_and_tone(int rate, double seconds) {
    Sound s;
    s.rate = rate;
    s.channels = 1;
    const size_t n = static_cast<size_t>(rate * seconds);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        s.samples.push_back(static_cast<short>(
            lrint(8000.0 * sin(2 * M_PI * 60.0 * t) + 6000.0 * sin(2 * M_PI * 1000.0 * t))));
    }
    return s;
}

TEST(HostProcess, HighPassRemovesHumAndRateConversionKeepsLength) {
    TempDir dir;
    const Sound in = hum_and_tone(16000, 3.0);
    write_sound(dir.file("in.wav"), in);
    const Outcome run =
        dravik("process --highpass 250 --rate 8000 " + dir.file("in.wav") + " " + dir.file("out.wav"));
    ASSERT_EQ(run.status, 0) << run.output;
    const Sound out = read_sound(dir.file("out.wav"));
    EXPECT_EQ(out.rate, 8000);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.samples.size(), 24000u);
    // Skip the filter's settling time at the start.
    const double hum_in = tone_power(in.samples, 8000, in.samples.size(), 60.0, 16000);
    const double hum_out = tone_power(out.samples, 4000, out.samples.size(), 60.0, 8000);
    const double tone_in = tone_power(in.samples, 8000, in.samples.size(), 1000.0, 16000);
    const double tone_out = tone_power(out.samples, 4000, out.samples.size(), 1000.0, 8000);
    EXPECT_LT(10.0 * log10(hum_out / hum_in), -20.0);
    EXPECT_NEAR(10.0 * log10(tone_out / tone_in), 0.0, 1.5);
}

// A high-pass at 3 Hz against 96 kHz rounds to an unstable design, which
// the library refuses: the host's filter stays at its 0 Hz limit and passes
// the sound through (it neither diverges nor goes silent).
TEST(HostProcess, HighPassTooLowForTheRatePassesTheSoundThrough) {
    TempDir dir;
    const Sound in = hum_and_tone(96000, 2.0);
    write_sound(dir.file("in.wav"), in);
    const Outcome run = dravik("process --highpass 3 " + dir.file("in.wav") + " " + dir.file("out.wav"));
    ASSERT_EQ(run.status, 0) << run.output;
    const Sound out = read_sound(dir.file("out.wav"));
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (double hz : {60.0, 1000.0}) {
        const double before = tone_power(in.samples, 0, in.samples.size(), hz, 96000);
        const double after = tone_power(out.samples, 0, out.samples.size(), hz, 96000);
        EXPECT_NEAR(10.0 * log10(after / before), 0.0, 0.5) << hz << " Hz";
    }
}

TEST(HostProcess, GainDenoiseAndLowPassRun) {
    TempDir dir;
    write_sound(dir.file("in.wav"), hum_and_tone(8000, 1.0));
    const Outcome run = dravik("process --quiet --denoise --lowpass 3000 --gain -10 " + dir.file("in.wav") +
                               " " + dir.file("out.wav"));
    ASSERT_EQ(run.status, 0) << run.output;
    const Sound out = read_sound(dir.file("out.wav"));
    EXPECT_EQ(out.rate, 8000);
    EXPECT_EQ(out.samples.size(), 8000u);
}

TEST(HostProcess, StereoIsMixedDown) {
    TempDir dir;
    Sound stereo;
    stereo.rate = 8000;
    stereo.channels = 2;
    for (int i = 0; i < 800; ++i) {
        stereo.samples.push_back(1000);
        stereo.samples.push_back(3000);
    }
    write_sound(dir.file("in.wav"), stereo);
    const Outcome run = dravik("process " + dir.file("in.wav") + " " + dir.file("out.wav"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("mixed down"), std::string::npos) << run.output;
    const Sound out = read_sound(dir.file("out.wav"));
    ASSERT_EQ(out.samples.size(), 800u);
    EXPECT_EQ(out.samples[400], 2000);
}

Sound tone(int rate, double hz, double seconds) {
    Sound s;
    s.rate = rate;
    s.channels = 1;
    for (size_t i = 0; i < static_cast<size_t>(rate * seconds); ++i)
        s.samples.push_back(
            static_cast<short>(lrint(5000.0 * sin(2 * M_PI * hz * static_cast<double>(i) / rate))));
    return s;
}

long reported(const std::string &output, const std::string &label) {
    const size_t at = output.find(label);
    return at == std::string::npos ? -1 : atol(output.c_str() + at + label.size());
}

// Three speakers from files of three rates, their packets held back now and
// then, in virtual time: every frame is sent once the handshake has
// settled, none is lost (the held-back ones come late, and their frames are
// concealed), and each tone is heard.
TEST(HostCall, SimulatedLoopbackCarriesEverySpeaker) {
    TempDir dir;
    const double tones[] = {350.0, 800.0, 1300.0};
    std::string speakers;
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir.file("speaker" + std::to_string(i) + ".wav");
        write_sound(path, tone(8000 + 8000 * i, tones[i], 1.0));  // rates differ: each is converted
        speakers += " --speaker " + path;
    }
    const Outcome run = dravik(
        "call --simulated --virtual-time --quiet --seconds 3 --device-rate 16000 --period 512 "
        "--speakers 0 --reorder 10" +
        speakers + " --record " + dir.file("mix.wav"));
    ASSERT_EQ(run.status, 0) << run.output;
    // Each party's first frames wait for the handshake (two trips over 20 ms links).
    const long frames = reported(run.output, "sent: ");
    EXPECT_GE(frames, 140) << run.output;
    EXPECT_LE(frames, 150) << run.output;
    EXPECT_GT(reported(run.output, "sent: " + std::to_string(frames) + " frames, "), 3 * (frames - 5))
        << run.output;
    EXPECT_NE(run.output.find(" 0 failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("rejected in all: 0\n"), std::string::npos) << run.output;
    EXPECT_EQ(reported(run.output, "playback underruns: "), 0) << run.output;
    for (int i = 1; i <= 3; ++i) {
        const std::string peer = "peer speaker " + std::to_string(i) + " ssrc ";
        const size_t line = run.output.find(peer);
        ASSERT_NE(line, std::string::npos) << run.output;
        const std::string text = run.output.substr(line, run.output.find('\n', line) - line);
        const size_t sender = run.output.find("\nspeaker " + std::to_string(i) + " ssrc ");
        ASSERT_NE(sender, std::string::npos) << run.output;
        const std::string sent = run.output.substr(sender);
        EXPECT_EQ(reported(sent, ": ") + reported(sent, "frames sent, "), 149) << run.output;  // and unsent
        EXPECT_EQ(reported(sent, "handshake messages, "), 0) << run.output;  // lost on the way
        // Counted lost is only what is still on its way at the end (held back behind a later one).
        EXPECT_LE(reported(text, ": ") + reported(text, "received, "), reported(sent, ": ")) << text;
    }

    const Sound mix = read_sound(dir.file("mix.wav"));
    ASSERT_EQ(mix.rate, 16000);
    ASSERT_GE(mix.samples.size(), 40000u);
    const double silence = tone_power(mix.samples, 8000, mix.samples.size(), 2000.0, 16000);
    for (double hz : tones) {
        const double power = tone_power(mix.samples, 8000, mix.samples.size(), hz, 16000);
        EXPECT_GT(10.0 * log10(power / (silence + 1e-9)), 20.0) << hz;
    }
}

TEST(HostCommands, ErrorsAndHelp) {
    TempDir dir;
    struct Case {
        std::string arguments;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"", 2, "usage: dravik"},
        {"--help", 0, "commands:"},
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"process --help", 0, "usage: dravik process"},
        {"process", 2, "IN is required"},
        {"process " + dir.file("in.wav"), 2, "OUT is required"},
        {"process --bogus a b", 2, "unknown option '--bogus'"},
        {"process --gain loud a b", 2, "--gain: wants a number from -60 to 60"},
        {"process --gain=loud a b", 2, "--gain: wants a number from -60 to 60"},
        {"process --rate", 2, "--rate wants a value: HZ"},
        {"process " + dir.file("missing.wav") + " " + dir.file("out.wav"), 1, "cannot read"},
        {"process --highpass 9000 " + dir.file("in.wav") + " " + dir.file("out.wav"), 2,
         "half the sample rate"},
        {"mix --help", 0, "usage: dravik mix"},
        {"mix --seconds=0.1", 0, "samples mixed: 800 "},
        {"mix -d 0.1", 0, "samples mixed: 800 "},
        {"--version", 0, "dravik " DRAVIK_VERSION_TEXT "\n"},
        {"call --help", 0, "usage: dravik call"},
        {"call --help", 0, "--sim-speed N"},
        {"call --speakers 9", 2, "--speakers: wants a whole number from 0 to 8"},
        {"call --device-rate 44110", 2, "multiple of 50 Hz"},
        {"call --frame 30", 2, "--frame: wants 10 or 20, not '30'"},
        {"call --frame 5", 2, "--frame"},
        {"call --frame ten", 2, "--frame"},
        {"call --simulated --quiet --frame 10 --network-rate 22050 --codec l16", 2,
         "with 10 ms frames the rates must be multiples of 100 Hz"},
        {"call --speaker-frame 40", 2, "--speaker-frame"},
        {"call --period 8", 2, "--period: wants a whole number from 16 to 512"},
        {"call --period 1024", 2, "--period: wants a whole number from 16 to 512"},
        {"call --period short", 2, "--period: wants a whole number from 16 to 512"},
        {"call --opus-application fast", 2, "--opus-application"},
        {"call --quiet --seconds 0.2 --capture nowhere --playback nowhere", 1,
         "no capture device with UID 'nowhere'"},
        {"call --simulated --quiet --seconds 0.2 --key-file " + dir.file("missing.key"), 1,
         "cannot read the key file"},
        {"call --simulated --quiet --seconds 0.2 --speaker " + dir.file("missing.wav"), 1, "cannot read"},
        {"process --highpass 30000 " + dir.file("in48k.wav") + " " + dir.file("out.wav"), 2,
         "half the sample rate"},
        {"process --highpass 120:3 a b", 2, "--highpass: wants an even order from 2 to 8"},
        {"process --lowpass 0 a b", 2, "--lowpass: wants a frequency above 0 Hz"},
        {"process " + dir.file("in.wav") + " " + dir.file("out.xyz"), 2, "give --format"},
        {"process --format mp9 a b", 2, "--format: wants one of wav, flac, ogg, au, raw"},
        {"process " + dir.file("in.raw") + " " + dir.file("out.wav"), 2,
         "give its sample rate with --in-rate"},
        {"process --resampler linear a b", 2, "--resampler"},
        {"process --quality 11 a b", 2, "--quality: wants a whole number from 0 to 10"},
        {"call --highpass 30000", 2, "half the sample rate"},
        {"call --record " + dir.file("mix.xyz"), 2, "cannot tell the format"},
        {"call --echo-cancel loud", 2, "--echo-cancel: wants host, front or off, not 'loud'"},
        {"call --simulated --virtual-time --quiet --seconds 1.5 --echo-cancel front", 0,
         "echo canceller: the library's front"},
        {"call --simulated --quiet --sim-speed 4 --seconds 1.5", 0, "echo canceller: host"},
        {"call --virtual-time --quiet --seconds 0.2", 2, "--virtual-time runs on the simulated devices only"},
        {"call --simulated --virtual-time --peer 127.0.0.1:9 --key-file k", 2,
         "--virtual-time runs with the simulated far end only"},
        {"call --simulated --virtual-time --sim-speed 2", 2,
         "--virtual-time and --sim-speed do not go together"},
        {"call --simulated --codec opus --network-rate 22050", 2, "needs a network rate of"},
        {"call --speaker-drift 20000", 2, "--speaker-drift"},
        {"call --simulated --speakers 1 --speaker-drift 1 --speaker-drift 2", 2,
         "--speaker-drift is given for 2 speakers, but the call has 1"},
        {"process --echo-reference " + dir.file("missing.wav") + " " + dir.file("in.wav") + " " +
             dir.file("out.wav"),
         1, "cannot read"},
        {"devices --simulated", 0, "UID: sim-capture"},
        {"devices --simulated", 0, "Device provider: simulated"},
        {"devices --bogus", 2, "unknown option '--bogus'"},
    };
    write_sound(dir.file("in.wav"), hum_and_tone(8000, 0.1));
    write_sound(dir.file("in48k.wav"), hum_and_tone(48000, 0.1));
    host_test::shell("cp " + dir.file("in.wav") + " " + dir.file("in.raw"));
    for (const Case &c : cases) {
        const Outcome run = dravik(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.text), std::string::npos) << c.arguments << "\n" << run.output;
    }
}

}  // namespace
