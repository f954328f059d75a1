// Sequences of calls on resamplers, splines, filters and the spectrum
// functions with arbitrary rates, counts, parameters and samples. Besides
// memory errors it checks that a filter never holds a non-finite coefficient.
#include <fuzzer/FuzzedDataProvider.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "common/handle.h"
#include "dravikclient/fft.h"
#include "dravikclient/filter.h"
#include "dravikclient/resampler.h"
#include "filter/filter_internal.h"

namespace {

// Longest frame for the resampler and the spline; the filter and spectrum steps stop at 1024.
constexpr int kMaxFrame = 2048;
// Bound on intermediate samples per call, to stay inside the fuzzer's memory limit.
constexpr int64_t kMaxIntermediate = int64_t{1} << 22;

std::vector<int16_t> samples(FuzzedDataProvider &in, int count) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int16_t &x : s) x = in.ConsumeIntegral<int16_t>();
    return s;
}

// The provider returns finite floats only, so a NaN or infinity seen later arose in the code under
// test.
std::vector<float> floats(FuzzedDataProvider &in, int count) {
    std::vector<float> f(static_cast<size_t>(count));
    for (float &x : f) x = in.ConsumeFloatingPoint<float>();
    return f;
}

// Objects that outlive a single step, so each step works on whatever state earlier ones left. The
// resampler handle starts at 0 and the spline at null, and both may still be so when they are used
// or deleted.
struct State {
    int64_t resampler = 0;
    int32_t inRate = 1, outRate = 1;
    int64_t filter = filter_create();
    Spline *spline = nullptr;
    uint32_t splineCount = 0;

    ~State() {
        resampler_delete(resampler);
        filter_delete(filter);
        _splineDelete(spline);
    }

    // The rates are kept because process_resampler sizes its buffers from them. Half the time they
    // are plausible, otherwise any 32-bit value, zero and negatives included.
    void create_resampler(FuzzedDataProvider &in) {
        resampler_delete(resampler);
        const bool wild = in.ConsumeBool();
        inRate = wild ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange<int32_t>(1, 192000);
        outRate = wild ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange<int32_t>(1, 192000);
        resampler =
            resampler_create(inRate, in.ConsumeIntegral<int32_t>(), outRate, in.ConsumeIntegral<int32_t>());
    }

    // A call without a resampler is still made, with handle 0. The divisions by the rates are
    // reached only with a nonzero handle, so they rely on creation giving 0 for a zero rate.
    void process_resampler(FuzzedDataProvider &in) {
        const int count = in.ConsumeIntegralInRange(0, kMaxFrame);
        const std::vector<int16_t> frame = samples(in, count);
        // Upper bound of the oversampling factor and of the computed count.
        const int64_t factor = resampler ? 2 + (int64_t{inRate} * 6 / 5) / outRate : 1;
        // Widened to 64 bits before multiplying. For 960 samples from 48000 to 16000 Hz this gives
        // 960 * 16000 / 48000 + 2 = 322, and the factor is 2 + 57600 / 16000 = 5.
        const int64_t computed = resampler ? int64_t{count} * outRate / inRate + 2 : 0;
        int32_t requested = in.ConsumeIntegralInRange<int32_t>(-4, 4096);
        // From 192000 to 100 Hz the factor is 2306, so a request for 4096 samples exceeds the
        // bound and becomes 0. The computed count, 3 for 2048 input samples, then passes the next
        // check.
        if (requested > 0 && factor * requested > kMaxIntermediate) requested = 0;
        if (requested <= 0 && factor * computed > kMaxIntermediate) return;
        const int64_t room = requested > 0 ? requested : computed;
        std::vector<int16_t> out(static_cast<size_t>(room > 0 ? room : 1));
        int32_t written = requested;
        resampler_process(resampler, frame.data(), count, out.data(), &written);
        // The count went in as the request and comes back as the result; more than the room means
        // the buffer bound was broken.
        if (written > room) abort();
    }

    void use_spline(FuzzedDataProvider &in) {
        if (!spline || in.ConsumeBool()) {
            _splineDelete(spline);
            // Remembered because a reused spline must get exactly as many samples as it was
            // created for.
            splineCount = in.ConsumeIntegralInRange<uint32_t>(0, kMaxFrame);
            spline = _splineCreate(splineCount);
        }
        const std::vector<int16_t> frame = samples(in, static_cast<int>(splineCount));
        _splineInit(spline, frame.data());
        for (int i = in.ConsumeIntegralInRange(0, 16); i > 0; --i) {
            (void)_splineCalc(spline, in.ConsumeFloatingPoint<float>());
        }
    }

    void use_filter(FuzzedDataProvider &in) {
        // Without an update, the filter runs on with its earlier coefficients.
        if (in.ConsumeBool()) {
            filter_update(filter, in.ConsumeFloatingPoint<float>(), in.ConsumeFloatingPoint<float>(),
                          in.ConsumeIntegral<int32_t>(), in.ConsumeIntegral<int32_t>());
            const auto *k = dravik::from_handle<const dravik::FilterRecord>(filter);
            for (float v : {k->a0, k->a1, k->a2, k->b0, k->b1, k->b2}) {
                if (!isfinite(v)) abort();
            }
        }
        const int count = in.ConsumeIntegralInRange(0, 1024);
        const std::vector<float> input = floats(in, count);
        std::vector<float> out = floats(in, count);
        filter_process(filter, input.data(), out.data(), in.ConsumeFloatingPoint<float>(), count);
        std::vector<int16_t> pcm(static_cast<size_t>(count));
        filter_toInt(out.data(), pcm.data(), count);
        filter_toFloat(pcm.data(), out.data(), count);
    }

    void use_spectrum(FuzzedDataProvider &in) {
        const int bits = in.ConsumeIntegralInRange(0, 10);
        // Half the counts are powers of two from 1 to 1024; the rest may be odd, zero or negative.
        const int count = in.ConsumeBool() ? 1 << bits : in.ConsumeIntegralInRange(-4, 1024);
        const int room = count > 0 ? count : 0;
        if (in.ConsumeBool()) {
            std::vector<int16_t> frame = samples(in, room);
            const std::vector<int16_t> other = samples(in, room);
            subtract(frame.data(), other.data(), count);
        } else {
            // Two floats per point, so 1024 points need 2048. A negative count reaches the
            // function unchanged, with an empty buffer.
            std::vector<float> data = floats(in, 2 * room);
            fft(data.data(), count, in.ConsumeBool() ? 1 : -1);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Built anew for each input, so a failure depends on that input alone.
    State state;
    // Choosing a step takes at least one byte, so the loop ends. A step that runs out of data
    // midway gets the lower bound of each integer range.
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0: state.create_resampler(in); break;
            case 1: state.process_resampler(in); break;
            case 2: state.use_spline(in); break;
            case 3: state.use_filter(in); break;
            default: state.use_spectrum(in); break;
        }
    }
    return 0;
}
