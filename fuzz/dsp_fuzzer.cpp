// Sample utilities on arbitrary input: the SIMD paths must agree bit for bit
// with the scalar reference for any samples and factor, and no utility may
// read or write outside its buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dravikclient/dsp.h"
#include "libdravikclient/signal/dsp_kernels.h"

namespace {

void check_scaling(const std::vector<int16_t> &samples, float factor) {
    std::vector<int16_t> expected = samples, actual = samples;
    dravik::scale_pcm16_scalar(expected.data(), factor, static_cast<int32_t>(expected.size()));
    adjust_volume(actual.data(), factor, static_cast<int32_t>(actual.size()));
    if (actual != expected) abort();
}

void check_peaks(const std::vector<int16_t> &samples, const std::vector<float> &floats) {
    const int32_t count = static_cast<int32_t>(samples.size());
    if (dravik::peak_magnitude(samples.data(), count) != dravik::peak_magnitude_scalar(samples.data(), count))
        abort();
    const int32_t float_count = static_cast<int32_t>(floats.size());
    float simd = dravik::peak_abs(floats.data(), float_count);
    float scalar = dravik::peak_abs_scalar(floats.data(), float_count);
    if (memcmp(&simd, &scalar, sizeof simd) != 0) abort();
}

}  // namespace

// Layout: 4 bytes of factor, 1 byte of decibels, then samples (read both as
// PCM16 and as floats).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    float factor;
    memcpy(&factor, data, sizeof factor);
    const int db = static_cast<int8_t>(data[4]);
    data += 5;
    size -= 5;

    std::vector<int16_t> samples(size / 2);
    if (!samples.empty()) memcpy(samples.data(), data, samples.size() * 2);
    std::vector<float> floats(size / 4);
    if (!floats.empty()) memcpy(floats.data(), data, floats.size() * 4);
    const int count = static_cast<int>(samples.size());
    const int float_count = static_cast<int>(floats.size());

    check_scaling(samples, factor);
    check_peaks(samples, floats);

    std::vector<int16_t> work = samples;
    adjust_volume_db(work.data(), db, count);
    mix(work.data(), samples.data(), count);
    (void)get_average_amp(samples.data(), count);
    (void)get_maximum_amp(samples.data(), count);
    (void)signal_get_energy(floats.data(), float_count);
    normalize(float_count, floats.data());
    (void)float2int(factor);
    zero_signal(work.data(), count);
    return 0;
}
