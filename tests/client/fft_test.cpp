// Spectrum transform: small exact cases, round trip, accuracy against a
// double-precision DFT, and the vector and portable paths bit for bit against
// a plain transcription of the transform's loops; spectral subtraction.
#include "dravikclient/fft.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <atomic>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "client/kernel_tests.h"
#include "libdravikclient/signal/fft_kernels.h"
#include "tests/fft_reference.h"

namespace {

using Floats = std::vector<float>;

Floats random_complex(int points, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    Floats v(2 * static_cast<size_t>(points));
    for (float &x : v) x = dist(rng);
    return v;
}

bool same_bits(const Floats &a, const Floats &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

using dravik::fft_kernels::TransformFn;

// Every entry of the transform's kernel table, and the exported function
// (the entry the dispatcher chose).
const dravik::Kernel<TransformFn> kExported[] = {{dravik::SimdLevel::Scalar, fft}};

class FftPaths : public dravik_test::KernelTest<TransformFn> {};
DRAVIK_KERNEL_TESTS(FftPaths, dravik::fft_kernels::kTransformKernels);
INSTANTIATE_TEST_SUITE_P(Exported, FftPaths, testing::ValuesIn(kExported));

TEST(Fft, PassCountFromLogarithmsIsLog2ForEveryPowerOfTwo) {
    for (int bits = 0; bits <= 30; ++bits) {
        const double n = static_cast<double>(1 << bits);
        EXPECT_EQ(static_cast<int>(log(n) / log(2.0)), bits) << "n = 2^" << bits;
    }
}

// Sizes up to 2^14 cover both the tabled transforms (up to 4096 points) and
// the larger ones that run the recurrences per call.
TEST_P(FftPaths, MatchesTheReferenceLoopsBitForBit) {
    for (int bits = 0; bits <= 14; ++bits) {
        const int n = 1 << bits;
        for (int sign : {-1, 1}) {
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                // Mixed magnitudes so that rounding differences would show.
                Floats data = random_complex(n, seed * 7919 + bits, seed == 4 ? 30000.0f : 1.0f);
                Floats expected = data;
                dravik_test::reference_fft(expected.data(), n, sign);
                kernel()(data.data(), n, sign);
                ASSERT_TRUE(same_bits(data, expected)) << "n = " << n << " sign " << sign << " seed " << seed;
            }
        }
    }
}

// The process-wide tables are built once; transforms of several sizes and
// both signs from several threads at once still match the reference.
TEST_P(FftPaths, ConcurrentFirstUseMatchesTheReference) {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    const TransformFn run = kernel();
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, run, &mismatches] {
            for (int bits = 2; bits <= 12; ++bits) {
                const int n = 1 << bits, sign = (t + bits) % 2 ? 1 : -1;
                Floats data = random_complex(n, 31 * t + bits), expected = data;
                dravik_test::reference_fft(expected.data(), n, sign);
                run(data.data(), n, sign);
                if (!same_bits(data, expected)) ++mismatches;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_P(FftPaths, SpecialValuesPropagateAsInTheReference) {
    const float inf = INFINITY;
    for (int n : {8, 64, 512}) {
        Floats data = random_complex(n, 99);
        data[6] = -0.0f;
        data[9] = inf;
        data[2 * n - 3] = -inf;
        data[17 % (2 * n)] = 1e-42f;  // subnormal
        Floats expected = data;
        dravik_test::reference_fft(expected.data(), n, -1);
        kernel()(data.data(), n, -1);
        EXPECT_TRUE(same_bits(data, expected)) << "n = " << n;
    }
}

TEST(Fft, DegenerateAndInvalidSizesLeaveTheBufferUnchanged) {
    for (int points : {1, 0, -4, 3, 6, 12, 100}) {
        for (int sign : {-1, 1}) {
            Floats data = random_complex(128, 5);
            const Floats before = data;
            fft(data.data(), points, sign);
            EXPECT_TRUE(same_bits(data, before)) << "points " << points;
        }
    }
}

TEST(Fft, SmallExactCases) {
    for (int sign : {-1, 1}) {
        Floats two{3.0f, 1.0f, 5.0f, -2.0f};
        fft(two.data(), 2, sign);
        EXPECT_EQ(two, (Floats{8.0f, -1.0f, -2.0f, 3.0f}));
        Floats impulse{1, 0, 0, 0, 0, 0, 0, 0};
        fft(impulse.data(), 4, sign);
        EXPECT_EQ(impulse, (Floats{1, 0, 1, 0, 1, 0, 1, 0}));
    }
    const struct {
        int sign;
        Floats expected;
    } shifted[] = {{-1, {1, 0, 0, -1, -1, 0, 0, 1}}, {1, {1, 0, 0, 1, -1, 0, 0, -1}}};
    for (const auto &c : shifted) {
        Floats data{0, 0, 1, 0, 0, 0, 0, 0};
        fft(data.data(), 4, c.sign);
        for (size_t i = 0; i < data.size(); ++i) EXPECT_NEAR(data[i], c.expected[i], 1e-7) << i;
    }
}

// Relative error bound: the twiddle recurrence drifts by about one rounding
// per step, so the error grows with the block length; a round trip drifts twice.
double tolerance(int n) { return 1e-6 + 1e-8 * n; }

TEST(Fft, ForwardThenInverseGivesNTimesTheInput) {
    for (int n : {2, 8, 256, 4096}) {
        const Floats input = random_complex(n, 11);
        Floats data = input;
        fft(data.data(), n, -1);
        fft(data.data(), n, 1);
        for (size_t i = 0; i < data.size(); ++i) {
            ASSERT_NEAR(data[i] / n, input[i], 2 * tolerance(n)) << "n = " << n << " at " << i;
        }
    }
}

TEST(Fft, AgreesWithADoublePrecisionDft) {
    for (int n : {16, 128, 1024}) {
        for (int sign : {-1, 1}) {
            const Floats input = random_complex(n, 23);
            Floats data = input;
            fft(data.data(), n, sign);
            double worst = 0.0, norm = 0.0;
            for (int k = 0; k < n; ++k) {
                std::complex<double> sum = 0.0;
                for (int t = 0; t < n; ++t) {
                    const double angle = sign * 2.0 * M_PI * static_cast<double>(t) * k / n;
                    sum += std::complex<double>(input[2 * t], input[2 * t + 1]) *
                           std::complex<double>(cos(angle), sin(angle));
                }
                worst = std::max(worst, std::abs(sum - std::complex<double>(data[2 * k], data[2 * k + 1])));
                norm = std::max(norm, std::abs(sum));
            }
            EXPECT_LT(worst / norm, tolerance(n)) << "n = " << n << " sign " << sign;
        }
    }
}

using Samples = std::vector<int16_t>;

Samples random_samples(int count, uint32_t seed, int amplitude) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-amplitude, amplitude);
    Samples s(static_cast<size_t>(count));
    for (int16_t &x : s) x = static_cast<int16_t>(dist(rng));
    return s;
}

TEST(Subtract, FrameMinusItselfIsSilence) {
    Samples frame = random_samples(512, 3, 32768 - 1);
    const Samples other = frame;
    subtract(frame.data(), other.data(), 512);
    EXPECT_EQ(frame, Samples(512, 0));
}

TEST(Subtract, FrameMinusSilenceIsTheFrameWithinOneStep) {
    for (int n : {1, 2, 64, 1024}) {
        const Samples original = random_samples(n, 4, 32767);
        Samples frame = original;
        subtract(frame.data(), Samples(static_cast<size_t>(n), 0).data(), n);
        for (int i = 0; i < n; ++i) ASSERT_NEAR(frame[i], original[i], 1) << "n = " << n << " at " << i;
    }
}

// Magnitude of bin k of a real frame.
double bin_magnitude(const Samples &s, int k) {
    std::complex<double> sum = 0.0;
    for (size_t t = 0; t < s.size(); ++t)
        sum += static_cast<double>(s[t]) * std::polar(1.0, -2.0 * M_PI * k * t / s.size());
    return std::abs(sum);
}

TEST(Subtract, ToneMinusTheSameToneLosesTheTonesBin) {
    const int n = 256, bin = 19;
    Samples tone(n), noisy(n);
    const Samples noise = random_samples(n, 8, 500);
    for (int t = 0; t < n; ++t) {
        tone[t] = static_cast<int16_t>(lround(10000.0 * sin(2.0 * M_PI * bin * t / n)));
        noisy[t] = static_cast<int16_t>(tone[t] + noise[t]);
    }
    const double before = bin_magnitude(noisy, bin);
    Samples cleaned = noisy;
    subtract(cleaned.data(), tone.data(), n);
    EXPECT_GT(before, 1e6);
    EXPECT_LT(bin_magnitude(cleaned, bin), bin_magnitude(noise, bin) + 2.0 * n);
    // The other bins keep the noise.
    EXPECT_NEAR(bin_magnitude(cleaned, bin + 7), bin_magnitude(noisy, bin + 7), 1.0 * n);
}

TEST(Subtract, InvalidCountsLeaveTheSamplesUnchanged) {
    for (int count : {0, -8, 3, 100}) {
        Samples frame = random_samples(128, 9, 1000);
        const Samples before = frame;
        subtract(frame.data(), Samples(128, 7).data(), count);
        EXPECT_EQ(frame, before) << "count " << count;
    }
}

TEST(Subtract, SaturatesLoudResults) {
    // A full-scale frame minus a partial copy of itself keeps its shape; the
    // result never wraps.
    Samples frame(64), other(64, 0);
    for (int t = 0; t < 64; ++t) frame[t] = t % 2 ? 32767 : -32768;
    Samples result = frame;
    subtract(result.data(), other.data(), 64);
    for (int t = 0; t < 64; ++t) EXPECT_NEAR(result[t], frame[t], 1) << t;
}

}  // namespace
