// The parts of the host's echo canceller: the bulk delay estimator and the
// band split that lets it run at 16 kHz for 32 and 48 kHz devices.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "synth/echo_scene.h"
#include "voice/echo/band_split.h"
#include "voice/echo/delay_estimator.h"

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
    struct Case {
        const char *what;
        const std::vector<int16_t> &played, &captured;
        double seconds;  // fed to the estimator
    };
    const Case cases[] = {
        {"far end silent", silence, other, 2.0},
        {"microphone unrelated", played, other, 2.0},
        {"less than half a second", played, played, 0.45},
    };
    for (const Case &c : cases) {
        DelayEstimator estimator(rate, rate / 2);
        estimator.push(c.played.data(), c.captured.data(), static_cast<int>(c.seconds * rate));
        int delay = -1;
        EXPECT_FALSE(estimator.estimate(&delay)) << c.what;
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
