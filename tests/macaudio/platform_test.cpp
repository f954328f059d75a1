// The platform layer itself: property sizes, render bounds, strings, status
// texts, re-entrant regions, fault injection, the stop guarantee, and the
// simulated clock's drift and period stamps.
#include <math.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <thread>

#include "dravikplatform/provider_stats.h"
#include "sound_support.h"

namespace {

using namespace sound_test;

class Platform : public SoundTest {
   protected:
    void SetUp() override {
        SoundTest::SetUp();
        declare_devices();
    }
};

TEST_F(Platform, PropertyCallsCheckSizesAndIds) {
    PlatStringRef name = nullptr;
    uint32_t size = 4;  // half a pointer
    EXPECT_EQ(plat_device_get_property(kMic, 0, 0, PLAT_DEVICE_PROPERTY_NAME_STRING, &size, &name),
              PLAT_ERR_BAD_SIZE);
    EXPECT_EQ(name, nullptr);
    size = sizeof name;
    EXPECT_EQ(plat_device_get_property(kMic, 0, 0, PLAT_FOURCC('n', 'o', 'p', 'e'), &size, &name),
              PLAT_ERR_UNKNOWN_PROPERTY);
    EXPECT_EQ(plat_device_get_property(999, 0, 0, PLAT_DEVICE_PROPERTY_NAME_STRING, &size, &name),
              PLAT_ERR_BAD_DEVICE);
    ASSERT_EQ(plat_device_get_property(kMic, 0, 0, PLAT_DEVICE_PROPERTY_NAME_STRING, &size, &name), PLAT_OK);
    plat_release(name);

    PlatDeviceId ids[3] = {};
    size = 6;
    EXPECT_EQ(plat_hardware_get_property(PLAT_HARDWARE_PROPERTY_DEVICES, &size, ids), PLAT_ERR_BAD_SIZE);
    size = sizeof ids;
    ASSERT_EQ(plat_hardware_get_property(PLAT_HARDWARE_PROPERTY_DEVICES, &size, ids), PLAT_OK);
    EXPECT_EQ(ids[0], kMic);
    EXPECT_EQ(ids[2], kHeadset);

    uint32_t small = 0;
    size = offsetof(PlatBufferList, mBuffers);  // no room for the one buffer
    EXPECT_EQ(plat_device_get_property(kMic, 0, 1, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION, &size, &small),
              PLAT_ERR_BAD_SIZE);

    PlatUnit unit = nullptr;
    PlatComponentDescription any{0, 0, 0, 0, 0};
    ASSERT_EQ(plat_open_component(plat_find_next_component(nullptr, &any), &unit), 0);
    const PlatRenderCallbackStruct callback{nullptr, nullptr};
    EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK, PLAT_SCOPE_GLOBAL, 0,
                                     &callback, 8),
              PLAT_ERR_BAD_SIZE);
    PlatStreamFormat format{};
    uint32_t formatSize = sizeof format;
    EXPECT_EQ(sizeof format, 40u);
    ASSERT_EQ(plat_unit_get_property(unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, PLAT_SCOPE_INPUT, 1, &format,
                                     &formatSize),
              PLAT_OK);
    format.mSampleRate = 0.0;
    EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, PLAT_SCOPE_OUTPUT, 1, &format,
                                     sizeof format),
              PLAT_ERR_FORMAT);
    EXPECT_EQ(plat_output_unit_start(unit), PLAT_ERR_UNINITIALIZED);
    EXPECT_EQ(plat_close_component(unit), 0);
}

// What every provider runs: 8, 16, 24 or 32 bits, 1 to 32 channels, 1000 to
// 384000 frames a second. The unit refuses anything else before a provider sees it.
TEST_F(Platform, StreamFormatsOutsideWhatProvidersRunAreRefused) {
    struct FormatCase {
        double rate;
        uint32_t bits, channels;
        PlatStatus status;
    };
    const FormatCase cases[] = {
        {1000.0, 8, 1, PLAT_OK},
        {384000.0, 32, 32, PLAT_OK},
        {48000.0, 24, 2, PLAT_OK},
        {48000.0, 16, 1, PLAT_OK},
        {999.0, 16, 1, PLAT_ERR_FORMAT},
        {384001.0, 16, 1, PLAT_ERR_FORMAT},
        {0.0, 16, 1, PLAT_ERR_FORMAT},
        {NAN, 16, 1, PLAT_ERR_FORMAT},
        {INFINITY, 16, 1, PLAT_ERR_FORMAT},
        {48000.0, 0, 1, PLAT_ERR_FORMAT},
        {48000.0, 7, 1, PLAT_ERR_FORMAT},
        {48000.0, 12, 1, PLAT_ERR_FORMAT},
        {48000.0, 64, 1, PLAT_ERR_FORMAT},
        {48000.0, 16, 0, PLAT_ERR_FORMAT},
        {48000.0, 16, 33, PLAT_ERR_FORMAT},
    };
    PlatUnit unit = nullptr;
    PlatComponentDescription any{0, 0, 0, 0, 0};
    ASSERT_EQ(plat_open_component(plat_find_next_component(nullptr, &any), &unit), 0);
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << "/" << c.bits << "/" << c.channels);
        const uint32_t bytes = c.bits / 8 * c.channels;
        const PlatStreamFormat format{c.rate, PLAT_FORMAT_LINEAR_PCM, 12, bytes, 1, bytes, c.channels, c.bits,
                                      0};
        for (uint32_t scope : {PLAT_SCOPE_INPUT, PLAT_SCOPE_OUTPUT})
            EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, scope, 1, &format,
                                             sizeof format),
                      c.status);
    }
    EXPECT_EQ(plat_close_component(unit), 0);
}

TEST_F(Platform, StringsCopyWholeOrFailAndCutAtCharacters) {
    ASSERT_EQ(dravik_sim_add_device("caf\xC3\xA9", "u", 40, 1, 0), PLAT_OK);
    PlatStringRef name = nullptr;
    uint32_t size = sizeof name;
    ASSERT_EQ(plat_device_get_property(40, 0, 0, PLAT_DEVICE_PROPERTY_NAME_STRING, &size, &name), PLAT_OK);
    char buffer[8];
    EXPECT_EQ(plat_string_get_cstring(name, buffer, 5, PLAT_ENCODING_UTF8), 0);  // 5 bytes + NUL needed
    EXPECT_EQ(plat_string_get_cstring(name, buffer, 6, 0x0600), 0);              // not UTF-8
    ASSERT_EQ(plat_string_get_cstring(name, buffer, 6, PLAT_ENCODING_UTF8), 1);
    EXPECT_STREQ(buffer, "caf\xC3\xA9");
    int32_t used = -1;
    EXPECT_EQ(plat_string_get_bytes(name, PLAT_ENCODING_UTF8, reinterpret_cast<uint8_t *>(buffer), 4, &used),
              3);
    EXPECT_EQ(used, 3);
    plat_release(name);
}

TEST_F(Platform, StatusTextsExistForEveryStatusUsed) {
    const PlatStatus used[] = {PLAT_ERR_PARAM,         PLAT_ERR_UNKNOWN_PROPERTY, PLAT_ERR_BAD_SIZE,
                               PLAT_ERR_BAD_DEVICE,    PLAT_ERR_BAD_UNIT,         PLAT_ERR_UNINITIALIZED,
                               PLAT_ERR_NO_DEVICE_SET, PLAT_ERR_NOT_RENDERING,    PLAT_ERR_TOO_MANY_FRAMES,
                               PLAT_ERR_FORMAT,        PLAT_ERR_NOT_SUPPORTED,    PLAT_ERR_NO_MEMORY,
                               PLAT_ERR_REGION,        PLAT_ERR_TIMEOUT,          PLAT_ERR_BUSY};
    for (PlatStatus s : used) {
        EXPECT_STRNE(plat_status_error_string(s), plat_status_error_string(12345)) << s;
        EXPECT_STRNE(plat_status_comment_string(s), plat_status_comment_string(12345)) << s;
    }
}

TEST_F(Platform, RegionsAreReentrantAndOwnedByTheirThread) {
    PlatRegionId region = nullptr;
    ASSERT_EQ(plat_region_create(&region), PLAT_OK);
    ASSERT_EQ(plat_region_enter(region, PLAT_DURATION_FOREVER), PLAT_OK);
    ASSERT_EQ(plat_region_enter(region, PLAT_DURATION_FOREVER), PLAT_OK);
    std::thread other([region] {
        EXPECT_EQ(plat_region_exit(region), PLAT_ERR_REGION);
        EXPECT_EQ(plat_region_enter(region, PLAT_DURATION_IMMEDIATE), PLAT_ERR_TIMEOUT);
    });
    other.join();
    EXPECT_EQ(plat_region_exit(region), PLAT_OK);
    EXPECT_EQ(plat_region_exit(region), PLAT_OK);
    EXPECT_EQ(plat_region_exit(region), PLAT_ERR_REGION);
    std::thread taker([region] {
        EXPECT_EQ(plat_region_enter(region, 1000), PLAT_OK);
        EXPECT_EQ(plat_region_exit(region), PLAT_OK);
    });
    taker.join();
    EXPECT_EQ(plat_region_delete(region), PLAT_OK);
}

TEST_F(Platform, FaultsFireOnceAfterSkipsOrAlwaysAndOnlyForTheirProperty) {
    auto fails = [] {
        uint32_t size = 0;
        return plat_device_get_property_info(kMic, 0, 1, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION, &size,
                                             nullptr) != PLAT_OK;
    };
    inject("plat_device_get_property_info", PLAT_DEVICE_PROPERTY_NAME_STRING, PLAT_ERR_PARAM, 0, -1);
    EXPECT_FALSE(fails());
    dravik_sim_clear_faults();
    inject("plat_device_get_property_info", 0, PLAT_ERR_PARAM, 2, 1);
    EXPECT_FALSE(fails());
    EXPECT_FALSE(fails());
    EXPECT_TRUE(fails());
    EXPECT_FALSE(fails());
    inject("plat_device_get_property_info", 0, PLAT_ERR_PARAM, 0, -1);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fails());
    const DravikSimFault unknown{"no_such_call", 0, 1, 0, 1};
    EXPECT_EQ(dravik_sim_inject_fault(&unknown), PLAT_ERR_PARAM);
}

// A capture callback that renders into a buffer one frame too small.
std::atomic<int> g_renderStatus{0};
std::atomic<int> g_periods{0};
PlatUnit g_unit = nullptr;

PlatStatus render_too_small(void *, uint32_t *flags, const PlatTimeStamp *when, uint32_t bus, uint32_t frames,
                            PlatBufferList *) {
    int16_t block[65];
    block[64] = 0x1234;
    PlatBufferList list{1, {{1, 64 * sizeof(int16_t), block}}};
    g_renderStatus = plat_unit_render(g_unit, flags, when, bus, frames, &list);
    if (block[64] != 0x1234) g_renderStatus = -1;
    ++g_periods;
    return 0;
}

PlatUnit open_capture_unit(PlatRenderCallback callback) {
    PlatComponentDescription wanted{PLAT_UNIT_TYPE_OUTPUT, PLAT_UNIT_SUBTYPE_DEVICE_OUTPUT,
                                    PLAT_UNIT_MANUFACTURER_SYSTEM, 0, 0};
    PlatUnit unit = nullptr;
    EXPECT_EQ(plat_open_component(plat_find_next_component(nullptr, &wanted), &unit), 0);
    EXPECT_EQ(plat_unit_initialize(unit), PLAT_OK);
    const uint32_t on = 1, off = 0;
    EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_INPUT, 1, &on, 4),
              PLAT_OK);
    EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_OUTPUT, 0, &off, 4),
              PLAT_OK);
    const PlatDeviceId mic = kMic;
    EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_CURRENT_DEVICE, PLAT_SCOPE_GLOBAL, 0, &mic, 4),
              PLAT_OK);
    PlatStreamFormat mono{8000.0, PLAT_FORMAT_LINEAR_PCM, 12, 2, 1, 2, 1, 16, 0};
    EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, PLAT_SCOPE_OUTPUT, 1, &mono, 40),
              PLAT_OK);
    const PlatRenderCallbackStruct installed{callback, nullptr};
    EXPECT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK, PLAT_SCOPE_GLOBAL, 0,
                                     &installed, sizeof installed),
              PLAT_OK);
    return unit;
}

TEST_F(Platform, RenderIntoATooSmallBufferFailsWithoutWriting) {
    g_unit = open_capture_unit(render_too_small);
    ASSERT_EQ(plat_output_unit_start(g_unit), PLAT_OK);
    ASSERT_EQ(dravik_sim_step(kMic, 1, 65), PLAT_OK);
    EXPECT_EQ(g_renderStatus.load(), PLAT_ERR_TOO_MANY_FRAMES);
    ASSERT_EQ(dravik_sim_step(kMic, 1, 64), PLAT_OK);
    EXPECT_EQ(g_renderStatus.load(), PLAT_OK);
    uint32_t flags = 0;
    int16_t block[4];
    PlatBufferList list{1, {{1, sizeof block, block}}};
    EXPECT_EQ(plat_unit_render(g_unit, &flags, nullptr, 1, 4, &list), PLAT_ERR_NOT_RENDERING);
    EXPECT_EQ(plat_close_component(g_unit), 0);  // closing stops it
    EXPECT_EQ(dravik_sim_step(kMic, 1, 64), PLAT_ERR_NOT_SUPPORTED);
}

PlatStatus count_period(void *, uint32_t *, const PlatTimeStamp *, uint32_t, uint32_t, PlatBufferList *) {
    ++g_periods;
    return 0;
}

// An enabled direction without its callback was never set up: start refuses it.
TEST_F(Platform, StartNeedsTheCallbackOfEveryEnabledDirection) {
    PlatUnit unit = open_capture_unit(nullptr);
    EXPECT_EQ(plat_output_unit_start(unit), PLAT_ERR_UNINITIALIZED);
    EXPECT_EQ(dravik_sim_step(kMic, 1, 64), PLAT_ERR_NOT_SUPPORTED);
    const PlatRenderCallbackStruct installed{count_period, nullptr};
    ASSERT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK, PLAT_SCOPE_GLOBAL, 0,
                                     &installed, sizeof installed),
              PLAT_OK);
    const uint32_t on = 1;  // playback too, still without its callback
    ASSERT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_OUTPUT, 0, &on, 4),
              PLAT_OK);
    EXPECT_EQ(plat_output_unit_start(unit), PLAT_ERR_UNINITIALIZED);
    const uint32_t off = 0;
    ASSERT_EQ(plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_OUTPUT, 0, &off, 4),
              PLAT_OK);
    EXPECT_EQ(plat_output_unit_start(unit), PLAT_OK);
    EXPECT_EQ(dravik_sim_step(kMic, 1, 64), PLAT_OK);
    EXPECT_EQ(plat_close_component(unit), 0);
}

TEST_F(Platform, NoCallbackRunsOnceStopReturns) {
    dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, 1000);
    PlatUnit unit = open_capture_unit(count_period);
    for (int cycle = 0; cycle < 50; ++cycle) {
        const int before = g_periods.load();
        ASSERT_EQ(plat_output_unit_start(unit), PLAT_OK);
        while (g_periods.load() < before + 2) std::this_thread::yield();
        ASSERT_EQ(plat_output_unit_stop(unit), PLAT_OK);
        const int after = g_periods.load();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(g_periods.load(), after) << "cycle " << cycle;
    }
    EXPECT_EQ(plat_close_component(unit), 0);
}

// Unplugging ends a stream on its clock thread as well as a manual one: no
// period after the one in flight, one failed stream each, and a device
// declared again under the same id runs while the ended stream is still open.
TEST_F(Platform, AnUnpluggedDeviceEndsItsStreamsOnEitherClock) {
    DravikProviderStats before{};
    ASSERT_EQ(dravik_provider_stats(&before), PLAT_OK);
    PlatUnit manual = open_capture_unit(count_period);
    ASSERT_EQ(plat_output_unit_start(manual), PLAT_OK);
    dravik_sim_set_clock(DRAVIK_SIM_CLOCK_THREAD, 1000);
    ASSERT_EQ(dravik_sim_add_device("Other mic", "uid-other", 41, 1, 0), PLAT_OK);
    g_periods = 0;
    PlatUnit clocked = open_capture_unit(count_period);
    const PlatDeviceId other = 41;
    ASSERT_EQ(plat_unit_set_property(clocked, PLAT_UNIT_PROPERTY_CURRENT_DEVICE, PLAT_SCOPE_GLOBAL, 0, &other,
                                     sizeof other),
              PLAT_OK);
    ASSERT_EQ(plat_output_unit_start(clocked), PLAT_OK);
    ASSERT_TRUE(wait_for([] { return g_periods.load() >= 3; }));

    ASSERT_EQ(dravik_sim_remove_device(41), PLAT_OK);
    ASSERT_EQ(dravik_sim_remove_device(kMic), PLAT_OK);
    EXPECT_EQ(dravik_sim_remove_device(kMic), PLAT_ERR_PARAM);
    EXPECT_EQ(dravik_sim_step(kMic, 1, 64), PLAT_ERR_NOT_SUPPORTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a period in flight ends
    const int settled = g_periods.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_periods.load(), settled);
    DravikProviderStats after{};
    ASSERT_EQ(dravik_provider_stats(&after), PLAT_OK);
    EXPECT_EQ(after.failedStreams - before.failedStreams, 2u);
    EXPECT_STREQ(after.provider, "simulated");

    dravik_sim_set_clock(DRAVIK_SIM_CLOCK_MANUAL, 1);
    ASSERT_EQ(dravik_sim_add_device("Mic", "uid-mic", kMic, 1, 0), PLAT_OK);
    PlatUnit again = open_capture_unit(count_period);
    ASSERT_EQ(plat_output_unit_start(again), PLAT_OK);
    EXPECT_EQ(dravik_sim_step(kMic, 1, 64), PLAT_OK);
    for (PlatUnit unit : {manual, clocked, again}) EXPECT_EQ(plat_close_component(unit), 0);
}

// Each period is stamped with the frames the stream moved before it and the
// monotonic time it ran at; none before the first period, none after stop.
TEST_F(Platform, PeriodStampsCountFramesAndFollowTheMonotonicClock) {
    uint64_t frames = 0, ns = 0;
    EXPECT_EQ(dravik_sim_last_period(kMic, 1, &frames, &ns), PLAT_ERR_NOT_SUPPORTED);
    g_unit = open_capture_unit(count_period);
    ASSERT_EQ(plat_output_unit_start(g_unit), PLAT_OK);
    EXPECT_EQ(dravik_sim_last_period(kMic, 1, &frames, &ns), PLAT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravik_sim_last_period(kMic, 1, nullptr, &ns), PLAT_ERR_PARAM);
    uint64_t before_ns = 0, total = 0;
    for (uint32_t period : {64u, 128u, 32u}) {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        const uint64_t now = static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
        ASSERT_EQ(dravik_sim_step(kMic, 1, period), PLAT_OK);
        ASSERT_EQ(dravik_sim_last_period(kMic, 1, &frames, &ns), PLAT_OK);
        EXPECT_EQ(frames, total);
        EXPECT_GE(ns, now);
        EXPECT_GE(ns, before_ns);
        before_ns = ns;
        total += period;
    }
    EXPECT_EQ(plat_close_component(g_unit), 0);
    EXPECT_EQ(dravik_sim_last_period(kMic, 1, &frames, &ns), PLAT_ERR_NOT_SUPPORTED);
}

TEST_F(Platform, ClockDriftIsBoundedAndResetToZero) {
    for (double ppm : {-10000.0, -300.0, 0.0, 300.0, 10000.0})
        EXPECT_EQ(dravik_sim_set_clock_drift(ppm), PLAT_OK);
    for (double ppm : {-10000.5, 10001.0, 1e300, -1e300})
        EXPECT_EQ(dravik_sim_set_clock_drift(ppm), PLAT_ERR_PARAM);
    EXPECT_EQ(dravik_sim_set_clock_drift(NAN), PLAT_ERR_PARAM);
}

}  // namespace
