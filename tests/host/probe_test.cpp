// The latency probe on scripted timelines: coded clicks are read back from
// what a speaker played, and each is paired with the stamp it was sent
// with, also when a stall plays clicks seconds late, when shedding or a trim
// takes a click out, and when the stamps of later clicks came first.
#include "call/probe.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "io/devices.h"
#include "io/virtual_clock.h"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kSecond = 1'000'000'000;

// One click of the far end as a script has it: spoken at `mouth_ns` with
// code `code`, its stamp arriving at `arrival_ns`, played from `ear_ns` on
// (-1: never played, as a click shed or trimmed away).
struct ScriptedClick {
    int code;
    int64_t mouth_ns, arrival_ns, ear_ns;
};

// The played stream from time 0: each played click's burst, as
// click_signal made it, at its ear time, silence around.
std::vector<int16_t> played_stream(const std::vector<ScriptedClick> &clicks, int64_t length_ns) {
    std::vector<int16_t> stream(static_cast<size_t>(length_ns * kRate / kSecond), 0);
    const std::vector<int16_t> signal = click_signal(kRate);
    for (const ScriptedClick &c : clicks) {
        if (c.ear_ns < 0) continue;
        const size_t at = static_cast<size_t>(c.ear_ns * kRate / kSecond);
        const size_t from = static_cast<size_t>(c.code) * kRate;
        for (size_t i = 0; i < static_cast<size_t>(kRate) / 20 && at + i < stream.size(); ++i)
            stream[at + i] = signal[from + i];
    }
    return stream;
}

// The stream of one far end as its report shows it at `now_ns`: the
// stamps arrived by then, newest first.
StreamReport report_at(const std::vector<ScriptedClick> &clicks, int64_t now_ns) {
    StreamReport report;
    report.ssrc = 0x1234;
    for (const ScriptedClick &c : clicks) {
        if (c.arrival_ns > now_ns) continue;
        auto &recent = report.recent_stamps_ns;
        std::copy_backward(recent.begin(), recent.end() - 1, recent.end());
        recent[0] = LatencyProbe::stamp_of(static_cast<uint64_t>(c.mouth_ns), c.code);
    }
    return report;
}

// Plays the stream to the probe in 10 ms periods, the period at time t
// playing from t on, the reports as they are at each period.
std::vector<double> listen_to(const std::vector<ScriptedClick> &clicks, int64_t length_ns,
                              size_t *unmatched) {
    VirtualClock clock;
    SoundDevices devices(clock);
    LatencyProbe probe(kRate, kRate / 100, devices);
    const std::vector<int16_t> stream = played_stream(clicks, length_ns);
    const size_t period = kRate / 100;
    for (size_t first = 0; first + period <= stream.size(); first += period) {
        const int64_t at_ns = static_cast<int64_t>(first) * kSecond / kRate;
        probe.heard(stream.data() + first, period, first, first, static_cast<uint64_t>(at_ns),
                    {report_at(clicks, at_ns)});
    }
    *unmatched = probe.unmatched();
    return probe.delays_ms();
}

// The far end clicks once a second, codes in turn, from 1 s on; the stamp
// comes 25 ms after the click; the listener hears it `delay_ms` later.
std::vector<ScriptedClick> steady_clicks(int count, double delay_ms) {
    std::vector<ScriptedClick> clicks;
    for (int k = 0; k < count; ++k) {
        const int64_t mouth = (k + 1) * kSecond;
        clicks.push_back({k % kClickCodes, mouth, mouth + 25'000'000, mouth + llround(delay_ms * 1e6)});
    }
    return clicks;
}

struct Timeline {
    const char *what;
    std::vector<ScriptedClick> clicks;
};

std::vector<Timeline> timelines() {
    std::vector<Timeline> all;
    all.push_back({"steady 80 ms", steady_clicks(6, 80.0)});

    // The listener stops from 3.05 s to 4.55 s: the click spoken at 3 s,
    // already in the speaker's buffer, plays 1.5 s late, when the stamp of
    // the click spoken at 4 s is there too; that click's stamp and frames
    // come at 4.55 s together, and its frames are shed as backlog. From the
    // click at 5 s on the delay is back at 80 ms.
    std::vector<ScriptedClick> stall = steady_clicks(9, 80.0);
    stall[2].ear_ns += 1'500'000'000;
    stall[3].arrival_ns = 4'550'000'000;
    stall[3].ear_ns = -1;
    all.push_back({"1.5 s stall of the listener", stall});

    // A backlog played out late rather than shed: every click after the
    // stall is 1.4 s late, its stamp long there.
    std::vector<ScriptedClick> late = steady_clicks(8, 80.0);
    for (size_t k = 3; k < late.size(); ++k) late[k].ear_ns += 1'400'000'000;
    all.push_back({"1.4 s late after a stall", late});

    // A trim takes a click out; the next is heard 30 ms earlier.
    std::vector<ScriptedClick> trim = steady_clicks(6, 110.0);
    trim[2].ear_ns = -1;
    for (size_t k = 3; k < trim.size(); ++k) trim[k].ear_ns -= 30'000'000;
    all.push_back({"a click trimmed away", trim});

    // 20 clicks: the codes come round again; a stamp of the same code
    // 16 s older is not taken.
    all.push_back({"codes wrapping round", steady_clicks(20, 95.0)});
    return all;
}

TEST(LatencyProbe, PairsEachClickWithItsOwnStamp) {
    for (const Timeline &t : timelines()) {
        SCOPED_TRACE(t.what);
        int64_t end = 0;
        std::vector<double> expected;
        for (const ScriptedClick &c : t.clicks) {
            end = std::max(end, std::max(c.ear_ns, c.arrival_ns));
            if (c.ear_ns >= 0) expected.push_back(static_cast<double>(c.ear_ns - c.mouth_ns) / 1e6);
        }
        size_t unmatched = 0;
        const std::vector<double> delays = listen_to(t.clicks, end + kSecond / 2, &unmatched);
        EXPECT_EQ(unmatched, 0u);
        ASSERT_EQ(delays.size(), expected.size());
        for (size_t i = 0; i < delays.size(); ++i) {
            SCOPED_TRACE(i);
            // Within a sample: the onset is the first sample over the threshold.
            EXPECT_NEAR(delays[i], expected[i], 0.1);
        }
    }
}

// A click whose stamp never came, or came after it was heard, is not
// paired with another click's stamp.
TEST(LatencyProbe, AClickWithoutItsStampIsNotPaired) {
    std::vector<ScriptedClick> clicks = steady_clicks(4, 80.0);
    clicks[1].arrival_ns = INT64_MAX;                      // lost
    clicks[2].arrival_ns = clicks[2].ear_ns + 50'000'000;  // after the click played
    size_t unmatched = 0;
    const std::vector<double> delays = listen_to(clicks, 5 * kSecond, &unmatched);
    EXPECT_EQ(unmatched, 2u);
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_NEAR(delays[0], 80.0, 0.1);
    EXPECT_NEAR(delays[1], 80.0, 0.1);
}

// Each code is read back from its own burst, also at the network rates,
// and the stamper stamps each click with the time of its onset, whatever
// the frame; its stages: a frame of framing, the onset's place before the
// packet that carries the stamp, the next frame a frame later.
TEST(LatencyProbe, ReadsEveryCodeAtEveryRate) {
    for (int frame_ms : {10, 20})
        for (int rate : {8000, 16000, 48000}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(frame_ms) + " ms");
            const std::vector<int16_t> signal = click_signal(rate);
            ClickStamper stamper(rate);
            const size_t frame = static_cast<size_t>(rate * frame_ms / 1000);
            const int64_t frame_ns = frame_ms * 1'000'000;
            std::vector<ProbeStamp> stamps;
            std::vector<size_t> carried_at;
            for (size_t at = 0; at + frame <= signal.size(); at += frame) {
                const int64_t sent_ns = static_cast<int64_t>(at / frame + 1) * frame_ns;
                const ProbeStamp stamp =
                    stamper.spoken(signal.data() + at, static_cast<int>(frame), sent_ns + kSecond);
                if (stamp.ns == 0) continue;
                stamps.push_back(stamp);
                carried_at.push_back(at);
            }
            ASSERT_EQ(stamps.size(), static_cast<size_t>(kClickCodes));
            for (size_t k = 0; k < stamps.size(); ++k) {
                EXPECT_EQ(stamps[k].ns & kClickCodeMask, k);
                const double onset_s = static_cast<double>(stamps[k].ns) / 1e9 - 1.0;
                EXPECT_NEAR(onset_s, static_cast<double>(k), 0.0005);  // the first sample over the threshold
                ASSERT_TRUE(stamps[k].has_stages);
                const StampStages &s = stamps[k].stages;
                EXPECT_EQ(s.capture, 0);
                EXPECT_EQ(s.processing, 0);
                EXPECT_EQ(s.framing * kStageUnitNs, frame_ns);
                EXPECT_EQ(s.next_frame * kStageUnitNs, frame_ns);
                const double back_s = static_cast<double>(s.onset_back) / kOnsetTickHz;
                EXPECT_NEAR(static_cast<double>(carried_at[k]) / rate - back_s, onset_s, 0.0005);
            }
        }
}

}  // namespace
