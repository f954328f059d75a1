// Capture and playback through the simulated devices on the manual clock:
// order and padding, overflow, stream formats, stop and restart, and the
// capture buffer's lifetime.
#include <numeric>

#include "sound_support.h"

namespace {

using namespace sound_test;

std::vector<int16_t> ramp(size_t count, int16_t first = 1) {
    std::vector<int16_t> out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

class Streams : public SoundTest {
   protected:
    void SetUp() override {
        SoundTest::SetUp();
        start_library();
        open_streams();
    }
};

TEST_F(Streams, CapturedFramesArriveInOrderWithZeroPadding) {
    const std::vector<int16_t> signal = ramp(100);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 0), PLAT_OK);
    start_streams();
    ASSERT_EQ(dravik_sim_step(kMic, 1, 100), PLAT_OK);
    EXPECT_EQ(sound_getRecordBufferlen(), 100);
    std::vector<int16_t> expected = signal;
    expected.resize(512, 0);
    EXPECT_EQ(take_input(512), expected);
    EXPECT_EQ(sound_getRecordBufferlen(), 0);
}

TEST_F(Streams, CaptureAcrossPeriodsAndReadsOfOtherSizes) {
    const std::vector<int16_t> signal = ramp(1800);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 0), PLAT_OK);
    start_streams();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    std::vector<int16_t> got;
    for (int i = 0; i < 7; ++i) {
        std::vector<int16_t> part = take_input(300);
        got.insert(got.end(), part.begin(), part.end());
    }
    std::vector<int16_t> expected = signal;
    expected.resize(2100, 0);  // 2048 captured (the feed's tail is silence), then padding
    EXPECT_EQ(got, expected);
}

TEST_F(Streams, PlaybackReachesTheDevicePaddedWithSilence) {
    const std::vector<int16_t> samples = ramp(700, -300);
    start_streams();
    ASSERT_EQ(sound_outputData(samples.data(), 700), 1);
    EXPECT_EQ(sound_getPlayBufferlen(), 700);
    ASSERT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_OK);
    ASSERT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_OK);
    std::vector<int16_t> expected = samples;
    expected.resize(1024, 0);
    EXPECT_EQ(read_played(kHeadset), expected);
    EXPECT_EQ(sound_getPlayBufferlen(), 0);
}

TEST_F(Streams, PlaybackOverflowKeepsTheFirstQueueSizeSamples) {
    const std::vector<int16_t> samples = ramp(150000);
    EXPECT_EQ(QUEUE_SIZE, 100000);
    EXPECT_EQ(sound_outputData(samples.data(), 150000), 1);
    EXPECT_EQ(sound_getPlayBufferlen(), 100000);
    start_streams();
    ASSERT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_OK);
    EXPECT_EQ(read_played(kHeadset), std::vector<int16_t>(samples.begin(), samples.begin() + 512));
}

// An undrained capture FIFO keeps its oldest QUEUE_SIZE samples and drops new audio.
TEST_F(Streams, UndrainedCaptureKeepsTheOldestSamples) {
    const std::vector<int16_t> signal = ramp(30000);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 1), PLAT_OK);
    start_streams();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    EXPECT_EQ(sound_getRecordBufferlen(), QUEUE_SIZE);
    std::vector<int16_t> all(static_cast<size_t>(QUEUE_SIZE));
    ASSERT_EQ(sound_inputData(all.data(), QUEUE_SIZE), 1);
    for (size_t i = 0; i < all.size(); i += 997) ASSERT_EQ(all[i], signal[i % signal.size()]) << i;
    EXPECT_EQ(all.back(), signal[(all.size() - 1) % signal.size()]);
}

TEST_F(Streams, LoopbackCarriesPlaybackIntoCapture) {
    ASSERT_EQ(dravik_sim_feed_loopback(kMic, kHeadset), PLAT_OK);
    start_streams();
    const std::vector<int16_t> samples = ramp(512, 1000);
    ASSERT_EQ(sound_outputData(samples.data(), 512), 1);
    ASSERT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_OK);
    ASSERT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    EXPECT_EQ(take_input(512), samples);
}

struct FormatCase {
    uint32_t rate, bits, channels;
    uint32_t bytesPerFrame;
};

TEST_F(Streams, StreamFormatFields) {
    const FormatCase cases[] = {
        {8000, 16, 1, 2}, {44100, 24, 2, 6}, {48000, 16, 2, 4}, {1000, 8, 1, 1}, {384000, 32, 32, 128}};
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bits << "/" << c.channels);
        output_of([&] {
            ASSERT_EQ(sound_setupRecordDevice(c.rate, c.bits, c.channels), 1);
            ASSERT_EQ(sound_setupPlaybackDevice(c.rate, c.bits, c.channels), 1);
            ASSERT_EQ(sound_record(), 1);
            ASSERT_EQ(sound_play(), 1);
        });
        for (PlatBool isInput : {PlatBool{1}, PlatBool{0}}) {
            PlatStreamFormat f{};
            ASSERT_EQ(dravik_sim_stream_format(isInput ? kMic : kHeadset, isInput, &f), PLAT_OK);
            EXPECT_EQ(f.mSampleRate, static_cast<double>(c.rate));
            EXPECT_EQ(f.mFormatID, PLAT_FOURCC('l', 'p', 'c', 'm'));
            EXPECT_EQ(f.mFormatFlags, 12u);
            EXPECT_EQ(f.mBytesPerPacket, c.bytesPerFrame);
            EXPECT_EQ(f.mFramesPerPacket, 1u);
            EXPECT_EQ(f.mBytesPerFrame, c.bytesPerFrame);
            EXPECT_EQ(f.mChannelsPerFrame, c.channels);
            EXPECT_EQ(f.mBitsPerChannel, c.bits);
        }
        stop_streams();
    }
}

// Formats no provider runs are refused at the format step: set-up prints its
// failure and returns 0, and the unit keeps the format it had.
TEST_F(Streams, SetUpRefusesFormatsNoDeviceTakes) {
    const FormatCase refused[] = {
        {8000, 0, 1, 0},     {8000, 7, 1, 0}, {8000, 12, 2, 0}, {8000, 16, 0, 0},   {8000, 16, 33, 0},
        {8000, 16, 1000, 0}, {1, 16, 1, 0},   {999, 16, 1, 0},  {384001, 16, 1, 0}, {1000000000, 16, 1, 0}};
    for (const FormatCase &c : refused) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bits << "/" << c.channels);
        int record = -1, playback = -1;
        const std::string text = output_of([&] {
            record = sound_setupRecordDevice(c.rate, c.bits, c.channels);
            playback = sound_setupPlaybackDevice(c.rate, c.bits, c.channels);
        });
        EXPECT_EQ(record, 0);
        EXPECT_EQ(playback, 0);
        EXPECT_EQ(text,
                  "Audio error: Could not set streaming format for recording\n"
                  "Audio error: Could not set streaming format for playback\n");
    }
    start_streams();
    PlatStreamFormat f{};
    ASSERT_EQ(dravik_sim_stream_format(kMic, 1, &f), PLAT_OK);
    EXPECT_EQ(f.mSampleRate, 8000.0);
    EXPECT_EQ(f.mBitsPerChannel, 16u);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
}

TEST_F(Streams, CaptureRestartsThroughSetUpAndPlaybackDirectly) {
    const std::vector<int16_t> signal = ramp(4096);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 0), PLAT_OK);
    start_streams();
    ASSERT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    stop_streams();
    EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_ERR_NOT_SUPPORTED);

    const std::string text = output_of([] {
        EXPECT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
        EXPECT_EQ(sound_record(), 1);
        EXPECT_EQ(sound_play(), 1);
    });
    EXPECT_EQ(text, "Input device setup\nRecording\nPlaying\n");
    ASSERT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);  // a new stream: the feed starts over
    const std::vector<int16_t> first(signal.begin(), signal.begin() + 512);
    EXPECT_EQ(take_input(512), first);
    EXPECT_EQ(take_input(512), first);

    const std::vector<int16_t> samples = ramp(512, 9);
    ASSERT_EQ(sound_outputData(samples.data(), 512), 1);
    read_played(kHeadset);
    ASSERT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_OK);
    EXPECT_EQ(read_played(kHeadset), samples);
}

// Capture without a stop in between: the earlier buffer is released (the
// leak checker of the sanitizer build sees a leak otherwise) and capture
// goes on with the new one.
TEST_F(Streams, SetUpAgainReplacesTheCaptureBuffer) {
    const std::vector<int16_t> signal = ramp(512);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 1), PLAT_OK);
    output_of([] {
        ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
        ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
        ASSERT_EQ(sound_record(), 1);
    });
    ASSERT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    EXPECT_EQ(take_input(512), signal);
}

// With a one-byte-per-frame format a render of more than 512 frames fits the
// 1024-byte block; the capture callback still reads no more than the block.
TEST_F(Streams, LongCapturePeriodNeverReadsPastTheBlock) {
    output_of([] {
        ASSERT_EQ(sound_setupRecordDevice(8000, 8, 1), 1);
        ASSERT_EQ(sound_record(), 1);
    });
    EXPECT_EQ(dravik_sim_step(kMic, 1, 1000), PLAT_OK);
    EXPECT_EQ(sound_getRecordBufferlen(), 512);
}

// The playback callback writes no more samples than the buffer holds.
TEST_F(Streams, PlaybackCallbackStaysInsideItsBuffer) {
    const std::vector<int16_t> samples = ramp(600);
    ASSERT_EQ(sound_outputData(samples.data(), 600), 1);
    std::vector<int16_t> memory(64, 0x7777);
    PlatBufferList list{1, {{1, 20 * sizeof(int16_t), memory.data()}}};
    uint32_t flags = 0;
    EXPECT_EQ(outputCallback(nullptr, &flags, nullptr, 0, 32, &list), 0);
    EXPECT_EQ(std::vector<int16_t>(memory.begin(), memory.begin() + 20), ramp(20));
    EXPECT_EQ(memory[20], 0x7777);
    EXPECT_EQ(sound_getPlayBufferlen(), 580);

    list.mBuffers[0].mDataByteSize = 64 * sizeof(int16_t);
    output_of([] { sound_cleanup(); });
    sound_init();
    EXPECT_EQ(outputCallback(nullptr, &flags, nullptr, 0, 64, &list), 0);  // empty FIFO: silence
    EXPECT_EQ(memory, std::vector<int16_t>(64, 0));
}

// A unit replaced by a second open is stopped and released.
TEST_F(Streams, ReopenStopsTheEarlierUnit) {
    start_streams();
    ASSERT_EQ(output_of([] { EXPECT_EQ(sound_initRecord("uid-headset"), 1); }),
              "Input device 'uid-headset' ready\n");
    EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_ERR_NOT_SUPPORTED);
    output_of([] {
        ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
        ASSERT_EQ(sound_record(), 1);
    });
    EXPECT_EQ(dravik_sim_step(kHeadset, 1, 512), PLAT_OK);
    EXPECT_EQ(sound_getRecordBufferlen(), 512);
}

// A stop that fails leaves the unit running; its callbacks after
// sound_exitRecord neither touch the released buffer nor queue anything,
// and a new set-up brings capture back.
TEST_F(Streams, CallbacksAfterAFailedStopUseNoReleasedBuffer) {
    const std::vector<int16_t> signal = ramp(512);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 1), PLAT_OK);
    start_streams();
    inject("plat_output_unit_stop");
    output_of([] { sound_exitRecord(); });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    EXPECT_EQ(sound_getRecordBufferlen(), 0);
    output_of([] { ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1); });
    EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    EXPECT_EQ(take_input(512), signal);
}

// A stop that fails while the capture region cannot be entered either: the
// buffer stays for the still running unit, which goes on capturing into it,
// and the next set-up replaces it.
TEST_F(Streams, FailedStopWithoutRegionKeepsTheBufferForTheRunningUnit) {
    const std::vector<int16_t> signal = ramp(512);
    ASSERT_EQ(dravik_sim_feed_signal(kMic, signal.data(), signal.size(), 1), PLAT_OK);
    start_streams();
    inject("plat_output_unit_stop");
    inject("plat_region_enter");
    EXPECT_EQ(output_of([] { sound_exitRecord(); }),
              "Audio error: Could not stop recording\nRecording stopped\n");
    EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    EXPECT_EQ(take_input(512), signal);
    output_of([] { ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1); });
    EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
    EXPECT_EQ(take_input(512), signal);
}

}  // namespace
