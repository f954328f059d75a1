// Spline resampler: rate planning, the spline against a transcription of its
// construction, the documented examples, counts, both modes, saturation,
// frame-length changes, and bad input.
#include "dravikclient/resampler.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "common/handle.h"
#include "kernel_tests.h"
#include "resampler/resampler_internal.h"
#include "resampler/spline_kernels.h"
#include "resampler/thirds.h"

namespace {

using Samples = std::vector<int16_t>;

using dravik::ResamplerRecord;

const ResamplerRecord &record(int64_t r) { return *dravik::from_handle<const ResamplerRecord>(r); }

struct Resampler {
    Resampler(int in, int out) : handle(resampler_create(in, 1, out, 2)) {}
    ~Resampler() { resampler_delete(handle); }
    // Runs one frame; `count` is the requested output count (0: computed).
    Samples run(const Samples &frame, int32_t count = 0, int32_t *written = nullptr) {
        int32_t n = count;
        Samples out(static_cast<size_t>(count > 0 ? count : 4 * frame.size() * 8 + 64), int16_t{0x5a5a});
        resampler_process(handle, frame.data(), static_cast<int32_t>(frame.size()), out.data(), &n);
        if (written) *written = n;
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    int64_t handle;
};

Samples random_frame(size_t count, uint32_t seed, int amplitude = 32767) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-amplitude, amplitude);
    Samples s(count);
    for (int16_t &x : s) x = static_cast<int16_t>(dist(rng));
    return s;
}

TEST(ResamplerPlan, RateTable) {
    const struct {
        int in, out, intermediate;
        float step;
    } table[] = {
        {8000, 8000, 16000, 0.5f},         {8000, 16000, 0, 0.5f},           {8000, 48000, 0, 0.16666667f},
        {8000, 9600, 0, 0.8333333f},       {8000, 9599, 19198, 0.41671008f}, {16000, 8000, 24000, 0.6666667f},
        {44100, 8000, 56000, 0.7875f},     {44100, 48000, 96000, 0.459375f}, {48000, 8000, 64000, 0.75f},
        {48000, 44100, 88200, 0.5442177f},
    };
    for (const auto &row : table) {
        Resampler r(row.in, row.out);
        ASSERT_NE(r.handle, 0);
        const ResamplerRecord &rec = record(r.handle);
        EXPECT_EQ(rec.inRate, row.in);
        EXPECT_EQ(rec.inReserved, 1);
        EXPECT_EQ(rec.outRate, row.out);
        EXPECT_EQ(rec.outReserved, 2);
        EXPECT_EQ(rec.intermediateRate, row.intermediate) << row.in << " -> " << row.out;
        const float divisor = static_cast<float>(row.intermediate ? row.intermediate : row.out);
        EXPECT_EQ(rec.step, static_cast<float>(row.in) / divisor);
        EXPECT_FLOAT_EQ(rec.step, row.step);
        EXPECT_EQ(rec.intermediate, nullptr);
        EXPECT_EQ(rec.intermediateCapacity, 0);
        EXPECT_EQ(rec.spline, nullptr);
    }
}

TEST(ResamplerPlan, ExtremeRatesStayExact) {
    // The first multiple of outRate whose float value reaches 1.2 * inRate.
    for (auto [in, out] : {std::pair{1000000000, 1}, {1000000000, 7}, {1700000000, 3}, {96000, 1}}) {
        Resampler r(in, out);
        ASSERT_NE(r.handle, 0) << in << " -> " << out;
        const float limit = static_cast<float>(in) * 1.2f;
        const int32_t rate = record(r.handle).intermediateRate;
        EXPECT_EQ(rate % out, 0);
        EXPECT_GE(static_cast<float>(rate), limit);
        EXPECT_LT(static_cast<float>(rate - out), limit);
    }
}

TEST(ResamplerPlan, UnplannableRatesGiveNoResampler) {
    for (auto [in, out] : {std::pair{0, 8000},
                           {8000, 0},
                           {-8000, 8000},
                           {8000, -1},
                           {2000000000, 1},
                           {INT32_MAX, INT32_MAX},
                           {1500000000, 1100000000}}) {
        EXPECT_EQ(resampler_create(in, 0, out, 0), 0) << in << " -> " << out;
    }
}

// The spline's construction and evaluation exactly as written, with the
// spacing kept as an array.
struct ReferenceSpline {
    explicit ReferenceSpline(const Samples &s) : n(s.size()) {
        const size_t L = n - 1;
        std::vector<float> x(n), h(n), dy(n), alpha(n), diag(n);
        y.resize(n), b.resize(n), c.resize(n), d.resize(n);
        for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i), y[i] = s[i];
        for (size_t i = 0; i < L; ++i) h[i] = x[i + 1] - x[i], dy[i] = y[i + 1] - y[i];
        for (size_t i = 1; i < L; ++i) {
            alpha[i] = (dy[i] / h[i] - dy[i - 1] / h[i - 1]) * 3.0f;
            const float sum = h[i - 1] + h[i];
            diag[i] = sum + sum;
        }
        for (size_t i = 2; i < L; ++i) {
            alpha[i] = alpha[i] - (alpha[i - 1] * h[i - 1]) / diag[i - 1];
            diag[i] = diag[i] - (h[i - 1] * h[i - 1]) / diag[i - 1];
        }
        c[0] = 0.0f, c[L] = 0.0f;
        for (size_t j = L - 1; j >= 1; --j) c[j] = (alpha[j] - h[j] * c[j + 1]) / diag[j];
        for (size_t i = 0; i < L; ++i) {
            b[i] = dy[i] / h[i] + (h[i] * ((c[i] + c[i]) + c[i + 1])) / -3.0f;
            d[i] = (c[i + 1] - c[i]) / (h[i] * 3.0f);
        }
    }
    float at(float position) const {
        size_t k = position < 0 ? 0 : static_cast<size_t>(position);
        if (k > n - 2) k = n - 2;
        const float t = position - static_cast<float>(k);
        return ((d[k] * t + c[k]) * t + b[k]) * t + y[k];
    }
    size_t n;
    std::vector<float> y, b, c, d;
};

int16_t converted(float v) {
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

// The spline's divisions by 3 and -3 run as double products; they must equal
// the single-precision quotients everywhere: every subnormal near the bottom,
// and bit patterns spread over the whole range (both signs, infinities, NaN).
TEST(Spline, ThirdsEqualTheQuotients) {
    auto check = [](uint32_t bits) {
        float x;
        memcpy(&x, &bits, sizeof x);
        const float want = x / 3.0f, want_minus = x / -3.0f;
        const float got = dravik::third(x), got_minus = dravik::minus_third(x);
        ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << bits;
        ASSERT_EQ(memcmp(&got_minus, &want_minus, sizeof got), 0) << bits;
    };
    for (uint32_t bits = 0; bits < (1u << 20); ++bits) {
        check(bits);
        check(bits | 0x80000000u);
    }
    for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093) check(static_cast<uint32_t>(bits));
    for (uint32_t bits : {0x7f800000u, 0xff800000u, 0x7f7fffffu, 0x00800000u, 0x007fffffu}) check(bits);
}

// The solve divides by the eliminated diagonal through its double-precision
// reciprocal. Every distinct diagonal value (they settle after a few knots)
// against the float quotient: every subnormal, every fifth float up to 2^-124
// (the quotients there are subnormal), then samples of every exponent, both
// signs.
TEST(Spline, DiagonalReciprocalsGiveTheQuotients) {
    Spline *s = _splineCreate(64);
    std::set<float> seen;
    for (uint32_t i = 1; i + 1 < s->count; ++i) {
        const float d = s->diag[i];
        if (!seen.insert(d).second) continue;
        auto check = [d, r = s->reciprocal[i], i](uint32_t bits) {
            float x;
            memcpy(&x, &bits, sizeof x);
            const float want = x / d, got = static_cast<float>(static_cast<double>(x) * r);
            ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << "diag[" << i << "] bits " << bits;
        };
        for (uint32_t bits = 0; bits < 0x01800000u; bits += bits < (1u << 23) ? 1 : 5) {
            check(bits);
            check(bits | 0x80000000u);
        }
        for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 65521) check(static_cast<uint32_t>(bits));
    }
    EXPECT_GE(seen.size(), 5u);
    _splineDelete(s);
}

TEST(Spline, MatchesTheConstructionBitForBit) {
    for (size_t n : {2, 3, 4, 5, 17, 160, 961}) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const Samples frame = random_frame(n, seed * 100 + static_cast<uint32_t>(n));
            const ReferenceSpline expected(frame);
            Spline *s = _splineCreate(static_cast<uint32_t>(n));
            _splineInit(s, frame.data());
            for (float p = -2.0f; p < static_cast<float>(n) + 3.0f; p += 0.125f) {
                const float got = _splineCalc(s, p), want = expected.at(p);
                ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << "n " << n << " at " << p;
            }
            for (size_t i = 0; i + 1 < n; ++i) ASSERT_EQ(_splineCalc(s, static_cast<float>(i)), frame[i]);
            EXPECT_NEAR(_splineCalc(s, static_cast<float>(n - 1)), frame[n - 1], 0.01);
            _splineDelete(s);
        }
    }
}

// Frames whose elimination values sit where a chain started late from a guess
// disagrees with the true one: a click and then silence (the values decay
// through the subnormals for about ninety knots), at every few knots so that
// the decay crosses each place where the solve splits its chains; a click
// between two quiet stretches of noise; trains of clicks in silence, whose
// decays reach several lanes at once; and full-scale noise.
std::vector<Samples> splitting_frames(size_t n) {
    std::vector<Samples> frames;
    for (size_t at = 0; at < n; at += 5) {
        Samples s(n, 0);
        s[at] = static_cast<int16_t>(at % 2 ? 32767 : -32768);
        frames.push_back(s);
        Samples framed = random_frame(n, static_cast<uint32_t>(at), 2);
        framed[at] = 30000;
        frames.push_back(framed);
    }
    for (size_t spacing : {7, 23, 40, 61, 100, 160, 240}) {
        for (size_t phase : {size_t{0}, spacing / 2}) {
            Samples train(n, 0);
            for (size_t at = phase; at < n; at += spacing)
                train[at] = static_cast<int16_t>(at % 3 ? 30000 : -29000);
            frames.push_back(train);
        }
    }
    for (uint32_t seed = 0; seed < 8; ++seed) frames.push_back(random_frame(n, seed + 7));
    return frames;
}

bool same_bits(const float *got, const std::vector<float> &want, size_t count) {
    return memcmp(got, want.data(), count * sizeof(float)) == 0;
}

// Every coefficient, and the packed copy the sampler reads, equal to the
// plain construction bit for bit, at lengths around the shortest that splits
// the chains in four, six and eight lanes and at the frame lengths of the
// usual rates.
TEST(Spline, CoefficientsMatchTheConstructionBitForBit) {
    for (size_t n : {60, 81, 82, 83, 113, 114, 115, 145, 146, 147, 160, 161, 226, 320, 441, 882, 960, 1921}) {
        Spline *s = _splineCreate(static_cast<uint32_t>(n));
        for (const Samples &frame : splitting_frames(n)) {
            const ReferenceSpline want(frame);
            _splineInit(s, frame.data());
            const size_t intervals = n - 1;
            ASSERT_TRUE(same_bits(s->c, want.c, n)) << "c, n " << n;
            ASSERT_TRUE(same_bits(s->b, want.b, intervals)) << "b, n " << n;
            ASSERT_TRUE(same_bits(s->d, want.d, intervals)) << "d, n " << n;
            ASSERT_TRUE(same_bits(s->y, want.y, n)) << "y, n " << n;
            for (size_t i = 0; i < intervals; ++i) {
                const float entry[4] = {want.d[i], want.c[i], want.b[i], want.y[i]};
                ASSERT_EQ(memcmp(s->packed + 4 * i, entry, sizeof entry), 0) << "packed " << i << ", n " << n;
            }
        }
        _splineDelete(s);
    }
}

// Frames that reach the corners of the arithmetic: full-scale noise, quiet
// noise, a click followed by silence (the elimination decays into subnormal
// values), and full-scale alternation (overshoot beyond the PCM16 range).
Samples varied_frame(size_t count, uint32_t seed) {
    switch (seed % 4) {
        case 0: return random_frame(count, seed);
        case 1: return random_frame(count, seed, 3);
        case 2: {
            Samples s(count, 0);
            s[0] = static_cast<int16_t>(seed % 2 ? 32767 : -32768);
            if (count > 1) s[1] = 12345;
            return s;
        }
        default: {
            Samples s(count);
            for (size_t i = 0; i < count; ++i) s[i] = (i + seed) % 2 ? 32767 : -32768;
            return s;
        }
    }
}

// A value no coefficient of the test frames takes.
constexpr float kUnwritten = -12345.678f;

// Every entry of the coefficient kernel table on the c of a solved frame, at
// lengths around each entry's block of four and eight intervals (the tails
// of the vector loops), against the plain construction bit for bit.
class IntervalCoefficientKernels : public dravik_test::KernelTest<dravik::IntervalCoefficientsFn> {};
DRAVIK_KERNEL_TESTS(IntervalCoefficientKernels, dravik::kIntervalCoefficientKernels);

TEST_P(IntervalCoefficientKernels, MatchTheConstructionBitForBit) {
    for (size_t n : {2, 3, 4, 5, 6, 8, 9, 10, 12, 13, 16, 17, 18, 20, 21, 82, 160, 161, 963}) {
        Spline *s = _splineCreate(static_cast<uint32_t>(n));
        for (uint32_t seed = 0; seed < 4; ++seed) {
            const Samples frame = varied_frame(n, seed + static_cast<uint32_t>(n));
            const ReferenceSpline want(frame);
            _splineInit(s, frame.data());
            const size_t intervals = n - 1;
            std::fill(s->b, s->b + intervals, kUnwritten);
            std::fill(s->d, s->d + intervals, kUnwritten);
            std::fill(s->packed, s->packed + 4 * intervals, kUnwritten);
            kernel()(s, static_cast<uint32_t>(intervals));
            ASSERT_TRUE(same_bits(s->b, want.b, intervals)) << "b, n " << n;
            ASSERT_TRUE(same_bits(s->d, want.d, intervals)) << "d, n " << n;
            for (size_t i = 0; i < intervals; ++i) {
                const float entry[4] = {want.d[i], want.c[i], want.b[i], want.y[i]};
                ASSERT_EQ(memcmp(s->packed + 4 * i, entry, sizeof entry), 0) << "packed " << i << ", n " << n;
            }
        }
        _splineDelete(s);
    }
}

// Every entry of the sampling kernel table: positions j * step on solved
// frames (overshooting full-scale alternation among them) against the plain
// construction, and entries whose cubics give NaN, infinities and values
// around the PCM16 and int32 limits against the scalar entry, at counts
// around the vector loops' blocks of eight.
class PlannedSampleKernels : public dravik_test::KernelTest<dravik::PlannedSamplesFn> {};
DRAVIK_KERNEL_TESTS(PlannedSampleKernels, dravik::kPlannedSampleKernels);

TEST_P(PlannedSampleKernels, MatchTheConstructionBitForBit) {
    for (size_t n : {2, 3, 9, 82, 161, 961}) {
        Spline *s = _splineCreate(static_cast<uint32_t>(n));
        for (float step : {0.125f, 1.0f / 3.0f, 0.3f, 0.9f}) {
            const int32_t count = static_cast<int32_t>(static_cast<float>(n) / step);
            std::vector<int32_t> interval(static_cast<size_t>(count));
            std::vector<float> offset(interval.size());
            for (int32_t j = 0; j < count; ++j) {
                const float position = static_cast<float>(j) * step;
                interval[j] = std::min(static_cast<int32_t>(position), static_cast<int32_t>(n) - 2);
                offset[j] = position - static_cast<float>(interval[j]);
            }
            for (uint32_t seed = 0; seed < 4; ++seed) {
                const Samples frame = varied_frame(n, seed + static_cast<uint32_t>(n));
                const ReferenceSpline want(frame);
                _splineInit(s, frame.data());
                Samples got(interval.size(), int16_t{0x5a5a});
                kernel()(s->packed, interval.data(), offset.data(), count, got.data());
                for (int32_t j = 0; j < count; ++j)
                    ASSERT_EQ(got[j], converted(want.at(static_cast<float>(j) * step)))
                        << "n " << n << " step " << step << " j " << j;
            }
        }
        _splineDelete(s);
    }
}

TEST_P(PlannedSampleKernels, ExtremeCubicsMatchTheScalarEntry) {
    const float inf = INFINITY, nan = NAN;
    const float values[] = {nan,      inf,      -inf,     3e9f,      -3e9f,     2147483648.0f, -2147483904.0f,
                            32767.0f, 32767.9f, 32768.0f, -32768.0f, -32768.9f, -32769.0f,     -0.9f,
                            0.9f,     1e-40f,   -5.5f,    65535.0f};
    std::vector<float> packed;
    for (float y : values) packed.insert(packed.end(), {0.0f, 0.0f, 0.0f, y});
    packed.insert(packed.end(), {inf, -inf, 0.0f, 0.0f});  // inf - inf at any t > 0
    packed.insert(packed.end(), {1e30f, 1e30f, 1e30f, 1e30f});
    const int32_t entries = static_cast<int32_t>(packed.size() / 4);
    for (int32_t count : {0, 1, 7, 8, 9, 15, 16, 17, 63, 1000}) {
        std::vector<int32_t> interval(static_cast<size_t>(count));
        std::vector<float> offset(interval.size());
        for (int32_t j = 0; j < count; ++j) interval[j] = j % entries, offset[j] = j % 3 ? 0.5f : 0.0f;
        Samples got(interval.size(), int16_t{0x5a5a}), want(interval.size());
        kernel()(packed.data(), interval.data(), offset.data(), count, got.data());
        dravik::planned_samples_scalar(packed.data(), interval.data(), offset.data(), count, want.data());
        ASSERT_EQ(got, want) << "count " << count;
    }
}

TEST(Spline, OutOfRangePositionsAndShortSplines) {
    const Samples frame{100, -200, 300, 50};
    Spline *s = _splineCreate(4);
    _splineInit(s, frame.data());
    EXPECT_TRUE(isnan(_splineCalc(s, NAN)));
    for (float p : {-1e30f, -5.0f, 1e9f, 5e9f, 1e30f, INFINITY, -INFINITY}) (void)_splineCalc(s, p);
    // Before the first knot the first cubic continues smoothly.
    EXPECT_NEAR(_splineCalc(s, -0.001f), 100.0f, 1.0f);
    _splineDelete(s);

    for (uint32_t n : {0u, 1u}) {
        Spline *tiny = _splineCreate(n);
        ASSERT_NE(tiny, nullptr);
        const int16_t sample = 1234;
        _splineInit(tiny, &sample);
        for (float p : {0.0f, -3.0f, 0.5f, 100.0f, NAN}) EXPECT_EQ(_splineCalc(tiny, p), n ? 1234.0f : 0.0f);
        _splineDelete(tiny);
    }
    EXPECT_EQ(_splineCalc(nullptr, 1.0f), 0.0f);
    _splineInit(nullptr, frame.data());
    _splineDelete(nullptr);
}

const Samples kRamp{0, 100, 200, 300, 400, 500, 600, 700};

TEST(Resampler, RampExamples) {
    int32_t written = 0;
    Resampler up(8000, 16000);
    Samples expected;
    for (int v = 0; v <= 750; v += 50) expected.push_back(static_cast<int16_t>(v));
    EXPECT_EQ(up.run(kRamp, 0, &written), expected);
    EXPECT_EQ(written, 16);
    EXPECT_EQ(Resampler(8000, 8000).run(kRamp), (Samples{25, 125, 225, 325, 425, 525, 625, 725}));
    EXPECT_EQ(Resampler(16000, 8000).run(kRamp), (Samples{66, 266, 466, 666}));
    EXPECT_EQ(Resampler(8000, 16000).run({0, 1000}), (Samples{0, 500, 1000, 1500}));
}

TEST(Resampler, ImpulseIsSymmetricAboutItsPeak) {
    const Samples out = Resampler(8000, 16000).run({0, 0, 0, 0, 8000, 0, 0, 0, 0});
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[8], 8000);
    EXPECT_EQ(out[7], 4804);
    EXPECT_EQ(out[9], 4804);
    for (int k = 1; k <= 7; ++k) EXPECT_EQ(out[8 - k], out[8 + k]) << k;
}

TEST(Resampler, ComputedCounts) {
    const struct {
        int count, in, out, expected;
    } cases[] = {{160, 8000, 48000, 960}, {160, 8000, 44100, 882},  {960, 48000, 8000, 160},
                 {441, 44100, 8000, 80},  {1024, 44100, 8000, 185}, {0, 8000, 48000, 0},
                 {0, 48000, 8000, 0}};
    for (const auto &c : cases) {
        int32_t written = -7;
        Resampler(c.in, c.out).run(Samples(static_cast<size_t>(c.count), 5), 0, &written);
        EXPECT_EQ(written, c.expected) << c.count << " at " << c.in << " -> " << c.out;
    }
}

TEST(Resampler, ConstantFramesStayConstantInBothModes) {
    for (auto [in, out] :
         {std::pair{8000, 48000}, {8000, 8000}, {48000, 8000}, {44100, 48000}, {48000, 44100}}) {
        for (int16_t value : {int16_t{-32768}, int16_t{-1}, int16_t{0}, int16_t{12345}, int16_t{32767}}) {
            for (int32_t count : {0, 50, 400}) {  // 400 reaches past the frame's end
                for (int16_t v : Resampler(in, out).run(Samples(160, value), count)) {
                    ASSERT_EQ(v, value) << in << " -> " << out << " count " << count;
                }
            }
        }
    }
}

TEST(Resampler, DirectModeSamplesTheSplineAndSaturates) {
    Samples loud(40);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 32767 : -32768;
    for (const Samples &frame : {loud, random_frame(160, 7)}) {
        Resampler r(8000, 44100);
        const Samples out = r.run(frame, 300);  // past the end too
        const ReferenceSpline spline(frame);
        const float step = record(r.handle).step;
        for (size_t j = 0; j < out.size(); ++j) {
            ASSERT_EQ(out[j], converted(spline.at(static_cast<float>(j) * step))) << j;
        }
        EXPECT_EQ(out[0], frame[0]);
    }
    const Samples out = Resampler(8000, 48000).run(loud);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
}

TEST(Resampler, AveragingModeAveragesTruncatedSplineSamples) {
    const Samples frame = random_frame(441, 8);
    Resampler r(44100, 8000);
    const Samples out = r.run(frame);
    const ReferenceSpline spline(frame);
    const float step = record(r.handle).step;
    ASSERT_EQ(out.size(), 80u);
    for (int i = 0; i < 80; ++i) {
        int sum = 0;
        for (int k = 0; k < 7; ++k) sum += converted(spline.at(static_cast<float>(i * 7 + k) * step));
        ASSERT_EQ(out[i], sum / 7) << i;
    }
}

TEST(Resampler, WideGroupsAverageWithoutOverflow) {
    // 1e9 -> 1e4 averages groups of 120000 samples.
    Resampler r(1000000000, 10000);
    ASSERT_EQ(record(r.handle).intermediateRate / 10000, 120000);
    for (int16_t value : {int16_t{32767}, int16_t{-32768}})
        EXPECT_EQ(r.run(Samples(200, value), 1), Samples{value});
}

// The whole frame conversion written out plainly on the reference spline: the
// count, the positions j * step, the conversion, and the averaging of groups.
Samples reference_process(const ResamplerRecord &plan, const Samples &frame, int32_t requested) {
    const ReferenceSpline spline(frame);
    const bool direct = plan.intermediateRate == 0;
    int32_t n = requested;
    if (direct && n <= 0) n = static_cast<int32_t>(static_cast<float>(frame.size()) * (1.0f / plan.step));
    if (!direct && n == 0) {
        const float ratio = static_cast<float>(plan.outRate) / static_cast<float>(plan.inRate);
        n = static_cast<int32_t>(static_cast<float>(frame.size()) * ratio);
    }
    if (n <= 0) return {};
    const int m = direct ? 1 : plan.intermediateRate / plan.outRate;
    Samples out(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        int32_t sum = 0;
        for (int k = 0; k < m; ++k) sum += converted(spline.at(static_cast<float>(i * m + k) * plan.step));
        out[i] = static_cast<int16_t>(sum / m);
    }
    return out;
}

TEST(Resampler, MatchesAPlainTranscriptionBitForBit) {
    const std::pair<int, int> pairs[] = {{8000, 48000},  {48000, 8000},  {44100, 48000}, {16000, 8000},
                                         {48000, 16000}, {8000, 8000},   {48000, 44100}, {44100, 8000},
                                         {8000, 9599},   {11025, 32000}, {32000, 7000},  {11025, 3000},
                                         {40000, 12000}};
    std::mt19937 rng(2024);
    std::set<int> groups;
    for (auto [in, out] : pairs) {
        Resampler r(in, out);
        const ResamplerRecord &plan = record(r.handle);
        if (plan.intermediateRate) groups.insert(plan.intermediateRate / out);
        for (uint32_t round = 0; round < 24; ++round) {
            const size_t length = round < 4 ? static_cast<size_t>(in / 50) : 2 + rng() % 1200;
            const Samples frame = varied_frame(length, round + static_cast<uint32_t>(in));
            const int32_t requested = round % 3 == 2 ? static_cast<int32_t>(rng() % 1500) : 0;
            const Samples want = reference_process(record(r.handle), frame, requested);
            ASSERT_EQ(r.run(frame, requested), want) << in << " -> " << out << " round " << round;
        }
    }
    EXPECT_EQ(groups, (std::set<int>{2, 3, 4, 5, 6, 7, 8}));  // every unrolled group size
}

TEST(Resampler, FrameLengthChangesAndBuffersOnlyGrow) {
    Resampler r(48000, 8000);
    const Samples a = random_frame(960, 9), b = random_frame(333, 10), c = random_frame(2000, 11);
    r.run(a);
    EXPECT_EQ(record(r.handle).intermediateCapacity, 8 * 160);
    EXPECT_EQ(r.run(b), Resampler(48000, 8000).run(b));
    EXPECT_EQ(record(r.handle).intermediateCapacity, 8 * 160);
    EXPECT_EQ(r.run(c), Resampler(48000, 8000).run(c));
    EXPECT_EQ(record(r.handle).intermediateCapacity, 8 * 333);
    EXPECT_EQ(r.run(a), Resampler(48000, 8000).run(a));
    EXPECT_EQ(record(r.handle).intermediateCapacity, 8 * 333);
}

TEST(Resampler, NegativeRequests) {
    int32_t written = 0;
    Resampler direct(8000, 16000);
    EXPECT_EQ(direct.run(kRamp, -5, &written).size(), 16u);
    EXPECT_EQ(written, 16);
    Resampler averaging(16000, 8000);
    Samples out(8, 77);
    int32_t count = -3;
    resampler_process(averaging.handle, kRamp.data(), 8, out.data(), &count);
    EXPECT_EQ(count, -3);
    EXPECT_EQ(out, Samples(8, 77));
}

TEST(Resampler, ShortFramesAndBadInput) {
    for (auto [in, out] : {std::pair{8000, 48000}, {48000, 8000}}) {
        EXPECT_EQ(Resampler(in, out).run({-321}, 7), Samples(7, -321));
        EXPECT_EQ(Resampler(in, out).run({}, 5), Samples(5, 0));
        int32_t written = -1;
        EXPECT_TRUE(Resampler(in, out).run({}, 0, &written).empty());
        EXPECT_EQ(written, 0);
    }
    Samples out(4, 9);
    int32_t count = 4;
    resampler_process(0, kRamp.data(), 8, out.data(), &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, Samples(4, 9));
    Resampler r(8000, 16000);
    count = 4;
    resampler_process(r.handle, kRamp.data(), -8, out.data(), &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out, Samples(4, 9));
    resampler_process(r.handle, kRamp.data(), 8, out.data(), nullptr);
    resampler_delete(0);
}

}  // namespace
