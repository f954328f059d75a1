// dravik call as a recorder: recordings that stay readable however the call
// ends, remote speakers from float files, and the key file's permissions.
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host_tools.h"

namespace {

using namespace host_test;

long reported(const std::string &output, const std::string &label) {
    const size_t at = output.find(label);
    return at == std::string::npos ? -1 : atol(output.c_str() + at + label.size());
}

bool have_python() {
    return shell("command -v python3 >/dev/null 2>&1 && python3 -c 'import wave' 2>/dev/null") == 0;
}

long python_wave_frames(const std::string &path) {
    FILE *pipe =
        popen(("python3 -c \"import wave, sys; print(wave.open(sys.argv[1]).getnframes())\" '" + path + "'")
                  .c_str(),
              "r");
    if (!pipe) return -1;
    char line[64] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    return got ? atol(line) : -1;
}

// The call is stopped once its recording has grown, and the recording holds
// what was written until then.
TEST(HostCallRecording, StaysReadableWhenTheCallIsStopped) {
    struct Case {
        std::string name;
        int sig;
        int format;  // SF_FORMAT_TYPEMASK part
    };
    const Case cases[] = {
        {"rec.wav", SIGINT, SF_FORMAT_WAV},
        {"rec.wav", SIGTERM, SF_FORMAT_WAV},
        {"rec.flac", SIGINT, SF_FORMAT_FLAC},
        {"rec.wav", SIGKILL, SF_FORMAT_WAV},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file(c.name);
        Child child(
            {"call", "--simulated", "--quiet", "--seconds", "600", "--speakers", "2", "--record", path},
            dir.file("output.txt"));
        ASSERT_TRUE(child.started());
        // A second of audio at the network rate has been written.
        ASSERT_TRUE(wait_for([&] { return file_size(path) > 32000; }, 120.0))
            << c.name << "\n"
            << file_bytes(dir.file("output.txt"));
        child.signal(c.sig);
        ASSERT_TRUE(child.wait(120.0)) << c.name;
        const std::string output = file_bytes(dir.file("output.txt"));
        SF_INFO info{};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << c.name << " " << c.sig << ": " << sf_strerror(nullptr);
        sf_close(file);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.format) << c.name;
        EXPECT_EQ(info.samplerate, 16000);
        EXPECT_GE(info.frames, 16000) << c.name << " " << c.sig;
        if (c.sig == SIGKILL) {
            EXPECT_EQ(child.exit_status(), 128 + SIGKILL);
        } else {
            EXPECT_TRUE(child.exit_status() == 0 || child.exit_status() == 128 + c.sig)
                << child.exit_status();
            EXPECT_NE(output.find("uplink: "), std::string::npos) << output;
            EXPECT_NE(output.find("cpu: "), std::string::npos) << output;
            EXPECT_EQ(reported(output, "mix recorded to " + path + ": "), info.frames) << output;
        }
        if (c.format == SF_FORMAT_WAV) {
            // The header tells the frames the data holds (16-bit mono).
            EXPECT_LE(44 + 2 * info.frames, file_size(path));
            EXPECT_GE(44 + 2 * info.frames + 2 * 320, file_size(path));
            if (have_python()) {
                EXPECT_EQ(python_wave_frames(path), info.frames) << c.name << " " << c.sig;
            }
        }
    }
}

TEST(HostCallRecording, FloatSpeakerKeepsItsLevel) {
    TempDir dir;
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_DOUBLE}) {
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = format;
        std::vector<double> samples(16000);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.25 * sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000);
        SNDFILE *file = sf_open(dir.file("voice.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        sf_write_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(file);
        const Outcome run =
            dravik("call --simulated --quiet --sim-speed 4 --seconds 2 --speakers 0 --speaker " +
                   dir.file("voice.wav") + " --record " + dir.file("mix.wav"));
        ASSERT_EQ(run.status, 0) << run.output;
        const Sound mix = read_sound(dir.file("mix.wav"));
        ASSERT_GE(mix.samples.size(), 24000u);
        const double expected = 0.25 * 32768.0;
        EXPECT_NEAR(db(tone_power(mix.samples, 8000, 24000, 1000, 16000) / (expected * expected / 4)), 0.0,
                    0.5)
            << format;
    }
}

// A key file open to its group or others is refused unless the call says
// --allow-shared-key-file; one that is not a regular file is refused at
// once (a FIFO with no writer would block the call for ever).
TEST(HostCallKeyFile, OnlyPrivateRegularKeyFilesAreTaken) {
    TempDir dir;
    const std::string key = dir.file("call.key");
    FILE *f = fopen(key.c_str(), "w");
    fputs("000102030405060708090a0b0c0d0e0f\n", f);
    fclose(f);
    const std::string fifo = dir.file("call.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        mode_t mode;
        bool allow_shared;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {key, 0600, false, 0, ""},
        {key, 0400, false, 0, ""},
        {key, 0640, false, 1, "chmod 600"},
        {key, 0644, false, 1, "--allow-shared-key-file"},
        {key, 0644, true, 0, ""},
        {fifo, 0600, false, 1, "not a regular file"},
        {dir.file(""), 0700, false, 1, "is a directory"},
    };
    for (const Case &c : cases) {
        chmod(c.path.c_str(), c.mode);
        const Outcome run = dravik("call --simulated --quiet --sim-speed 4 --seconds 0.2 --key-file " +
                                   c.path + (c.allow_shared ? " --allow-shared-key-file" : ""));
        EXPECT_EQ(run.status, c.status) << c.path << " " << std::oct << c.mode << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.path << "\n" << run.output;
    }
}

}  // namespace
