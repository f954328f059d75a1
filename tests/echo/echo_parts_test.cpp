// The parts of the host's echo canceller: the bulk delay estimator, the
// drift estimator and the resampler that puts the played signal on the
// microphone's clock, the band split that lets it run at 16 kHz for 32
// and 48 kHz devices, and what keeps a steady tone from the noise
// suppression.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "synth/echo_scene.h"
#include "voice/echo/band_split.h"
#include "voice/echo/delay_estimator.h"
#include "voice/echo/drift_estimator.h"
#include "voice/echo/reference_resampler.h"
#include "voice/echo/tone_keeper.h"

namespace {

std::vector<int16_t> pcm(const std::vector<float> &x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, nearbyintf(x[i]))));
    return out;
}

// The microphone hears `played` through `room`, plus white noise at `noise_rms`.
std::vector<int16_t> through_room(const std::vector<int16_t> &played, int rate, const Room &room,
                                  double noise_rms) {
    const std::vector<float> h = room_response(rate, room);
    std::vector<std::pair<size_t, float>> taps;
    for (size_t k = 0; k < h.size(); ++k)
        if (h[k] != 0.0f) taps.emplace_back(k, h[k]);
    std::vector<float> echo(played.size(), 0.0f);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(noise_rms));
    for (size_t n = 0; n < played.size(); ++n) {
        double sum = 0;
        for (const auto &tap : taps)
            if (tap.first <= n) sum += static_cast<double>(tap.second) * played[n - tap.first];
        echo[n] = static_cast<float>(0.5 * sum) + noise(rng);
    }
    return pcm(echo);
}

// A room with next to no diffuse tail (RT60 of 4 ms) keeps the direct
// convolution above cheap.
Room dry_room(double bulk) {
    Room room;
    room.bulk_delay_seconds = bulk;
    room.rt60_seconds = 0.004;
    return room;
}

// Never later than the direct path (the filter must start before it), and
// early by at most one step of the decimated signal (0.25 ms), or by up to
// 2 ms where the decimation factor does not divide the rate; from the whole
// history (1.5 s) or, at a call's start, from part of it.
TEST(DelayEstimator, FindsTheDirectPathOfSpeech) {
    struct Case {
        int rate;
        double bulk_seconds, early_seconds, fed_seconds;
    };
    const Case cases[] = {{16000, 0.0, 0.00026, 2.0},   {16000, 0.037, 0.00026, 2.0},
                          {16000, 0.120, 0.00026, 2.0}, {48000, 0.040, 0.00026, 2.0},
                          {48000, 0.415, 0.00026, 2.0}, {44100, 0.050, 0.0021, 2.0},
                          {16000, 0.150, 0.00026, 0.6}, {48000, 0.055, 0.00026, 0.6}};
    for (const Case &c : cases) {
        const std::vector<int16_t> played = pcm(synthetic_voice(c.rate, 0, c.fed_seconds));
        const std::vector<int16_t> captured = through_room(played, c.rate, dry_room(c.bulk_seconds), 30.0);
        DelayEstimator estimator(c.rate, c.rate / 2);
        estimator.push(played.data(), captured.data(), static_cast<int>(played.size()));
        int delay = -1;
        ASSERT_TRUE(estimator.estimate(&delay)) << c.rate << " Hz, " << c.bulk_seconds << " s";
        const double seconds = static_cast<double>(delay) / c.rate;
        EXPECT_LE(seconds, c.bulk_seconds + 0.00026) << c.rate << " Hz, " << c.bulk_seconds << " s";
        EXPECT_GE(seconds, c.bulk_seconds - c.early_seconds) << c.rate << " Hz, " << c.bulk_seconds << " s";
    }
}

TEST(DelayEstimator, NoAnswerWithoutAnEcho) {
    const int rate = 16000;
    const std::vector<int16_t> played = pcm(synthetic_voice(rate, 0, 2.0));
    const std::vector<int16_t> silence(played.size(), 0);
    const std::vector<int16_t> other = pcm(synthetic_voice(rate, 1, 2.0));
    std::vector<int16_t> tone(played.size());
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(8000.0 * sin(2.0 * M_PI * 700.0 * static_cast<double>(i) / rate));
    const std::vector<int16_t> tone_echo = through_room(tone, rate, dry_room(0.3), 30.0);
    struct Case {
        const char *what;
        const std::vector<int16_t> &played, &captured;
        double seconds;  // fed to the estimator
    };
    const Case cases[] = {
        {"far end silent", silence, other, 2.0},
        {"microphone unrelated", played, other, 2.0},
        {"less than half a second", played, played, 0.45},
        {"a steady far-end tone (its echo fits every period)", tone, tone_echo, 2.0},
    };
    for (const Case &c : cases) {
        DelayEstimator estimator(rate, rate / 2);
        estimator.push(c.played.data(), c.captured.data(), static_cast<int>(c.seconds * rate));
        int delay = -1;
        EXPECT_FALSE(estimator.estimate(&delay)) << c.what;
    }
}

// The strongest path to within a quarter of the decimation's step, where the
// delay itself comes in whole steps (4 samples at 16 kHz, 12 at 48 kHz):
// bulk delays between those steps, and a microphone drifting 200 ppm (the
// delay 4.8 samples shorter than at the start in the middle of the window,
// the last second of two).
TEST(DelayEstimator, PlacesTheStrongestPathBetweenSamples) {
    struct Case {
        int rate, bulk;  // samples
        double drift_ppm, expected;
    };
    const Case cases[] = {{16000, 645, 0.0, 645.0},
                          {16000, 646, 0.0, 646.0},
                          {16000, 647, 0.0, 647.0},
                          {48000, 1931, 0.0, 1931.0},
                          {16000, 645, 200.0, 640.2}};
    for (const Case &c : cases) {
        const std::vector<int16_t> played = pcm(synthetic_voice(c.rate, 0, 2.0));
        const std::vector<int16_t> heard =
            pcm(drifted(std::vector<float>(played.begin(), played.end()), c.drift_ppm));
        const std::vector<int16_t> captured =
            through_room(heard, c.rate, dry_room(static_cast<double>(c.bulk) / c.rate), 30.0);
        DelayEstimator estimator(c.rate, c.rate / 2);
        estimator.push(played.data(), captured.data(), static_cast<int>(played.size()));
        int delay = -1;
        double peak = -1;
        ASSERT_TRUE(estimator.estimate(&delay, &peak)) << c.rate << " Hz, " << c.bulk;
        EXPECT_NEAR(peak, c.expected, 0.25 * c.rate / 4000)
            << c.rate << " Hz, " << c.bulk << ", " << c.drift_ppm;
    }
}

// Measurements along a line of a known slope, with noise of a tenth of a
// sample: the drift comes out within 2 ppm, past a step of the echo path and
// an outlier alike; too short a span, or too few measurements, gives none.
TEST(DriftEstimator, FollowsTheTrendOfTheDelay) {
    const int rate = 16000;
    struct Case {
        const char *what;
        double ppm;
        double step_at, step;  // seconds, samples
        double outlier_at;     // seconds; -1: none
        double seconds;        // measured, every half second
        bool known;
    };
    const Case cases[] = {
        {"200 ppm", 200.0, -1, 0, -1, 6.0, true},
        {"-200 ppm", -200.0, -1, 0, -1, 6.0, true},
        {"50 ppm", 50.0, -1, 0, -1, 10.0, true},
        {"none", 0.0, -1, 0, -1, 10.0, true},
        {"200 ppm, a step of 40 samples", 200.0, 4.0, 40.0, -1, 10.0, true},
        {"100 ppm, an outlier", 100.0, -1, 0, 3.0, 10.0, true},
        {"a second only", 200.0, -1, 0, -1, 1.0, false},
    };
    for (const Case &c : cases) {
        DriftEstimator drift(rate);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 0.1);
        for (double t = 0; t <= c.seconds + 1e-9; t += 0.5) {
            double delay = 880.0 - c.ppm * 1e-6 * rate * t + noise(rng);
            if (c.step_at >= 0 && t >= c.step_at) delay += c.step;
            if (t == c.outlier_at) delay += 120.0;
            drift.add(100.0 + t, delay);
        }
        double ppm = 1e9;
        ASSERT_EQ(drift.drift(&ppm), c.known) << c.what;
        if (c.known) {
            EXPECT_NEAR(ppm, c.ppm, 2.0) << c.what;
        }
    }
}

// Resampling for a drift, the timeline holds what the microphone's clock
// hears (the scene's own drifted signal, computed in one go at a higher
// quality), to within -35 dB of the signal; without a drift, the played
// samples themselves. A change of the drift keeps the timeline in step: it
// slips by the drift's integral (and the resampler's latency).
TEST(ReferenceResampler, PutsThePlayedSignalOnTheMicrophonesClock) {
    const int rate = 16000, frame = 320;
    const std::vector<float> voice = synthetic_voice(rate, 0, 6.0);
    const std::vector<int16_t> played = pcm(voice);
    struct Case {
        double first_ppm, then_ppm;  // the second from the middle on
    };
    const Case cases[] = {{0.0, 0.0}, {200.0, 200.0}, {-200.0, -200.0}, {37.3, 37.3}, {190.0, 195.0}};
    for (const Case &c : cases) {
        ReferenceResampler resampler(rate, frame, rate / 2);
        ASSERT_TRUE(resampler.ok());
        resampler.set_drift(c.first_ppm);
        const size_t frames = played.size() / frame, half = frames / 2;
        std::vector<int16_t> timeline(frames * frame), newest(frame);
        double slipped = 0;
        for (size_t f = 0; f < frames; ++f) {
            if (f == half) resampler.set_drift(c.then_ppm);
            resampler.push(played.data() + f * frame);
            slipped += (f < half ? c.first_ppm : c.then_ppm) * 1e-6 * frame;
            // The newest frame written (behind the timeline's end by the
            // slip, ahead of it when the loudspeaker is the slower).
            const long long back = resampler.slip();
            resampler.read(static_cast<int>(back), newest.data());
            const long long begin = static_cast<long long>(f * frame) - back;
            if (begin >= 0 && begin + frame <= static_cast<long long>(timeline.size()))
                std::copy(newest.begin(), newest.end(), timeline.begin() + begin);
        }
        const std::string what = std::to_string(c.first_ppm) + " then " + std::to_string(c.then_ppm) + " ppm";
        if (c.first_ppm == 0.0) {
            EXPECT_EQ(resampler.slip(), 0) << what;
            EXPECT_TRUE(std::equal(timeline.begin(), timeline.end() - frame, played.begin())) << what;
            continue;
        }
        EXPECT_NEAR(static_cast<double>(resampler.slip()), resampler.latency() + slipped, 1.5) << what;
        if (c.first_ppm != c.then_ppm) continue;
        const std::vector<float> heard =
            drifted(std::vector<float>(played.begin(), played.end()), c.first_ppm);
        double error = 0, power = 0;
        for (size_t n = static_cast<size_t>(rate) / 10; n + 2 * frame < timeline.size(); ++n) {
            const double d = timeline[n] - heard[n];
            error += d * d;
            power += static_cast<double>(heard[n]) * heard[n];
        }
        EXPECT_LT(10.0 * log10(error / power), -35.0) << what;
    }
}

// Power of `hz` in x[begin, end) by correlation with a complex tone.
double tone_power(const std::vector<float> &x, size_t begin, size_t end, double hz, int rate) {
    double re = 0, im = 0;
    for (size_t n = begin; n < end; ++n) {
        re += x[n] * cos(2.0 * M_PI * hz * n / rate);
        im += x[n] * sin(2.0 * M_PI * hz * n / rate);
    }
    const double count = static_cast<double>(end - begin);
    return (re * re + im * im) / (count * count);
}

// Decimating and interpolating back gives the band below 7.5 kHz, delayed
// by band_split_delay, and nothing of the band above.
TEST(BandSplit, KeepsTheLowBandDelayedAndDropsTheHighBand) {
    for (int factor : {2, 3}) {
        const int rate = 16000 * factor, block = rate / 50, blocks = 50;
        Decimator down(factor, block);
        Interpolator up(factor, block / factor);
        for (double hz : {1000.0, 6000.0, 10000.0}) {
            std::vector<int16_t> in(static_cast<size_t>(block * blocks));
            for (size_t n = 0; n < in.size(); ++n)
                in[n] = static_cast<int16_t>(lrint(10000.0 * sin(2.0 * M_PI * hz * n / rate)));
            std::vector<float> low(static_cast<size_t>(block / factor)), out(in.size());
            for (int b = 0; b < blocks; ++b) {
                down.run(in.data() + b * block, low.data());
                up.run(low.data(), out.data() + b * block);
            }
            const size_t delay = static_cast<size_t>(band_split_delay(factor));
            if (hz < 7000.0) {
                double error = 0, power = 0;
                for (size_t n = in.size() / 2; n < in.size(); ++n) {
                    const double d = out[n] - in[n - delay];
                    error += d * d;
                    power += static_cast<double>(in[n - delay]) * in[n - delay];
                }
                EXPECT_LT(10.0 * log10(error / power), -40.0) << factor << "x, " << hz << " Hz";
            } else {
                const double left = tone_power(out, in.size() / 2, in.size(), hz, rate);
                EXPECT_LT(10.0 * log10(left / (5000.0 * 5000.0)), -50.0) << factor << "x, " << hz << " Hz";
            }
        }
    }
}

}  // namespace

namespace {

// A noise estimate of 160 bins: `base` per bin, falling as 1/f when `pink`,
// with a ripple of `ripple_db` every fourth bin (voices' harmonics smeared
// into babble), and a tone's three-bin lobe at bin 40 `line_db` above the
// base (none when 0).
std::vector<int32_t> noise_estimate(double base, bool pink, double ripple_db, double line_db) {
    std::vector<int32_t> noise(160);
    for (size_t k = 0; k < noise.size(); ++k) {
        double v = pink ? base * 8.0 / static_cast<double>(k + 8) : base;
        if (k % 4 == 0) v *= pow(10.0, ripple_db / 10.0);
        if (line_db > 0 && k >= 39 && k <= 41) v *= pow(10.0, line_db / 10.0) * (k == 40 ? 1.0 : 0.5);
        noise[k] = static_cast<int32_t>(v);
    }
    return noise;
}

}  // namespace

// A line stands out of smooth or rippled noise by more than 15 dB and above
// the floor; broadband noise and digital silence hold none.
TEST(ToneKeeper, FindsALineInTheNoiseEstimate) {
    struct Case {
        const char *what;
        double base;
        bool pink;
        double ripple_db, line_db;
        bool line;
    };
    const Case cases[] = {
        {"white noise", 1e4, false, 0, 0, false},
        {"pink noise", 1e4, true, 0, 0, false},
        {"babble's ripple", 1e4, true, 6, 0, false},
        {"a tone 25 dB over pink noise", 1e4, true, 0, 25, true},
        {"a tone 25 dB over babble", 1e4, true, 6, 25, true},
        {"a tone 8 dB over white noise", 1e4, false, 0, 8, false},
        {"a tone in digital silence", 0.0, false, 0, 0, false},
        {"a faint tone in near silence", 0.01, false, 0, 25, false},
    };
    for (const Case &c : cases) {
        const std::vector<int32_t> noise = noise_estimate(c.base, c.pink, c.ripple_db, c.line_db);
        EXPECT_EQ(ToneKeeper::has_line(noise.data(), static_cast<int>(noise.size())), c.line) << c.what;
    }
    // A tone alone: kept above the floor (-50 dBFS), not below it (hum).
    for (const auto &c : {std::make_pair(4000, true), std::make_pair(400, false)}) {
        std::vector<int32_t> lone(160, 0);
        lone[40] = c.first;
        EXPECT_EQ(ToneKeeper::has_line(lone.data(), static_cast<int>(lone.size())), c.second) << c.first;
    }
}

// The verdict changes only after the line was there, or gone, long enough.
TEST(ToneKeeper, HoldsItsVerdict) {
    const std::vector<int32_t> tone = noise_estimate(1e4, true, 0, 25),
                               plain = noise_estimate(1e4, true, 0, 0);
    const int bins = static_cast<int>(tone.size());
    ToneKeeper keeper(3, 5);
    EXPECT_FALSE(keeper.update(tone.data(), bins));
    EXPECT_FALSE(keeper.update(plain.data(), bins));  // a line that comes and goes starts over
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(keeper.update(tone.data(), bins)) << i;
    EXPECT_TRUE(keeper.update(tone.data(), bins));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(keeper.update(plain.data(), bins)) << i;
    EXPECT_FALSE(keeper.update(plain.data(), bins));
}
