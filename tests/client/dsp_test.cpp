// Sample utilities: known answers of the defined single-precision arithmetic,
// SIMD paths against the scalar reference bit for bit, and the echo canceller
// and noise suppressor on synthetic signals.
#include "dravikclient/dsp.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "client/kernel_tests.h"
#include "libdravikclient/signal/dsp_kernels.h"
#include "libdravikclient/simd/saturate.h"

namespace {

using Pcm = std::vector<int16_t>;
using Floats = std::vector<float>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

int32_t size_of(const Pcm &samples) { return static_cast<int32_t>(samples.size()); }

// Bit equality, so that -0.0 != 0.0; any NaN equals any NaN, since which
// operand's NaN a product keeps is the processor's choice, not the arithmetic's.
bool same_bits(float a, float b) { return (std::isnan(a) && std::isnan(b)) || memcmp(&a, &b, sizeof a) == 0; }

Pcm random_pcm(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    Pcm out(count);
    for (int16_t &s : out) s = static_cast<int16_t>(sample(rng));
    return out;
}

// ---- Truncating conversion ------------------------------------------------------

TEST(Float2Int, TruncatesSaturatesTo32BitsAndWraps) {
    struct Case {
        float value;
        int16_t expected;
    };
    const Case cases[] = {
        {1.9f, 1},           {-1.9f, -1},        {-0.5f, 0},    {32767.9f, 32767}, {32768.0f, -32768},
        {-32768.0f, -32768}, {-32769.0f, 32767}, {65536.0f, 0}, {65537.5f, 1},     {3.0e9f, -1},
        {-3.0e9f, 0},        {kNaN, 0},          {kInf, -1},    {-kInf, 0},        {2147483520.0f, -128},
    };
    for (const Case &c : cases) EXPECT_EQ(float2int(c.value), c.expected) << c.value;
}

// ---- Measures ---------------------------------------------------------------------

TEST(Measures, KnownAnswers) {
    const Pcm pair = {-32768, 32767};
    EXPECT_EQ(get_average_amp(pair.data(), 2), 0.9999847412109375f);
    EXPECT_EQ(get_average_amp(pair.data(), 0), 0.0f);

    struct PeakCase {
        Pcm samples;
        float expected;
    };
    const PeakCase peaks[] = {
        {{-32768}, 1.0f}, {{32767, -100}, 0.999969482421875f}, {{0, 0}, 0.0f},
        {{}, 0.0f},       {{-1, 1}, 3.0517578125e-05f},
    };
    for (const PeakCase &c : peaks)
        EXPECT_EQ(get_maximum_amp(c.samples.data(), size_of(c.samples)), c.expected);

    const Floats energy = {-1.0f, 0.5f};
    EXPECT_EQ(signal_get_energy(energy.data(), 2), 0.75f);
    EXPECT_EQ(signal_get_energy(energy.data(), 0), 0.0f);
}

TEST(Measures, AverageIsASequentialSumOfRoundedProducts) {
    const Pcm samples = random_pcm(333, 7);
    const float scale = 3.0517578125e-05f / 333.0f;
    float sum = 0.0f;
    for (int16_t s : samples) {
        volatile float product = fabsf(static_cast<float>(s)) * scale;
        sum = product + sum;
    }
    EXPECT_EQ(get_average_amp(samples.data(), 333), sum);
}

TEST(Measures, PeakFindsTheExtremeAnywhere) {
    // The extreme sits in the vector body, the tail, or the first lane.
    for (int count : {1, 7, 8, 15, 16, 17, 31, 32, 33, 960}) {
        for (int at : {0, count / 2, count - 1}) {
            for (int16_t extreme : {int16_t{-32768}, int16_t{32767}, int16_t{-12345}}) {
                Pcm samples(static_cast<size_t>(count), 5);
                samples[static_cast<size_t>(at)] = extreme;
                const float expected =
                    static_cast<float>(extreme == -32768 ? 32768 : abs(extreme)) * 3.0517578125e-05f;
                EXPECT_EQ(get_maximum_amp(samples.data(), count), expected) << count << " " << at;
            }
        }
    }
}

// ---- Mixing and volume -------------------------------------------------------------

TEST(Mix, SaturatesEachSum) {
    Pcm dest = {30000, -30000, 3, 0, 32767};
    const Pcm src = {30000, -30000, -5, 0, -32768};
    mix(dest.data(), src.data(), 5);
    EXPECT_EQ(dest, (Pcm{32767, -32768, -2, 0, -1}));

    Pcm untouched = {1, 2};
    mix(untouched.data(), src.data(), 0);
    EXPECT_EQ(untouched, (Pcm{1, 2}));
}

TEST(Mix, MatchesClampedSumsAtEveryLength) {
    for (int count = 0; count <= 70; ++count) {
        Pcm dest = random_pcm(static_cast<size_t>(count), 100 + count);
        const Pcm src = random_pcm(static_cast<size_t>(count), 200 + count);
        Pcm expected(dest.size());
        for (size_t i = 0; i < dest.size(); ++i)
            expected[i] = static_cast<int16_t>(std::min(32767, std::max(-32768, dest[i] + src[i])));
        mix(dest.data(), src.data(), count);
        EXPECT_EQ(dest, expected) << count;
    }
}

TEST(ZeroSignal, ClearsExactlyCount) {
    Pcm samples = {1, 2, 3, 4};
    zero_signal(samples.data(), 3);
    EXPECT_EQ(samples, (Pcm{0, 0, 0, 4}));
    zero_signal(samples.data(), 0);
    EXPECT_EQ(samples[3], 4);
}

TEST(AdjustVolume, ClampsThenTruncates) {
    struct Case {
        float factor;
        Pcm in, expected;
    };
    const Case cases[] = {
        {2.0f, {20000, -20000, 100}, {32767, -32768, 200}},
        {1.0f, {32767, -32768, 0, -1}, {32767, -32768, 0, -1}},
        {0.5f, {3, -3, 1, -1}, {1, -1, 0, 0}},
        {0.1f, {100, 10, -10}, {10, 1, -1}},
        {1.0e10f, {1, -1, 0}, {32767, -32768, 0}},
        {-1.0f, {-32768, 32767}, {32767, -32767}},
        {kNaN, {5, -5}, {0, 0}},
        {kInf, {5, -5, 0}, {32767, -32768, 0}},  // inf x 0 is NaN, which truncates to 0
        {-0.0f, {5, -5}, {0, 0}},
    };
    for (const Case &c : cases) {
        Pcm samples = c.in;
        adjust_volume(samples.data(), c.factor, size_of(samples));
        EXPECT_EQ(samples, c.expected) << c.factor;
    }
    Pcm untouched = {7, 8};
    adjust_volume(untouched.data(), 2.0f, 0);
    EXPECT_EQ(untouched, (Pcm{7, 8}));
}

TEST(AdjustVolumeDb, DividesTheDecibelsByTen) {
    struct Case {
        int db;
        Pcm in, expected;
    };
    const Case cases[] = {
        {0, {12345, -32768, 32767, 1}, {12345, -32768, 32767, 1}},
        {10, {100, 5000, -100}, {1000, 32767, -1000}},
        {-10, {1000, -1000}, {100, -100}},
        {3, {10000}, {19952}},  // x 1.9952623
        {6, {10000}, {32767}},  // x 3.98 saturates
        {6, {1000}, {3981}},    // x 3.9810717
    };
    for (const Case &c : cases) {
        Pcm samples = c.in;
        adjust_volume_db(samples.data(), c.db, size_of(samples));
        EXPECT_EQ(samples, c.expected) << c.db;
    }
}

// Every level, inside and beyond the range whose gains are kept, scales as
// adjust_volume by powf(10, db / 10) does.
TEST(AdjustVolumeDb, EveryLevelUsesTheComputedGain) {
    const Pcm frame = random_pcm(67, 5);
    for (int db = -400; db <= 400; ++db) {
        Pcm got = frame, want = frame;
        adjust_volume_db(got.data(), db, size_of(got));
        adjust_volume(want.data(), powf(10.0f, static_cast<float>(db) / 10.0f), size_of(want));
        ASSERT_EQ(got, want) << db;
    }
}

// ---- Normalisation -----------------------------------------------------------------------

TEST(Normalize, ScalesByThePeakOfTheFirstHalf) {
    const float fallback = 70711.359375f;
    EXPECT_EQ(1.0f / (0.00001f * 1.4142f), fallback);

    Floats two = {1.0f, 0.5f};
    normalize(2, two.data());
    const float scale = 1.0f / (1.0f * 1.4142f);
    EXPECT_EQ(two, (Floats{1.0f * scale, 0.5f * scale}));
    EXPECT_NEAR(two[0], 0.7071136f, 1e-7);

    Floats only_zeros_searched = {0.0f, 0.0f, 0.0f, 1.0f};
    normalize(4, only_zeros_searched.data());
    EXPECT_EQ(only_zeros_searched, (Floats{0.0f, 0.0f, 0.0f, fallback}));

    Floats single = {0.25f};
    normalize(1, single.data());
    EXPECT_EQ(single[0], 0.25f * fallback);

    Floats nan_skipped = {kNaN, -2.0f, 0.5f, 9.0f, 100.0f, 100.0f};
    normalize(6, nan_skipped.data());
    const float by_two = 1.0f / (2.0f * 1.4142f);
    EXPECT_TRUE(std::isnan(nan_skipped[0]));
    EXPECT_EQ(nan_skipped[1], -2.0f * by_two);
    EXPECT_EQ(nan_skipped[5], 100.0f * by_two);

    Floats tiny = {0.000009f, 0.0f};
    normalize(2, tiny.data());
    EXPECT_EQ(tiny[0], 0.000009f * fallback);

    for (int count : {0, -3}) {
        Floats untouched = {1.0f, 2.0f};
        normalize(count, untouched.data());
        EXPECT_EQ(untouched, (Floats{1.0f, 2.0f}));
    }
}

// ---- SIMD paths against the scalar reference, bit for bit -----------------------------

class PeakMagnitudeKernels : public dravik_test::KernelTest<dravik::PeakMagnitudeFn> {};
class PeakAbsKernels : public dravik_test::KernelTest<dravik::PeakAbsFn> {};
class ScalePcm16Kernels : public dravik_test::KernelTest<dravik::ScalePcm16Fn> {};
class ScaleFloatsKernels : public dravik_test::KernelTest<dravik::ScaleFloatsFn> {};
class AccumulateKernels : public dravik_test::KernelTest<dravik::AccumulateFn> {};
DRAVIK_KERNEL_TESTS(PeakMagnitudeKernels, dravik::kPeakMagnitudeKernels);
DRAVIK_KERNEL_TESTS(PeakAbsKernels, dravik::kPeakAbsKernels);
DRAVIK_KERNEL_TESTS(ScalePcm16Kernels, dravik::kScalePcm16Kernels);
DRAVIK_KERNEL_TESTS(ScaleFloatsKernels, dravik::kScaleFloatsKernels);
DRAVIK_KERNEL_TESTS(AccumulateKernels, dravik::kAccumulateKernels);

// Samples with the extremes and the values around the clamp limits mixed in.
Pcm edgy_pcm(size_t count, uint32_t seed) {
    Pcm samples = random_pcm(count, seed);
    const int16_t specials[] = {-32768, 32767, 0, 1, -1, 16384, -16384, 16383};
    for (size_t i = 0; i < count; i += 3) samples[i] = specials[(i / 3 + seed) % 8];
    return samples;
}

Floats edgy_floats(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    const float specials[] = {kNaN, -kNaN, kInf, -kInf, -0.0f, 0.0f, 1e-40f, -3.5f};
    Floats samples(count);
    for (float &f : samples) f = value(rng);
    for (size_t i = 0; i < count; i += 5) samples[i] = specials[(i / 5 + seed) % 8];
    return samples;
}

TEST_P(PeakMagnitudeKernels, MatchesScalar) {
    for (int count = 0; count <= 100; ++count) {
        const Pcm samples = edgy_pcm(static_cast<size_t>(count), static_cast<uint32_t>(count));
        EXPECT_EQ(kernel()(samples.data(), count), dravik::peak_magnitude_scalar(samples.data(), count))
            << count;
    }
}

TEST_P(PeakAbsKernels, MatchesScalar) {
    for (int count = 0; count <= 100; ++count) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            const Floats samples =
                edgy_floats(static_cast<size_t>(count), seed + static_cast<uint32_t>(count));
            EXPECT_TRUE(
                same_bits(kernel()(samples.data(), count), dravik::peak_abs_scalar(samples.data(), count)))
                << count;
        }
    }
}

TEST_P(ScalePcm16Kernels, MatchesScalar) {
    const float factors[] = {1.0f,   2.0f,   0.5f,  0.1f, -1.0f, 1.9952623f, 3.9810717f,  1.0e10f,   65536.0f,
                             -1e30f, 1e-40f, -0.0f, kNaN, kInf,  -kInf,      0.99999994f, 1.0000001f};
    // Up to 140 samples: every combination of the widest kernel's 64- and
    // 32-sample rounds with the narrower ones' tails.
    for (float factor : factors) {
        for (int count = 0; count <= 140; ++count) {
            Pcm expected = edgy_pcm(static_cast<size_t>(count), static_cast<uint32_t>(count) * 7);
            Pcm actual = expected;
            dravik::scale_pcm16_scalar(expected.data(), factor, count);
            kernel()(actual.data(), factor, count);
            EXPECT_EQ(actual, expected) << "factor " << factor << " count " << count;
        }
    }
}

// Every PCM16 value once, so that the SIMD conversions are checked over the
// whole sample range.
TEST_P(ScalePcm16Kernels, MatchesScalarOnEverySample) {
    Pcm all(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int16_t>(static_cast<int32_t>(i) - 32768);
    for (float factor : {1.0f, 1.01f, 0.7f, -1.0f, -0.33f, 1.2589254f, 65535.99f, 70000.0f, kNaN}) {
        Pcm expected = all, actual = all;
        dravik::scale_pcm16_scalar(expected.data(), factor, static_cast<int32_t>(all.size()));
        kernel()(actual.data(), factor, static_cast<int32_t>(all.size()));
        EXPECT_EQ(actual, expected) << "factor " << factor;
    }
}

TEST_P(ScaleFloatsKernels, MatchesScalar) {
    for (float scale : {0.70710677f, 70711.359375f, -3.0f, 1e-30f, kInf, kNaN}) {
        for (int count = 0; count <= 40; ++count) {
            Floats expected = edgy_floats(static_cast<size_t>(count), static_cast<uint32_t>(count));
            Floats actual = expected;
            dravik::scale_floats_scalar(expected.data(), scale, count);
            kernel()(actual.data(), scale, count);
            for (int i = 0; i < count; ++i)
                EXPECT_TRUE(same_bits(actual[static_cast<size_t>(i)], expected[static_cast<size_t>(i)]))
                    << count << " " << i;
        }
    }
}

// Every length through the vector widths and their tails, sums that saturate
// both ways, and a destination that is not vector-aligned.
TEST_P(AccumulateKernels, MatchesScalar) {
    for (int count = 0; count <= 200; ++count) {
        for (size_t offset : {0u, 1u}) {
            const Pcm src = edgy_pcm(static_cast<size_t>(count) + offset, static_cast<uint32_t>(count) + 11);
            Pcm expected = edgy_pcm(static_cast<size_t>(count) + offset, static_cast<uint32_t>(count) + 5);
            Pcm actual = expected;
            dravik::accumulate_saturating_scalar(expected.data() + offset, src.data(), count);
            kernel()(actual.data() + offset, src.data(), count);
            EXPECT_EQ(actual, expected) << "count " << count << " offset " << offset;
        }
    }
}

// ---- Echo canceller ----------------------------------------------------------------------

double energy(const int16_t *samples, size_t count) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

double decibels(double ratio) { return 10.0 * log10(ratio); }

struct EchoFixture : ::testing::Test {
    void TearDown() override {
        exit_echocancellation();
        exit_denoise();
    }
};

using EchoCanceller = EchoFixture;
using NoiseSuppressor = EchoFixture;

// The microphone hears the loudspeaker 5 ms late at half level, plus a quiet
// independent near-end noise. After adaptation the echo must be mostly gone.
TEST_F(EchoCanceller, RemovesADelayedAttenuatedEcho) {
    constexpr int kFrame = 160, kDelay = 40, kFrames = 300, kMeasured = 100;
    ASSERT_EQ(init_echocancellation(1024, kFrame), 1);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> far(-8000, 8000), near(-30, 30);
    std::vector<int16_t> history(kDelay, 0);
    double captured_energy = 0.0, out_energy = 0.0;
    for (int f = 0; f < kFrames; ++f) {
        Pcm played(kFrame), captured(kFrame), out(kFrame);
        for (int i = 0; i < kFrame; ++i) {
            played[static_cast<size_t>(i)] = static_cast<int16_t>(far(rng));
            history.push_back(played[static_cast<size_t>(i)]);
            int16_t echo = history[history.size() - 1 - kDelay];
            captured[static_cast<size_t>(i)] = static_cast<int16_t>(echo / 2 + near(rng));
        }
        const Pcm played_copy = played, captured_copy = captured;
        echo_cancel(played.data(), captured.data(), out.data());
        EXPECT_EQ(played, played_copy);
        EXPECT_EQ(captured, captured_copy);
        if (f >= kFrames - kMeasured) {
            captured_energy += energy(captured.data(), kFrame);
            out_energy += energy(out.data(), kFrame);
        }
    }
    EXPECT_GE(decibels(captured_energy / out_energy), 10.0)
        << "echo reduced by " << decibels(captured_energy / out_energy) << " dB";
}

TEST_F(EchoCanceller, LifecycleAndAbsentCanceller) {
    exit_echocancellation();
    exit_echocancellation();

    Pcm played(160, 1), captured(160, 2), out(160, 9);
    EXPECT_EQ(init_echocancellation(4096, 160), 1);
    EXPECT_EQ(init_echocancellation(800, 80), 1);  // replaces the first
    Pcm small_out(80);
    echo_cancel(played.data(), captured.data(), small_out.data());

    exit_echocancellation();
    echo_cancel(played.data(), captured.data(), out.data());
    EXPECT_EQ(Pcm(out.begin(), out.begin() + 80), Pcm(80, 2));  // a copy of the captured frame
    EXPECT_EQ(out[80], 9);

    // A refused init leaves no canceller; the frame is copied at the size it gave.
    EXPECT_EQ(init_echocancellation(0, 160), 0);
    Pcm copied(160, 9);
    echo_cancel(played.data(), captured.data(), copied.data());
    EXPECT_EQ(copied, captured);

    // With no usable frame size nothing is written.
    EXPECT_EQ(init_echocancellation(1024, -1), 0);
    Pcm untouched(160, 9);
    echo_cancel(played.data(), captured.data(), untouched.data());
    EXPECT_EQ(untouched, Pcm(160, 9));
}

// ---- Noise suppressor ----------------------------------------------------------------------

TEST_F(NoiseSuppressor, AttenuatesStationaryNoise) {
    constexpr int kFrame = 160, kFrames = 250, kMeasured = 100;
    ASSERT_EQ(init_denoise(kFrame, 8000), 0);
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 1000.0f);
    double in_energy = 0.0, out_energy = 0.0;
    for (int f = 0; f < kFrames; ++f) {
        Pcm frame(kFrame);
        for (int16_t &s : frame)
            s = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, noise(rng))));
        const double before = energy(frame.data(), kFrame);
        EXPECT_EQ(denoise(frame.data()), 1);
        if (f >= kFrames - kMeasured) {
            in_energy += before;
            out_energy += energy(frame.data(), kFrame);
        }
    }
    EXPECT_GE(decibels(in_energy / out_energy), 6.0)
        << "noise reduced by " << decibels(in_energy / out_energy) << " dB";
}

TEST_F(NoiseSuppressor, LifecycleAndAbsentSuppressor) {
    exit_denoise();
    exit_denoise();
    Pcm frame(320, 1234);
    EXPECT_EQ(denoise(frame.data()), 1);
    EXPECT_EQ(frame, Pcm(320, 1234));

    EXPECT_EQ(init_denoise(160, 8000), 0);
    EXPECT_EQ(init_denoise(320, 16000), 0);  // replaces the first
    EXPECT_EQ(denoise(frame.data()), 1);

    EXPECT_EQ(init_denoise(0, 8000), -1);
    EXPECT_EQ(init_denoise(160, 0), -1);
    Pcm untouched(320, 77);
    EXPECT_EQ(denoise(untouched.data()), 1);
    EXPECT_EQ(untouched, Pcm(320, 77));
}

}  // namespace
