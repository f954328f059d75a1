// dravik call as a recorder: recordings that stay readable however the call
// ends, Ogg recordings that other decoders read, remote speakers from float
// files, and the key file's permissions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <set>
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
            EXPECT_NE(output.find("sent: "), std::string::npos) << output;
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

// The page structure of an Ogg file (RFC 3533): pages must follow one another
// from the first byte to the last, and one logical stream runs from its
// beginning-of-stream page to its end-of-stream page.
struct OggLayout {
    int pages = 0;
    std::set<uint32_t> serials;
    int bos_pages = 0, eos_pages = 0;
    bool bos_first = false, eos_last = false;
    bool in_sequence = true;  // page sequence numbers 0, 1, 2...
    bool whole = true;        // nothing but pages, none cut short
};

uint32_t little_endian_32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

OggLayout ogg_layout(const std::string &bytes) {
    constexpr size_t kHeader = 27;
    OggLayout layout;
    for (size_t at = 0; at < bytes.size();) {
        const auto *page = reinterpret_cast<const unsigned char *>(bytes.data() + at);
        const size_t left = bytes.size() - at;
        if (left < kHeader || bytes.compare(at, 4, "OggS") != 0 || left < kHeader + page[26]) {
            layout.whole = false;
            break;
        }
        size_t body = 0;
        for (size_t i = 0; i < page[26]; ++i) body += page[kHeader + i];
        const size_t length = kHeader + page[26] + body;
        if (left < length) {
            layout.whole = false;
            break;
        }
        const bool bos = page[5] & 2, eos = page[5] & 4;
        layout.bos_pages += bos;
        layout.eos_pages += eos;
        if (layout.pages == 0) layout.bos_first = bos;
        layout.eos_last = eos;
        layout.in_sequence = layout.in_sequence && little_endian_32(page + 18) == uint32_t(layout.pages);
        layout.serials.insert(little_endian_32(page + 14));
        ++layout.pages;
        at += length;
    }
    return layout;
}

bool have_oggdec() { return shell("command -v oggdec >/dev/null 2>&1") == 0; }

// A clean call recorded as Ogg Vorbis, the mix with --record and the voice
// sent with --record-sent: the file is one logical stream, decoding it to its
// end gives every sample the call reports, and its tone has the level of the
// same call recorded as WAV.
TEST(HostCallRecording, OggRecordingsAreOneStreamDecodedToTheEnd) {
    constexpr int kNetworkRate = 16000;
    constexpr int kFrame = kNetworkRate / 50;
    constexpr double kToneHz = 1000.0;
    TempDir dir;
    write_sound(dir.file("tone.wav"), tone(kNetworkRate, kToneHz, 3.0, 8000.0));
    struct Case {
        std::string what, arguments;  // the recording's path follows the arguments
    };
    const Case cases[] = {
        {"mix", "--speakers 0 --speaker " + dir.file("tone.wav") + " --record"},
        // A simulated speaker takes the stream in the handshake, so frames go out.
        {"sent", "--speakers 1 --sim-tone 1000 --record-sent"},
    };
    // Tone level of the second half second of a recording, after the chain
    // has settled.
    auto level_db = [&](const Sound &recording) {
        const size_t end = recording.samples.size(), begin = end - kNetworkRate / 2;
        return db(tone_power(recording.samples, begin, end, kToneHz, kNetworkRate));
    };
    for (const Case &c : cases) {
        const std::string ogg = dir.file(c.what + ".ogg"), wav = dir.file(c.what + ".wav");
        const Outcome run = dravik("call --simulated --quiet --seconds 2 " + c.arguments + " " + ogg);
        ASSERT_EQ(run.status, 0) << c.what << "\n" << run.output;
        const Outcome reference = dravik("call --simulated --quiet --seconds 2 " + c.arguments + " " + wav);
        ASSERT_EQ(reference.status, 0) << c.what << "\n" << reference.output;

        const OggLayout layout = ogg_layout(file_bytes(ogg));
        EXPECT_TRUE(layout.whole) << c.what;
        EXPECT_GE(layout.pages, 3) << c.what;
        EXPECT_EQ(layout.serials.size(), 1u) << c.what << ": logical streams";
        EXPECT_EQ(layout.bos_pages, 1) << c.what;
        EXPECT_EQ(layout.eos_pages, 1) << c.what;
        EXPECT_TRUE(layout.bos_first && layout.eos_last && layout.in_sequence) << c.what;

        const Sound decoded = read_sound(ogg);
        ASSERT_EQ(decoded.format, SF_FORMAT_OGG | SF_FORMAT_VORBIS) << c.what;
        ASSERT_EQ(decoded.rate, kNetworkRate) << c.what;
        const long expected = c.what == "mix" ? reported(run.output, "mix recorded to " + ogg + ": ")
                                              : kFrame * reported(run.output, "sent: ");
        EXPECT_EQ(static_cast<long>(decoded.samples.size()), expected) << c.what << "\n" << run.output;
        const Sound plain = read_sound(wav);
        ASSERT_GE(decoded.samples.size(), size_t{kNetworkRate}) << c.what;
        ASSERT_GE(plain.samples.size(), size_t{kNetworkRate}) << c.what;
        EXPECT_GT(level_db(plain), db(8000.0 * 8000.0 / 4) - 20.0) << c.what << ": the tone is recorded";
        EXPECT_NEAR(level_db(decoded), level_db(plain), 1.0) << c.what;

        if (have_oggdec()) {
            ASSERT_EQ(shell("oggdec --quiet -o " + dir.file("decoded.wav") + " " + ogg), 0) << c.what;
            EXPECT_EQ(read_sound(dir.file("decoded.wav")).samples.size(), decoded.samples.size()) << c.what;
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
            dravik("call --simulated --virtual-time --quiet --codec l16 --seconds 2 --speakers 0 --speaker " +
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
        const Outcome run = dravik("call --simulated --virtual-time --quiet --seconds 0.2 --key-file " +
                                   c.path + (c.allow_shared ? " --allow-shared-key-file" : ""));
        EXPECT_EQ(run.status, c.status) << c.path << " " << std::oct << c.mode << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.path << "\n" << run.output;
    }
}

}  // namespace
