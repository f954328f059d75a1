// Biquad filter: the designs' coefficients, gains, streaming and history,
// retain, the flush of tiny outputs, degenerate designs, and the conversions.
#include "dravikclient/filter.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "common/handle.h"
#include "filter/filter_internal.h"

namespace {

using Floats = std::vector<float>;

using dravik::FilterRecord;

const FilterRecord &record(int64_t filter) { return *dravik::from_handle<const FilterRecord>(filter); }

struct Filter {
    Filter() : handle(filter_create()) {}
    Filter(float frequency, float resonance, int lowpass, int rate) : Filter() {
        filter_update(handle, frequency, resonance, lowpass, rate);
    }
    ~Filter() { filter_delete(handle); }
    Floats run(const Floats &in, float retain = 0.0f, Floats out = {}) {
        out.resize(in.size(), 0.0f);
        filter_process(handle, in.data(), out.data(), retain, static_cast<int32_t>(in.size()));
        return out;
    }
    int64_t handle;
};

Floats noise(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Floats v(count);
    for (float &x : v) x = dist(rng);
    return v;
}

bool same_bits(const Floats &a, const Floats &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

uint32_t bits_of(float x) {
    uint32_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

TEST(Filter, NeverUpdatedFilterOutputsZeroAndRemembersItsInput) {
    Filter f;
    EXPECT_EQ(f.run({3.0f, 7.0f}, 0.5f, {2.0f, -4.0f}), (Floats{1.0f, -2.0f}));
    EXPECT_EQ(record(f.handle).x1, 7.0f);
    EXPECT_EQ(record(f.handle).x2, 3.0f);
    EXPECT_EQ(record(f.handle).y1, 0.0f);
    EXPECT_EQ(record(f.handle).y2, 0.0f);
}

TEST(Filter, CookbookCoefficients) {
    const struct {
        int lowpass;
        float b0, b1, b2;
    } cases[] = {{1, 0.1145035f, 0.2290070f, 0.1145035f}, {0, 0.6673752f, -1.3347504f, 0.6673752f}};
    for (const auto &c : cases) {
        Filter f(1000.0f, 0.0f, c.lowpass, 8000);
        const FilterRecord &r = record(f.handle);
        EXPECT_EQ(r.frequency, 1000.0f);
        EXPECT_EQ(r.bandwidth, 1.0f);
        EXPECT_NEAR(r.a0, 1.2789708f, 1e-6);
        EXPECT_NEAR(r.a1, -1.1057434f, 1e-6);
        EXPECT_NEAR(r.a2, 0.5637573f, 1e-6);
        EXPECT_NEAR(r.b0, c.b0, 1e-6);
        EXPECT_NEAR(r.b1, c.b1, 1e-6);
        EXPECT_NEAR(r.b2, c.b2, 1e-6);
    }
}

TEST(Filter, LowPassPassesDcAndHighPassBlocksIt) {
    Filter low(1000.0f, 0.2f, 1, 8000), high(1000.0f, 0.2f, 0, 8000);
    const Floats dc(4000, 0.25f);
    EXPECT_NEAR(low.run(dc).back(), 0.25f, 1e-5);
    EXPECT_NEAR(high.run(dc).back(), 0.0f, 1e-5);
}

// The loop's arithmetic in its order, to check output and history exactly.
Floats model(FilterRecord r, const Floats &in) {
    Floats out;
    for (float x : in) {
        float t = r.x1 * r.b1;
        t = x * r.b0 + t;
        t = r.x2 * r.b2 + t;
        t = t - r.y1 * r.a1;
        float y = t - r.y2 * r.a2;
        if ((bits_of(y) & 0x7f800000u) == 0) y = 0.0f;
        out.push_back(y);
        r.x2 = r.x1, r.x1 = x, r.y2 = r.y1, r.y1 = y;
    }
    return out;
}

TEST(Filter, OutputFollowsTheRecursionExactlyAcrossAnUpdate) {
    Filter f(700.0f, 0.4f, 1, 16000);
    const Floats first = noise(300, 1), second = noise(300, 2);
    const Floats out1 = model(record(f.handle), first);
    EXPECT_TRUE(same_bits(f.run(first), out1));
    filter_update(f.handle, 3000.0f, -0.5f, 0, 16000);
    const FilterRecord kept = record(f.handle);
    EXPECT_EQ(kept.x1, first[299]);
    EXPECT_EQ(kept.x2, first[298]);
    EXPECT_EQ(kept.y1, out1[299]);
    EXPECT_EQ(kept.y2, out1[298]);
    EXPECT_TRUE(same_bits(f.run(second), model(kept, second)));
}

TEST(Filter, SplitBlocksEqualOneBlock) {
    const Floats in = noise(1000, 3);
    Filter whole(440.0f, 0.7f, 1, 44100);
    const Floats expected = whole.run(in);
    for (size_t split : {size_t{0}, size_t{1}, size_t{2}, size_t{499}, size_t{999}}) {
        Filter parts(440.0f, 0.7f, 1, 44100);
        Floats out(in.size(), 0.0f);
        filter_process(parts.handle, in.data(), out.data(), 0.0f, static_cast<int32_t>(split));
        filter_process(parts.handle, in.data() + split, out.data() + split, 0.0f,
                       static_cast<int32_t>(in.size() - split));
        EXPECT_TRUE(same_bits(out, expected)) << "split at " << split;
    }
}

TEST(Filter, RetainScalesThePreviousOutputAndInPlaceAddsTheInput) {
    const Floats in = noise(200, 4), previous = noise(200, 5);
    Filter plain(2000.0f, 0.0f, 0, 48000);
    const Floats y = plain.run(in);
    for (float retain : {0.0f, 0.5f, 1.0f}) {
        Filter f(2000.0f, 0.0f, 0, 48000);
        const Floats out = f.run(in, retain, previous);
        Filter g(2000.0f, 0.0f, 0, 48000);
        Floats inPlace = in;
        filter_process(g.handle, inPlace.data(), inPlace.data(), retain, 200);
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(out[i], retain * previous[i] + y[i]) << "retain " << retain << " at " << i;
            ASSERT_EQ(inPlace[i], retain * in[i] + y[i]) << "retain " << retain << " at " << i;
        }
    }
    Filter f(2000.0f, 0.0f, 0, 48000);
    const Floats out = f.run({0.1f, 0.2f}, 0.0f, {NAN, INFINITY});
    EXPECT_TRUE(isnan(out[0]));
    EXPECT_TRUE(isnan(out[1]));  // inf * 0
}

TEST(Filter, ZeroAndSubnormalOutputsBecomePositiveZero) {
    // A never-updated filter on negative input computes -0.0; with retain 1 on
    // an output of -0.0 only a flushed +0.0 gives +0.0.
    Filter blank;
    for (float v : blank.run({-1.0f, -2.0f, -3.0f}, 1.0f, {-0.0f, -0.0f, -0.0f})) EXPECT_EQ(bits_of(v), 0u);
    // b0 * 1e-38 is subnormal.
    Filter low(1000.0f, 0.0f, 1, 8000);
    const Floats out = low.run({1e-38f, -1e-38f}, 0.0f, {-0.0f, -0.0f});
    EXPECT_EQ(bits_of(out[0]), 0u);
    EXPECT_EQ(bits_of(record(low.handle).y2), 0u);
}

void expect_pass_through(Filter &f) {
    const Floats in = noise(64, 6);
    EXPECT_TRUE(same_bits(f.run(in), in));
}

void expect_silence(Filter &f) {
    for (float v : f.run(noise(64, 7))) ASSERT_EQ(bits_of(v), 0u);
}

TEST(Filter, DegenerateDesignsUseTheirLimits) {
    const struct {
        float frequency;
        int rate;
        bool lowpassPasses;  // the high-pass does the opposite
    } cases[] = {
        {0.0f, 8000, false},   {-50.0f, 8000, false}, {1e-44f, 48000, false},  {4000.0f, 8000, true},
        {9000.0f, 8000, true}, {3999.9f, 8000, true}, {23990.0f, 48000, true},
    };
    for (const auto &c : cases) {
        for (int lowpass : {1, 0}) {
            SCOPED_TRACE(testing::Message() << c.frequency << " Hz at " << c.rate << " lowpass " << lowpass);
            Filter f(c.frequency, 0.0f, lowpass, c.rate);
            const FilterRecord &r = record(f.handle);
            EXPECT_EQ(r.frequency, c.frequency);
            EXPECT_EQ(r.a0, 1.0f);
            if (c.lowpassPasses == (lowpass != 0)) {
                expect_pass_through(f);
            } else {
                expect_silence(f);
            }
        }
    }
}

TEST(Filter, UnusableArgumentsLeaveTheFilterUnchanged) {
    const struct {
        float frequency, resonance;
        int rate;
    } cases[] = {{1000.0f, 0.0f, 0},      {1000.0f, 0.0f, -8000}, {NAN, 0.0f, 8000},
                 {INFINITY, 0.0f, 8000},  {1000.0f, NAN, 8000},   {1000.0f, -INFINITY, 8000},
                 {1000.0f, -400.0f, 8000}};
    for (const auto &c : cases) {
        Filter f(1000.0f, 0.0f, 1, 8000);
        f.run(noise(10, 8));
        FilterRecord before = record(f.handle);
        filter_update(f.handle, c.frequency, c.resonance, 1, c.rate);
        EXPECT_EQ(memcmp(&before, &record(f.handle), sizeof before), 0)
            << c.frequency << " Hz, resonance " << c.resonance << ", rate " << c.rate;
    }
}

TEST(Filter, EveryDesignHasFiniteCoefficients) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> frequency(-100.0f, 30000.0f), resonance(-200.0f, 200.0f);
    Filter f;
    for (int i = 0; i < 20000; ++i) {
        filter_update(f.handle, frequency(rng), resonance(rng), i & 1, 1 + static_cast<int>(rng() % 96000));
        const FilterRecord &r = record(f.handle);
        for (float k : {r.a0, r.a1, r.a2, r.b0, r.b1, r.b2}) ASSERT_TRUE(isfinite(k)) << i;
    }
}

// Low cutoffs against high rates, and resonances of 1 or more, round to
// coefficients with a pole on or outside the unit circle; the recursion then
// diverges. Each row starts from a stable design, asks for another, and runs
// a +-0.5 square wave (25 Hz) for 20 seconds: a refused design leaves the
// record as it was, and whatever filter is installed stays finite and small
// (the table's stable designs stay below 3; diverging ones reach infinity).
class FilterStability : public testing::TestWithParam<int> {};

TEST_P(FilterStability, NoInstalledDesignDiverges) {
    const int rate = GetParam();
    const float cutoffs[] = {0.1f, 0.26f, 0.3f, 1.0f, 2.4f, 3.0f, 5.9f, 7.0f, 20.0f, 1000.0f};
    const float resonances[] = {0.0f, 0.5f, 0.9f, 1.0f, 2.0f};
    Floats square(static_cast<size_t>(rate) * 20);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = (i / static_cast<size_t>(rate / 50)) % 2 ? 0.5f : -0.5f;
    int installed = 0, refusedBelowResonanceOne = 0;
    for (float cutoff : cutoffs) {
        for (float resonance : resonances) {
            for (int lowpass : {0, 1}) {
                SCOPED_TRACE(testing::Message() << (lowpass ? "low" : "high") << "-pass " << cutoff
                                                << " Hz, resonance " << resonance);
                Filter f(100.0f, 0.0f, 0, rate);
                const FilterRecord before = record(f.handle);
                filter_update(f.handle, cutoff, resonance, lowpass, rate);
                const bool refused = memcmp(&before, &record(f.handle), sizeof before) == 0;
                // Resonance 1 puts the poles on the circle, more puts them outside.
                EXPECT_TRUE(refused || resonance < 1.0f);
                EXPECT_TRUE(!refused || resonance >= 1.0f || cutoff < 20.0f) << "an ordinary design";
                if (refused) {
                    if (resonance < 1.0f) ++refusedBelowResonanceOne;
                    continue;
                }
                ++installed;
                EXPECT_EQ(record(f.handle).frequency, cutoff);
                float peak = 0.0f;
                for (float y : f.run(square)) {
                    ASSERT_TRUE(isfinite(y));
                    peak = fmaxf(peak, fabsf(y));
                }
                EXPECT_LT(peak, 100.0f);
            }
        }
    }
    // The table reaches both sides of the boundary at every rate.
    EXPECT_GT(installed, 0);
    EXPECT_GT(refusedBelowResonanceOne, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, FilterStability, testing::Values(8000, 48000, 96000, 192000));

TEST(Filter, HandleZeroIsIgnored) {
    filter_delete(0);
    filter_update(0, 1000.0f, 0.0f, 1, 8000);
    Floats out{1.0f};
    const float in = 2.0f;
    filter_process(0, &in, out.data(), 0.0f, 1);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(FilterConversions, EdgeValues) {
    const int16_t pcm[] = {32767, -32768, 0};
    float f[3];
    filter_toFloat(pcm, f, 3);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[1], -32768.0f / 32767.0f);
    EXPECT_NEAR(f[1], -1.0000305f, 1e-7);
    EXPECT_EQ(f[2], 0.0f);

    const float in[] = {1.5f, -1.5f, -1.0f, 1.0f, 0.99999f, -0.99999f, NAN, 0.0f, INFINITY, -INFINITY};
    const int16_t expected[] = {32767, -32767, -32767, 32767, 32766, -32766, 0, 0, 32767, -32767};
    int16_t out[10];
    filter_toInt(in, out, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], expected[i]) << "input " << in[i];
}

TEST(FilterConversions, RoundTripKeepsEverySampleButTheMostNegative) {
    std::vector<int16_t> all(65536), back(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
    Floats f(65536);
    filter_toFloat(all.data(), f.data(), 65536);
    filter_toInt(f.data(), back.data(), 65536);
    EXPECT_EQ(back[0], -32767);
    for (int i = 1; i < 65536; ++i) ASSERT_EQ(back[i], all[i]);
}

}  // namespace
