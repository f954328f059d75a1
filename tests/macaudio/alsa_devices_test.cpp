// Real ALSA devices through the sound library, on a rig of ALSA's own plugins:
// a `file` PCM over `null` with an input file captures a known signal, one
// without writes what it plays to a file, and a `null` PCM discards. ALSA reads only the rig's
// configuration (ALSA_CONFIG_PATH), and the ALSA provider is chosen by name, so
// the machine's own devices and sound server play no part.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_stream.h"
#include "sound_support.h"

namespace {

using sound_test::close_library;
using sound_test::output_of;
using sound_test::wait_for;
using Samples = std::vector<int16_t>;

Samples ramp_signal(size_t count) {
    Samples s(count);
    for (size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    return s;
}

void write_raw(const std::string &path, const Samples &samples) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
}

Samples read_raw(const std::string &path, size_t max) {
    Samples s(max);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char *>(s.data()), static_cast<std::streamsize>(max * 2));
    s.resize(static_cast<size_t>(in.gcount()) / 2);
    return s;
}

class AlsaRig : public ::testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/dravik-alsa-XXXXXX";
        dir_ = mkdtemp(pattern);
        signal_ = ramp_signal(48000);
        write_raw(dir_ + "/in.raw", signal_);
        std::ofstream(dir_ + "/asound.conf")
            << "pcm.rig_capture {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n"
               "  infile \""
            << dir_
            << "/in.raw\"\n  format \"raw\"\n"
               "  hint { show on description \"Rig capture\" }\n}\n"
               "pcm.rig_playback {\n  type file\n  slave.pcm { type null }\n"
               "  file \""
            << dir_
            << "/out.raw\"\n  format \"raw\"\n"
               "  hint { show on description \"Rig playback\" }\n}\n"
               "pcm.rig_sink {\n  type null\n  hint { show on description \"Rig sink\" }\n}\n"
               "pcm.rig_missing {\n  type hw\n  card 99\n  hint { show on description \"Missing card\" "
               "}\n}\n";
        setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
        setenv("DRAVIK_AUDIO_PROVIDER", "alsa", 1);
        output_of([] {
            sound_init();
            sound_enumerateDevices();
        });
    }
    void TearDown() override {
        close_library();
        unsetenv("DRAVIK_AUDIO_PROVIDER");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string dir_;
    Samples signal_;
};

struct Entry {
    std::string name, uid;
};

std::vector<Entry> entries(int count, void (*get)(char *, char *, int)) {
    std::vector<Entry> list;
    std::vector<char> name(4096), uid(4096);
    for (int i = 0; i < count; ++i) {
        get(name.data(), uid.data(), i);
        list.push_back({name.data(), uid.data()});
    }
    return list;
}

TEST_F(AlsaRig, ListsThePcmsThatOpenNewestFirst) {
    // `default` and the missing card do not open here, so they are not listed.
    for (auto list : {entries(sound_getRecordDeviceCount(), sound_getRecordDeviceName),
                      entries(sound_getPlaybackDeviceCount(), sound_getPlaybackDeviceName)}) {
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].uid, "rig_sink");
        EXPECT_EQ(list[1].uid, "rig_playback");
        EXPECT_EQ(list[1].name, "Rig playback");
        EXPECT_EQ(list[2].uid, "rig_capture");
        EXPECT_EQ(list[2].name, "Rig capture");
    }
}

TEST_F(AlsaRig, CaptureDeliversTheFileInOrder) {
    output_of([] {
        ASSERT_EQ(sound_initRecord("rig_capture"), 1);
        ASSERT_EQ(sound_setupRecordDevice(48000, 16, 1), 1);  // a second of the paced file
        ASSERT_EQ(sound_record(), 1);
    });
    ASSERT_TRUE(wait_for([] { return sound_getRecordBufferlen() >= 48000; }));
    output_of([] { sound_exitRecord(); });
    Samples captured(48000);
    sound_inputData(captured.data(), 48000);
    EXPECT_EQ(captured, signal_);
}

TEST_F(AlsaRig, PlaybackWritesExactlyWhatWasQueued) {
    const Samples queued(signal_.begin(), signal_.begin() + 20000);
    sound_outputData(const_cast<int16_t *>(queued.data()), static_cast<int32_t>(queued.size()));
    output_of([] {
        ASSERT_EQ(sound_initPlayback("rig_playback"), 1);
        ASSERT_EQ(sound_setupPlaybackDevice(48000, 16, 1), 1);
        ASSERT_EQ(sound_play(), 1);
    });
    ASSERT_TRUE(wait_for([] { return sound_getPlayBufferlen() == 0; }));
    output_of([] { sound_exitPlayback(); });
    // The FIFO pads with silence once it is empty.
    const Samples written = read_raw(dir_ + "/out.raw", 30000);
    ASSERT_GE(written.size(), 20000u);
    EXPECT_EQ(Samples(written.begin(), written.begin() + 20000), queued);
    EXPECT_EQ(Samples(written.begin() + 20000, written.end()), Samples(written.size() - 20000, 0));
}

TEST_F(AlsaRig, StartStopCyclesAndRestarts) {
    output_of([] {
        ASSERT_EQ(sound_initRecord("rig_capture"), 1);
        ASSERT_EQ(sound_initPlayback("rig_sink"), 1);
        ASSERT_EQ(sound_setupPlaybackDevice(16000, 16, 1), 1);
    });
    for (int cycle = 0; cycle < 50; ++cycle) {
        output_of([] {
            ASSERT_EQ(sound_setupRecordDevice(16000, 16, 1), 1);
            ASSERT_EQ(sound_record(), 1);
            ASSERT_EQ(sound_play(), 1);
            sound_exitRecord();
            sound_exitPlayback();
        });
        ASSERT_FALSE(HasFailure()) << "cycle " << cycle;
    }
    // Each start replays the input file from its beginning.
    Samples drain(100000);
    sound_inputData(drain.data(), 100000);
    output_of([] {
        ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
        ASSERT_EQ(sound_record(), 1);
    });
    ASSERT_TRUE(wait_for([] { return sound_getRecordBufferlen() >= 1000; }));
    Samples first(1000);
    sound_inputData(first.data(), 1000);
    EXPECT_EQ(first, Samples(signal_.begin(), signal_.begin() + 1000));
}

TEST_F(AlsaRig, ADeviceThatDoesNotOpenFailsToStart) {
    // Declared to ALSA but absent: it is not listed, so it cannot be opened.
    EXPECT_EQ(output_of([] { EXPECT_EQ(sound_initRecord("rig_missing"), 0); }),
              "Audio error: Device 'rig_missing' not found\n");
}

}  // namespace

namespace {

// Keeps this thread, and the threads it starts, on the core it runs on.
class OneCore {
   public:
    OneCore() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }

   private:
    cpu_set_t saved_;
};

// PCMs that never block (a discarding sink, files over it): each I/O thread
// keeps to its stream's clock, with every thread on one core (where a
// real-time thread that never waits would starve the rest), and stop returns
// within a few periods. The bound on stop is generous for loaded machines;
// the measured times are printed.
TEST_F(AlsaRig, StreamsThatNeverBlockKeepToTheirClockOnOneCore) {
    struct Row {
        const char *uid;
        bool isInput;
    };
    const Row table[] = {
        {"rig_sink", false}, {"rig_sink", true}, {"rig_playback", false}, {"rig_capture", true}};
    constexpr double kRate = 48000;
    OneCore pinned;
    for (const Row &row : table) {
        const std::string what = std::string(row.uid) + (row.isInput ? " capture" : " playback");
        sound_test::PlatformStream stream(sound_test::device_with_uid(row.uid), row.isInput, kRate);
        ASSERT_TRUE(stream.ok()) << what;
        ASSERT_EQ(stream.start(), PLAT_OK) << what;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stream.framesAfterFirst() < 2 * kRate && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(stream.stop(), PLAT_OK) << what;
        const double stop_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count();
        ASSERT_GE(stream.framesAfterFirst(), 2 * kRate) << what << ": two seconds did not pass within 30 s";
        const double rate = static_cast<double>(stream.framesAfterFirst()) / stream.secondsAfterFirst();
        printf("%s: %.0f frames per second, stop took %.1f ms\n", what.c_str(), rate, stop_ms);
        RecordProperty(std::string(row.uid) + (row.isInput ? "_capture" : "_playback") + "_stop_ms",
                       std::to_string(stop_ms));
        EXPECT_NEAR(rate, kRate, 0.05 * kRate) << what;
        EXPECT_LE(stop_ms, 500.0) << what;
    }
}

}  // namespace
