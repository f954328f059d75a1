// What every device provider must do, written once and run over each of
// them (provider_targets.h): the simulated provider in virtual time; ALSA
// on a rig of its own plugins, on a private PulseAudio server through its
// `pulse` PCM, and on the machine's sound card where there is one; the
// sound-server provider on private PulseAudio and PipeWire servers. Cases
// use the platform's own calls, one unit per device direction, PCM16.
// Real-time targets wait for conditions with generous deadlines and assert
// nothing about speed; the times stop took are printed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dravikplatform/provider_stats.h"
#include "platform_stream.h"
#include "provider_targets.h"
#include "sound_support.h"

namespace {

using sound_test::channels;
using sound_test::device_ids;
using sound_test::KnownCapture;
using sound_test::NamedDevice;
using sound_test::PlatformStream;
using sound_test::ProviderTarget;
using sound_test::TargetKind;
using sound_test::text_property;

DravikProviderStats stats() {
    DravikProviderStats s{};
    EXPECT_EQ(dravik_provider_stats(&s), PLAT_OK);
    return s;
}

// A device as the enumeration reports it.
struct Listed {
    PlatDeviceId id = 0;
    std::string uid, name;
    uint32_t inputs = 0, outputs = 0;

    bool operator==(const Listed &o) const {
        return id == o.id && uid == o.uid && name == o.name && inputs == o.inputs && outputs == o.outputs;
    }
};

// One enumeration, in the platform's order.
std::vector<Listed> enumerate() {
    std::vector<Listed> out;
    for (PlatDeviceId id : device_ids())
        out.push_back(Listed{id, text_property(id, PLAT_DEVICE_PROPERTY_UID),
                             text_property(id, PLAT_DEVICE_PROPERTY_NAME_STRING), channels(id, true),
                             channels(id, false)});
    return out;
}

const Listed *find_uid(const std::vector<Listed> &devices, const std::string &uid) {
    for (const Listed &d : devices)
        if (d.uid == uid) return &d;
    return nullptr;
}

bool set_period(PlatDeviceId id, bool isInput, uint32_t frames) {
    return plat_device_set_property(id, nullptr, 0, isInput, PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE,
                                    sizeof frames, &frames) == PLAT_OK;
}

// Where the counting sequence starts in `captured`: the first of `run`
// samples each one more than the last (modulo 2^16); -1 when none.
long sequence_start(const std::vector<int16_t> &captured, size_t run) {
    size_t length = 1;
    for (size_t i = 1; i < captured.size(); ++i) {
        length = static_cast<int16_t>(captured[i] - captured[i - 1]) == 1 ? length + 1 : 1;
        if (length >= run) return static_cast<long>(i + 1 - run);
    }
    return -1;
}

class ProviderContract : public ::testing::TestWithParam<TargetKind> {
   protected:
    void SetUp() override {
        watchdog_ = std::make_unique<sound_test::Watchdog>(std::chrono::seconds(240));
        target_ = sound_test::make_target(GetParam());
        if (const std::string why = target_->setUp(); !why.empty()) GTEST_SKIP() << why;
        devices_ = enumerate();
        ASSERT_STREQ(stats().provider, target_->provider());
    }
    void TearDown() override {
        if (target_) target_->tearDown();
        dravik_sim_reset();
        watchdog_.reset();
    }

    // The id the enumeration gave `device`; fails the test when it is not listed.
    PlatDeviceId id_of(const NamedDevice &device) {
        const Listed *listed = find_uid(devices_, device.uid);
        EXPECT_NE(listed, nullptr) << device.uid << " is not listed";
        return listed ? listed->id : 0;
    }

    bool run(const std::function<bool()> &done, const ProviderTarget::Streams &streams) {
        return target_->runUntil(done, streams);
    }

    // Starts `stream` and runs it until it has had `periods` more callbacks.
    void startAndRun(PlatformStream &stream, uint64_t periods = 3) {
        ASSERT_TRUE(stream.ok());
        ASSERT_EQ(stream.start(), PLAT_OK);
        const uint64_t before = stream.periods();
        ASSERT_TRUE(run([&] { return stream.periods() >= before + periods; }, {&stream}))
            << stream.periods() - before << " callbacks";
    }

    std::unique_ptr<sound_test::Watchdog> watchdog_;
    std::unique_ptr<ProviderTarget> target_;
    std::vector<Listed> devices_;
};

TEST_P(ProviderContract, EnumerationGivesStableIdsAndNames) {
    ASSERT_FALSE(devices_.empty());
    EXPECT_EQ(enumerate(), devices_) << "a second enumeration differs";
    std::set<PlatDeviceId> ids;
    std::set<std::string> uids;
    for (const Listed &d : devices_) {
        EXPECT_NE(d.id, 0u) << d.uid;
        EXPECT_TRUE(ids.insert(d.id).second) << "id " << d.id << " given twice";
        EXPECT_TRUE(uids.insert(d.uid).second) << "UID " << d.uid << " listed twice";
        EXPECT_FALSE(d.uid.empty());
        EXPECT_FALSE(d.name.empty()) << d.uid;
        EXPECT_GT(d.inputs + d.outputs, 0u) << d.uid << " has no direction";
    }
    struct Wanted {
        const NamedDevice &device;
        bool input;
    };
    const Wanted wanted[] = {{target_->capture, true},
                             {target_->playback, false},
                             {target_->playbackOnly, false},
                             {target_->removableCapture, true},
                             {target_->removablePlayback, false}};
    for (const Wanted &w : wanted) {
        if (w.device.uid.empty()) continue;
        const Listed *d = find_uid(devices_, w.device.uid);
        ASSERT_NE(d, nullptr) << w.device.uid;
        if (!w.device.name.empty()) {
            EXPECT_EQ(d->name, w.device.name) << w.device.uid;
        }
        EXPECT_GE(w.input ? d->inputs : d->outputs, 1u) << w.device.uid;
    }
    if (!target_->playbackOnly.uid.empty()) {
        EXPECT_EQ(find_uid(devices_, target_->playbackOnly.uid)->inputs, 0u);
    }
    const PlatDeviceId unknown = *ids.rbegin() + 0x100000;
    uint32_t size = 0;
    EXPECT_EQ(plat_device_get_property_info(unknown, 0, 0, PLAT_DEVICE_PROPERTY_UID, &size, nullptr),
              PLAT_ERR_BAD_DEVICE);
}

// The formats every provider runs (see audio_unit.h): the ends of the rate
// range and the common rates, mono and stereo, each way.
TEST_P(ProviderContract, StreamsRunAtEveryClaimedRateAndChannelCount) {
    struct Format {
        double rate;
        uint32_t channels;
    };
    const Format formats[] = {{1000, 1},  {8000, 1},  {8000, 2},  {16000, 1}, {16000, 2}, {44100, 1},
                              {44100, 2}, {48000, 1}, {48000, 2}, {96000, 2}, {384000, 1}};
    const DravikProviderStats before = stats();
    uint64_t captured = 0, played = 0;
    for (const Format &f : formats) {
        if (f.rate < target_->lowestRate()) {
            printf("%.0f Hz left out: below the lowest rate of this target\n", f.rate);
            continue;
        }
        for (const bool isInput : {true, false}) {
            SCOPED_TRACE(testing::Message() << f.rate << " Hz, " << f.channels << " channels, "
                                            << (isInput ? "capture" : "playback"));
            PlatformStream stream(id_of(isInput ? target_->capture : target_->playback), isInput, f.rate,
                                  f.channels);
            startAndRun(stream);
            EXPECT_EQ(stream.stop(), PLAT_OK);
            (isInput ? captured : played) += stream.frames();
        }
    }
    // The provider counts every frame its callbacks moved, and no stream failed.
    const DravikProviderStats after = stats();
    EXPECT_EQ(after.framesCaptured - before.framesCaptured, captured);
    EXPECT_EQ(after.framesPlayed - before.framesPlayed, played);
    EXPECT_EQ(after.failedStreams, before.failedStreams);
}

// Each callback moves 1 to `period` frames, exactly `period` where the
// provider runs whole periods; both streams go on at either period size.
TEST_P(ProviderContract, EachCallbackMovesAtMostOnePeriod) {
    constexpr uint32_t kRate = 48000;
    const PlatDeviceId in = id_of(target_->capture), out = id_of(target_->playback);
    for (const uint32_t period : {128u, 512u}) {
        SCOPED_TRACE("period " + std::to_string(period));
        ASSERT_TRUE(set_period(in, true, period));
        ASSERT_TRUE(set_period(out, false, period));
        uint32_t read = 0, size = sizeof read;
        ASSERT_EQ(plat_device_get_property(in, 0, 1, PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE, &size, &read),
                  PLAT_OK);
        EXPECT_EQ(read, period);
        PlatformStream playback(out, false, kRate), capture(in, true, kRate);
        ASSERT_TRUE(playback.ok() && capture.ok());
        ASSERT_EQ(playback.start(), PLAT_OK);
        ASSERT_EQ(capture.start(), PLAT_OK);
        EXPECT_TRUE(run(
            [&] {
                return playback.framesAfterFirst() >= uint64_t{kRate} &&
                       capture.framesAfterFirst() >= uint64_t{kRate};
            },
            {&playback, &capture}))
            << "played " << playback.framesAfterFirst() << ", captured " << capture.framesAfterFirst();
        EXPECT_EQ(capture.stop(), PLAT_OK);
        EXPECT_EQ(playback.stop(), PLAT_OK);
        for (const PlatformStream *stream : {&playback, &capture}) {
            EXPECT_GE(stream->fewestFrames(), target_->wholePeriods() ? period : 1u);
            EXPECT_LE(stream->mostFrames(), period);
        }
    }
}

// Capture hands over its source's audio in order, without gaps or repeats:
// a second of the counting sequence, fed to the device or played to the
// device it hears.
TEST_P(ProviderContract, CaptureDeliversItsSourceInOrder) {
    if (target_->known == KnownCapture::None) GTEST_SKIP() << "nothing known reaches this capture device";
    constexpr uint32_t kRate = 48000;
    PlatformStream capture(id_of(target_->capture), true, kRate);
    PlatformStream playback(id_of(target_->playback), false, kRate);
    capture.keepCaptured(20 * static_cast<size_t>(kRate));
    playback.playSequence();
    ProviderTarget::Streams streams{&capture};
    if (target_->known == KnownCapture::Loopback) {
        ASSERT_TRUE(playback.ok());
        ASSERT_EQ(playback.start(), PLAT_OK);
        streams.insert(streams.begin(), &playback);  // stepped first: what it plays is there to hear
    }
    ASSERT_TRUE(capture.ok());
    ASSERT_EQ(capture.start(), PLAT_OK);
    const bool found = run([&] { return sequence_start(capture.kept(), size_t{kRate}) >= 0; }, streams);
    EXPECT_EQ(capture.stop(), PLAT_OK);
    EXPECT_EQ(playback.stop(), PLAT_OK);
    EXPECT_TRUE(found) << "a second of the sequence did not arrive in order; captured "
                       << capture.kept().size();
    if (target_->known == KnownCapture::Sequence) {
        EXPECT_EQ(sequence_start(capture.kept(), 1000), 0)
            << "the capture did not start at its source's start";
    }
}

// Stop returns (on a loaded machine within seconds, not a bound on speed),
// no callback runs after it, and stopping again does nothing.
TEST_P(ProviderContract, StopReturnsAndNoCallbackRunsAfterIt) {
    for (const bool isInput : {true, false}) {
        SCOPED_TRACE(isInput ? "capture" : "playback");
        PlatformStream stream(id_of(isInput ? target_->capture : target_->playback), isInput, 48000);
        startAndRun(stream);
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(stream.stop(), PLAT_OK);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopping).count();
        printf("%s %s: stop took %.1f ms\n", sound_test::target_name(GetParam()),
               isInput ? "capture" : "playback", ms);
        EXPECT_LT(ms, 10000.0);
        const uint64_t periods = stream.periods();
        target_->idle({&stream}, 20);
        EXPECT_EQ(stream.periods(), periods);
        EXPECT_EQ(stream.stop(), PLAT_OK);
    }
}

// A unit starts again after each stop, many times, and still runs at the end.
TEST_P(ProviderContract, StartsAgainAfterEveryStop) {
    PlatformStream capture(id_of(target_->capture), true, 16000);
    PlatformStream playback(id_of(target_->playback), false, 16000);
    const uint64_t failed = stats().failedStreams;
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        startAndRun(capture, 1);
        startAndRun(playback, 1);
        ASSERT_EQ(capture.stop(), PLAT_OK);
        ASSERT_EQ(playback.stop(), PLAT_OK);
    }
    startAndRun(capture, 10);
    startAndRun(playback, 10);
    EXPECT_EQ(capture.stop(), PLAT_OK);
    EXPECT_EQ(playback.stop(), PLAT_OK);
    EXPECT_EQ(stats().failedStreams, failed);
}

TEST_P(ProviderContract, ADirectionTheDeviceLacksDoesNotStart) {
    if (target_->playbackOnly.uid.empty()) GTEST_SKIP() << "every device of this target has both directions";
    PlatformStream stream(id_of(target_->playbackOnly), true, 48000);
    EXPECT_FALSE(stream.ok() && stream.start() == PLAT_OK);
    target_->idle({&stream}, 5);
    EXPECT_EQ(stream.periods(), 0u);
}

// A device that goes away ends its streams on their own: their callbacks
// stop, each counts as failed, stopping them succeeds, a new start fails
// while it is gone, the provider's other devices go on, and once back the
// device has its old id and runs again.
TEST_P(ProviderContract, ADeviceThatGoesAwayEndsItsStreamsAndComesBackWithItsId) {
    if (const std::string why = target_->whyNoUnplug(); !why.empty()) GTEST_SKIP() << why;
    const PlatDeviceId in = id_of(target_->removableCapture), out = id_of(target_->removablePlayback);
    PlatformStream capture(in, true, 48000), playback(out, false, 48000);
    PlatformStream other(id_of(target_->capture), true, 48000);
    const bool others = target_->unplugSparesOthers();
    ProviderTarget::Streams streams{&capture, &playback};
    if (others) streams.push_back(&other);
    for (PlatformStream *s : {&capture, &playback}) startAndRun(*s);
    if (others) startAndRun(other);
    const uint64_t failed = stats().failedStreams;

    ASSERT_TRUE(target_->unplug());
    ASSERT_TRUE(run([&] { return stats().failedStreams >= failed + 2; }, streams))
        << stats().failedStreams - failed << " streams ended";
    target_->idle(streams, 5);  // a period that had begun may still finish
    const uint64_t captured = capture.periods(), played = playback.periods();
    target_->idle(streams, 20);
    EXPECT_EQ(capture.periods(), captured) << "capture goes on without its device";
    EXPECT_EQ(playback.periods(), played) << "playback goes on without its device";
    EXPECT_EQ(stats().failedStreams, failed + 2);
    if (others) {
        const uint64_t before = other.periods();
        EXPECT_TRUE(run([&] { return other.periods() >= before + 5; }, streams))
            << "the other device stopped";
        EXPECT_EQ(other.stop(), PLAT_OK);
    }
    EXPECT_EQ(capture.stop(), PLAT_OK);
    EXPECT_EQ(playback.stop(), PLAT_OK);
    PlatformStream gone(in, true, 48000);
    EXPECT_FALSE(gone.ok() && gone.start() == PLAT_OK) << "a stream started on a device that is gone";
    EXPECT_EQ(find_uid(enumerate(), target_->removableCapture.uid), nullptr) << "still listed";

    ASSERT_TRUE(target_->plugBack());
    devices_ = enumerate();
    EXPECT_EQ(id_of(target_->removableCapture), in);
    EXPECT_EQ(id_of(target_->removablePlayback), out);
    PlatformStream again(in, true, 48000);
    startAndRun(again);
    EXPECT_EQ(again.stop(), PLAT_OK);
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderContract,
                         ::testing::Values(TargetKind::Simulated, TargetKind::AlsaRig,
                                           TargetKind::AlsaOnPulseAudio, TargetKind::AlsaSoundCard,
                                           TargetKind::PulseAudio, TargetKind::PipeWire),
                         [](const ::testing::TestParamInfo<TargetKind> &info) {
                             return std::string(sound_test::target_name(info.param));
                         });

}  // namespace
