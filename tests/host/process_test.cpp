// dravik process as a sound tool: filter responses, gain, rate conversion,
// file formats and pipes, float input, bounded memory, and an OUT that is
// never lost or confused with IN.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_tools.h"

namespace {

using namespace host_test;

constexpr int kRate = 48000;
// Each test tone lasts 0.5 s; the last 0.2 s (a whole number of cycles of
// every multiple of 5 Hz) is measured, after the filters have settled.
constexpr size_t kSegment = kRate / 2;
constexpr size_t kMeasured = kRate / 5;
const double kSweepHz[] = {20,   40,   60,   80,   100,  110,  120,   130,   150,
                           200,  300,  500,  700,  1000, 1500, 2000,  2500,  3000,
                           3200, 3400, 3600, 4000, 5000, 7000, 10000, 15000, 20000};

Sound sweep() {
    Sound s;
    s.rate = kRate;
    s.channels = 1;
    for (double hz : kSweepHz)
        for (size_t i = 0; i < kSegment; ++i)
            s.samples.push_back(
                static_cast<short>(lrint(8000.0 * sin(2 * M_PI * hz * static_cast<double>(i) / kRate))));
    return s;
}

// The gain of the file at segment `k` of the sweep, in dB.
double segment_gain(const Sound &in, const Sound &out, size_t k) {
    const size_t end = (k + 1) * kSegment, begin = end - kMeasured;
    return db(tone_power(out.samples, begin, end, kSweepHz[k], kRate) /
              tone_power(in.samples, begin, end, kSweepHz[k], kRate));
}

// A digital Butterworth filter (bilinear transform, prewarped at the corner).
double butterworth_db(bool lowpass, double corner, int order, double hz) {
    const double ratio = tan(M_PI * hz / kRate) / tan(M_PI * corner / kRate);
    return -10.0 * log10(1.0 + pow(lowpass ? ratio : 1.0 / ratio, 2.0 * order));
}

TEST(HostProcessFilters, ButterworthResponseWithoutPeak) {
    struct Case {
        std::string option;
        bool lowpass;
        double corner;
        int order;
    };
    const Case cases[] = {
        {"--highpass 120", false, 120, 2},
        {"--lowpass 3400", true, 3400, 2},
        {"--highpass 120:4", false, 120, 4},
        {"--lowpass=3400:8", true, 3400, 8},
    };
    TempDir dir;
    const Sound in = sweep();
    write_sound(dir.file("sweep.wav"), in);
    for (const Case &c : cases) {
        const Outcome run =
            dravik("process -q " + c.option + " " + dir.file("sweep.wav") + " " + dir.file("out.wav"));
        ASSERT_EQ(run.status, 0) << c.option << "\n" << run.output;
        const Sound out = read_sound(dir.file("out.wav"));
        ASSERT_EQ(out.samples.size(), in.samples.size()) << c.option;
        double loudest = -200;
        for (size_t k = 0; k < sizeof kSweepHz / sizeof kSweepHz[0]; ++k) {
            const double gain = segment_gain(in, out, k);
            const double expected = butterworth_db(c.lowpass, c.corner, c.order, kSweepHz[k]);
            loudest = std::max(loudest, gain);
            if (expected > -40.0) {
                EXPECT_NEAR(gain, expected, 0.2) << c.option << " at " << kSweepHz[k] << " Hz";
            }
            if (kSweepHz[k] == c.corner) {
                EXPECT_NEAR(gain, -3.0, 0.5) << c.option << " at the corner";
            }
        }
        EXPECT_LE(loudest, 0.1) << c.option;
    }
}

// A filter whose design the library refuses at the file's rate (corners of a
// few hertz at high rates) is a usage error naming the lowest whole-hertz
// corner above it that the rate allows; that corner is built, and every whole
// corner between the two is refused too. A built high-pass removes a DC
// offset.
TEST(HostProcessFilters, RefusedDesignIsAnErrorWithTheLowestCornerAllowed) {
    struct Case {
        int rate;
        std::string option, value;
        bool built;
    };
    const Case cases[] = {
        {192000, "--highpass", "2", false},  {192000, "--highpass", "3", false},
        {192000, "--highpass", "4", false},  {192000, "--highpass", "2:4", false},
        {96000, "--highpass", "2", false},   {48000, "--highpass", "1", false},
        {192000, "--lowpass", "2", false},   {192000, "--highpass", "20", true},
        {48000, "--highpass", "20:8", true},
    };
    TempDir dir;
    // Whether `option value` runs at the case's rate, and, for a high-pass
    // that runs, whether the DC offset is gone from the last quarter second.
    auto run = [&](const Case &c, const std::string &value, Outcome *outcome) {
        const std::string in = dir.file("dc" + std::to_string(c.rate) + ".wav"), out = dir.file("out.wav");
        unlink(out.c_str());
        *outcome = dravik("process -q " + c.option + " " + value + " " + in + " " + out);
        if (outcome->status != 0) {
            EXPECT_EQ(file_size(out), -1) << value << ": OUT is written only by a run that filters";
            return;
        }
        const Sound filtered = read_sound(out);
        ASSERT_EQ(filtered.samples.size(), size_t(2 * c.rate)) << value;
        if (c.option != "--highpass") return;
        const auto tail = filtered.samples.begin() + 2 * c.rate - c.rate / 4;
        const int peak = std::max(abs(*std::max_element(tail, filtered.samples.end())),
                                  abs(*std::min_element(tail, filtered.samples.end())));
        EXPECT_LT(peak, 80) << c.option << " " << value << " at " << c.rate << " Hz leaves the DC offset";
    };
    for (const Case &c : cases) {
        Sound dc;
        dc.rate = c.rate;
        dc.channels = 1;
        dc.samples.assign(size_t(2 * c.rate), 8000);
        write_sound(dir.file("dc" + std::to_string(c.rate) + ".wav"), dc);
        Outcome outcome;
        run(c, c.value, &outcome);
        const std::string what = c.option + " " + c.value + " at " + std::to_string(c.rate) + " Hz";
        if (c.built) {
            EXPECT_EQ(outcome.status, 0) << what << "\n" << outcome.output;
            continue;
        }
        EXPECT_EQ(outcome.status, 2) << what << "\n" << outcome.output;
        EXPECT_NE(outcome.output.find(c.option + " " + c.value + " cannot be built at " +
                                      std::to_string(c.rate) + " Hz"),
                  std::string::npos)
            << outcome.output;
        // "(--highpass N[:ORDER])": the suggestion, with the order asked for.
        const size_t at = outcome.output.find("(" + c.option + " ");
        ASSERT_NE(at, std::string::npos) << what << "\n" << outcome.output;
        const std::string suggested = outcome.output.substr(
            at + c.option.size() + 2, outcome.output.find(')', at) - at - c.option.size() - 2);
        const size_t colon = c.value.find(':');
        const std::string order = colon == std::string::npos ? "" : c.value.substr(colon);
        const long lowest = atol(suggested.c_str());
        const double asked = atof(c.value.c_str());
        EXPECT_EQ(suggested, std::to_string(lowest) + order) << what;
        EXPECT_GT(lowest, asked) << what;
        Outcome lowest_run;
        run(c, suggested, &lowest_run);
        EXPECT_EQ(lowest_run.status, 0) << what << ": " << suggested << "\n" << lowest_run.output;
        for (long hz = static_cast<long>(floor(asked)) + 1; hz < lowest; ++hz) {
            Outcome between;
            run(c, std::to_string(hz) + order, &between);
            EXPECT_EQ(between.status, 2) << what << ": " << hz << " Hz is built, below the corner suggested";
        }
    }
}

TEST(HostProcessGain, AmplitudeDecibelsClippingAndNormalization) {
    struct Case {
        std::string options;
        double amplitude;
        double expected_db;  // level of the 1 kHz tone, out over in
        bool clips;
    };
    const Case cases[] = {
        {"--gain 6", 5000, 6.0, false},
        {"--gain=-6", 5000, -6.0, false},
        {"-g 0.5", 5000, 0.5, false},
        {"--gain 20", 8000, 0, true},
        {"--normalize", 5000, 20.0 * log10(32767.0 * pow(10.0, -1.0 / 20.0) / 5000.0), false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        const Sound in = tone(16000, 1000.0, 1.0, c.amplitude);
        write_sound(dir.file("in.wav"), in);
        const Outcome run =
            dravik("process " + c.options + " " + dir.file("in.wav") + " " + dir.file("out.wav"));
        ASSERT_EQ(run.status, 0) << c.options << "\n" << run.output;
        const Sound out = read_sound(dir.file("out.wav"));
        ASSERT_EQ(out.samples.size(), in.samples.size()) << c.options;
        if (c.clips) {
            const double factor = pow(10.0, 20.0 / 20.0);
            long expected = 0;
            for (short v : in.samples) expected += fabs(v * factor) > 32767.0;
            ASSERT_GT(expected, 0);
            EXPECT_NE(run.output.find("warning: " + std::to_string(expected) + " samples clipped"),
                      std::string::npos)
                << c.options << "\n"
                << run.output;
            continue;
        }
        EXPECT_EQ(run.output.find("clipped"), std::string::npos) << c.options << "\n" << run.output;
        const size_t n = in.samples.size();
        EXPECT_NEAR(
            db(tone_power(out.samples, 0, n, 1000, 16000) / tone_power(in.samples, 0, n, 1000, 16000)),
            c.expected_db, 0.05)
            << c.options;
    }
    // --normalize puts the peak at -1 dBFS.
    const Sound normalized = read_sound(dir.file("out.wav"));
    int peak = 0;
    for (short v : normalized.samples) peak = std::max(peak, abs(v));
    EXPECT_NEAR(peak, 32767.0 * pow(10.0, -1.0 / 20.0), 1.0);
}

TEST(HostProcessRate, DownsamplingLeavesNoAlias) {
    struct Case {
        std::string options;
        double max_alias_db;  // what is left of a 9 kHz tone, relative to it
    };
    const Case cases[] = {
        {"", -60.0},
        {"--quality 10", -60.0},
        {"--resampler spline", -20.0},
    };
    TempDir dir;
    const int in_rate = 44100, out_rate = 16000;
    const Sound high = tone(in_rate, 9000.0, 2.0, 10000.0);
    const Sound low = tone(in_rate, 1000.0, 2.0, 10000.0);
    write_sound(dir.file("high.wav"), high);
    write_sound(dir.file("low.wav"), low);
    for (const Case &c : cases) {
        for (const char *name : {"high", "low"}) {
            const Outcome run =
                dravik("process -q --rate 16000 " + c.options + " " + dir.file(name + std::string(".wav")) +
                       " " + dir.file(name + std::string("-16k.wav")));
            ASSERT_EQ(run.status, 0) << c.options << "\n" << run.output;
        }
        const Sound high_out = read_sound(dir.file("high-16k.wav"));
        const Sound low_out = read_sound(dir.file("low-16k.wav"));
        ASSERT_EQ(high_out.samples.size(), 32000u) << c.options;
        ASSERT_EQ(low_out.samples.size(), 32000u) << c.options;
        // Everything that comes out of the 9 kHz tone is alias: its energy
        // over the middle of the file, against the tone's.
        double energy = 0;
        for (size_t i = 8000; i < 24000; ++i)
            energy += static_cast<double>(high_out.samples[i]) * high_out.samples[i];
        EXPECT_LT(db(energy / 16000 / (10000.0 * 10000.0 / 2)), c.max_alias_db) << c.options;
        const double kept = db(tone_power(low_out.samples, 8000, 24000, 1000, out_rate) /
                               tone_power(low.samples, 22050, 66150, 1000, in_rate));
        EXPECT_NEAR(kept, 0.0, 0.2) << c.options;
    }
}

TEST(HostProcessFormats, EveryExtensionRoundTrips) {
    struct Case {
        std::string name;
        std::string options;
        int type;  // SF_FORMAT_TYPEMASK part
        bool lossless;
    };
    const Case cases[] = {
        {"out.wav", "", SF_FORMAT_WAV, true},
        {"out.flac", "", SF_FORMAT_FLAC, true},
        {"out.ogg", "", SF_FORMAT_OGG, false},
        {"out.au", "", SF_FORMAT_AU, true},
        {"out.raw", "", SF_FORMAT_RAW, true},
        {"OUT.FLAC", "", SF_FORMAT_FLAC, true},
        {"out.bin", "--format flac", SF_FORMAT_FLAC, true},
        {"out.wav", "-t au", SF_FORMAT_AU, true},
    };
    TempDir dir;
    const Sound in = tone(16000, 440.0, 1.0, 6000.0);
    write_sound(dir.file("in.wav"), in);
    for (const Case &c : cases) {
        const std::string out_path = dir.file(c.name);
        const Outcome run = dravik("process -q " + c.options + " " + dir.file("in.wav") + " " + out_path);
        ASSERT_EQ(run.status, 0) << c.name << "\n" << run.output;
        SF_INFO raw{};
        raw.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        raw.samplerate = 16000;
        raw.channels = 1;
        const Sound out = read_sound(out_path, c.type == SF_FORMAT_RAW ? &raw : nullptr);
        EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.type) << c.name;
        EXPECT_EQ(out.rate, 16000) << c.name;
        if (c.lossless) {
            EXPECT_EQ(out.samples, in.samples) << c.name;
        } else {
            ASSERT_NEAR(static_cast<double>(out.samples.size()), 16000.0, 100.0) << c.name;
            EXPECT_NEAR(db(tone_power(out.samples, 2000, 14000, 440, 16000) /
                           tone_power(in.samples, 2000, 14000, 440, 16000)),
                        0.0, 0.5)
                << c.name;
        }
    }
    // A headerless input with its layout, and several output channels.
    const Outcome raw_in =
        dravik("process -q --in-rate 16000 -c 2 " + dir.file("out.raw") + " " + dir.file("stereo.wav"));
    ASSERT_EQ(raw_in.status, 0) << raw_in.output;
    const Sound stereo = read_sound(dir.file("stereo.wav"));
    ASSERT_EQ(stereo.channels, 2);
    ASSERT_EQ(stereo.samples.size(), 2 * in.samples.size());
    for (size_t i = 0; i < in.samples.size(); i += 97) {
        EXPECT_EQ(stereo.samples[2 * i], in.samples[i]);
        EXPECT_EQ(stereo.samples[2 * i + 1], in.samples[i]);
    }
}

TEST(HostProcessFormats, PipesCarryOnlyAudio) {
    TempDir dir;
    const Sound in = tone(16000, 440.0, 1.0, 6000.0);
    write_sound(dir.file("in.wav"), in);
    const std::string in_path = dir.file("in.wav");
    // Standard input to standard output and through a second process.
    ASSERT_EQ(shell("cat " + in_path + " | " DRAVIK_BINARY " process - - --format wav 2>" + dir.file("err1") +
                    " | " + DRAVIK_BINARY " process - " + dir.file("piped.wav") + " 2>" + dir.file("err2")),
              0)
        << file_bytes(dir.file("err1")) << file_bytes(dir.file("err2"));
    EXPECT_EQ(read_sound(dir.file("piped.wav")).samples, in.samples);
    // What goes to standard output is the file and nothing else: the summary is on stderr.
    ASSERT_EQ(shell(DRAVIK_BINARY " process " + in_path + " - >" + dir.file("stdout.wav") + " 2>" +
                    dir.file("err3")),
              0);
    EXPECT_EQ(file_bytes(dir.file("stdout.wav")), file_bytes(in_path));
    EXPECT_NE(file_bytes(dir.file("err3")).find("16000 samples at 16000 Hz"), std::string::npos);
    // Raw through a pipe, read back with its layout.
    ASSERT_EQ(shell(DRAVIK_BINARY " process -q " + in_path +
                    " - -t raw | " DRAVIK_BINARY " process -q --in-rate 16000 - " + dir.file("from-raw.wav")),
              0);
    EXPECT_EQ(read_sound(dir.file("from-raw.wav")).samples, in.samples);
}

TEST(HostProcessFormats, FloatFilesKeepTheirLevel) {
    const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_DOUBLE};
    TempDir dir;
    for (int format : formats) {
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = format;
        std::vector<double> samples(16000);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.25 * sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000);
        SNDFILE *file = sf_open(dir.file("float.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_write_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
        const Outcome run = dravik("process -q " + dir.file("float.wav") + " " + dir.file("out.wav"));
        ASSERT_EQ(run.status, 0) << run.output;
        const Sound out = read_sound(dir.file("out.wav"));
        ASSERT_EQ(out.samples.size(), samples.size());
        const double expected = 0.25 * 32768.0;
        EXPECT_NEAR(db(tone_power(out.samples, 0, 16000, 1000, 16000) / (expected * expected / 4)), 0.0, 0.05)
            << format;
    }
}

// Memory does not grow with the file's length: an hour takes no more than a
// minute does, give or take 16 MB (a sanitizer's own share, tens of MB, is in
// both).
TEST(HostProcessLimits, AnHourStreamsInBoundedMemory) {
    TempDir dir;
    const Sound second = tone(48000, 440.0, 1.0, 8000.0);
    auto write_seconds = [&](const std::string &path, int seconds) {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        for (int s = 0; s < seconds; ++s) sf_write_short(file, second.samples.data(), 48000);
        sf_close(file);
    };
    long rss_kb[2] = {0, 0};
    const int lengths[2] = {60, 3600};
    for (int i = 0; i < 2; ++i) {
        const std::string in_path = dir.file("in.wav"), out_path = dir.file("out.flac");
        write_seconds(in_path, lengths[i]);
        Child child({"process", "-q", "--highpass", "120", "--rate", "16000", in_path, out_path},
                    dir.file("output.txt"));
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait(550.0));
        ASSERT_EQ(child.exit_status(), 0) << file_bytes(dir.file("output.txt"));
        rss_kb[i] = child.max_rss_kb();
        SF_INFO info{};
        SNDFILE *out = sf_open(out_path.c_str(), SFM_READ, &info);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(info.frames, lengths[i] * 16000LL);
        sf_close(out);
    }
    EXPECT_LT(rss_kb[1], rss_kb[0] + 16 * 1024) << "a minute: " << rss_kb[0] << " kB, an hour: " << rss_kb[1];
}

TEST(HostProcessLimits, AbsurdRatesAreRefused) {
    TempDir dir;
    for (unsigned rate : {2147483647u, 1u}) {
        // A valid file whose header is then made to claim `rate`.
        write_sound(dir.file("in.wav"), tone(8000, 440.0, 0.1, 1000.0));
        std::string bytes = file_bytes(dir.file("in.wav"));
        ASSERT_EQ(bytes.compare(36, 4, "data"), 0);
        for (int b = 0; b < 4; ++b) bytes[24 + b] = static_cast<char>(rate >> (8 * b));
        const unsigned byte_rate = rate * 2;
        for (int b = 0; b < 4; ++b) bytes[28 + b] = static_cast<char>(byte_rate >> (8 * b));
        FILE *f = fopen(dir.file("in.wav").c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        for (const std::string &command :
             {"process --denoise " + dir.file("in.wav") + " " + dir.file("out.wav"),
              "call --simulated --quiet --seconds 0.2 --speakers 0 --speaker " + dir.file("in.wav")}) {
            const Outcome run = dravik(command);
            EXPECT_EQ(run.status, 1) << command << "\n" << run.output;
            EXPECT_NE(run.output.find("sample rate of " + std::to_string(rate) + " Hz"), std::string::npos)
                << command << "\n"
                << run.output;
        }
    }
}

// OUT is replaced only by a complete file: killing or interrupting the run
// leaves the old OUT byte for byte.
TEST(HostProcessSafety, InterruptedRunLeavesOutAsItWas) {
    TempDir dir;
    write_sound(dir.file("in.wav"), tone(48000, 440.0, 4.0, 8000.0));
    const std::string in_bytes = file_bytes(dir.file("in.wav"));
    for (int sig : {SIGKILL, SIGINT, SIGTERM}) {
        write_sound(dir.file("out.wav"), tone(8000, 1000.0, 0.5, 3000.0));
        const std::string before = file_bytes(dir.file("out.wav"));
        // Standard input from a pipe that is only half written: the run is
        // certainly under way and not finished when the signal comes.
        Child child({"process", "-q", "--highpass", "120", "-", dir.file("out.wav")}, dir.file("output.txt"),
                    true);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.write_input(in_bytes.substr(0, in_bytes.size() / 2)));
        ASSERT_TRUE(wait_for(
            [&] { return shell("ls -a " + dir.path() + " | grep -q '^\\.out\\.wav\\.'") == 0; }, 60.0));
        child.signal(sig);
        ASSERT_TRUE(child.wait(60.0));
        EXPECT_EQ(child.exit_status(), 128 + sig) << sig;
        EXPECT_EQ(file_bytes(dir.file("out.wav")), before) << sig;
        if (sig != SIGKILL) {  // a caught signal also removes the temporary file
            EXPECT_NE(shell("ls -a " + dir.path() + " | grep -q '^\\.out\\.wav\\.'"), 0) << sig;
            EXPECT_NE(file_bytes(dir.file("output.txt")).find("left as it was"), std::string::npos) << sig;
        }
        shell("rm -f " + dir.path() + "/.out.wav.*");
    }
}

TEST(HostProcessSafety, OutNamingInIsRefused) {
    TempDir dir;
    write_sound(dir.file("in.wav"), tone(8000, 440.0, 0.5, 3000.0));
    const std::string before = file_bytes(dir.file("in.wav"));
    ASSERT_EQ(shell("ln -s in.wav " + dir.file("link.wav") + " && ln " + dir.file("in.wav") + " " +
                    dir.file("hard.wav")),
              0);
    for (const std::string &out :
         {dir.file("in.wav"), dir.path() + "/./in.wav", dir.file("link.wav"), dir.file("hard.wav")}) {
        const Outcome run = dravik("process --gain 6 " + dir.file("in.wav") + " " + out);
        EXPECT_EQ(run.status, 2) << out << "\n" << run.output;
        EXPECT_NE(run.output.find("same file as IN"), std::string::npos) << run.output;
        EXPECT_EQ(file_bytes(dir.file("in.wav")), before) << out;
    }
    // Through a link to another file, the file linked to is replaced.
    write_sound(dir.file("target.wav"), tone(8000, 440.0, 0.1, 3000.0));
    ASSERT_EQ(shell("ln -s target.wav " + dir.file("to-target.wav")), 0);
    ASSERT_EQ(dravik("process -q " + dir.file("in.wav") + " " + dir.file("to-target.wav")).status, 0);
    EXPECT_EQ(file_bytes(dir.file("target.wav")), before);
    EXPECT_EQ(shell("test -L " + dir.file("to-target.wav")), 0);
}

}  // namespace
