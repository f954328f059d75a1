// A plain transcription of the spectrum transform's loops, kept as the
// reference that the optimised paths must match bit for bit (tests) and the
// baseline they are timed against (benchmarks).
#ifndef DRAVIK_TESTS_FFT_REFERENCE_H
#define DRAVIK_TESTS_FFT_REFERENCE_H

#include <math.h>

namespace dravik_test {

// The transform exactly as its loop order defines it: bit reversal, passes
// counted from the double-precision logarithms, twiddles k outer, blocks inner.
inline void reference_fft(float *data, int points, int sign) {
    const int n = points;
    if (n > 2) {
        int bits = 0;
        while ((1 << bits) < n) ++bits;
        for (int p = 1; p <= n - 2; ++p) {
            int q = 0;
            for (int bit = 0; bit < bits; ++bit) q |= ((p >> bit) & 1) << (bits - 1 - bit);
            if (p < q) {
                float re = data[2 * p], im = data[2 * p + 1];
                data[2 * p] = data[2 * q];
                data[2 * p + 1] = data[2 * q + 1];
                data[2 * q] = re;
                data[2 * q + 1] = im;
            }
        }
    }
    const int passes = n > 1 ? static_cast<int>(log(static_cast<double>(n)) / log(2.0)) : 0;
    for (int s = 1; s <= passes; ++s) {
        const int block = 1 << s, half = block / 2;
        const float theta = 3.14159274f / static_cast<float>(half);
        const float c = cosf(theta);
        const float r = static_cast<float>(sign * sin(static_cast<double>(theta)));
        float wre = 1.0f, wim = 0.0f;
        for (int k = 0; k < half; ++k) {
            for (int b = 0; b < n; b += block) {
                float *u = data + 2 * (b + k), *v = data + 2 * (b + k + half);
                const float tre = wre * v[0] - wim * v[1];
                const float tim = wre * v[1] + wim * v[0];
                v[0] = u[0] - tre;
                v[1] = u[1] - tim;
                u[0] = u[0] + tre;
                u[1] = u[1] + tim;
            }
            if (k < half - 1) {
                const float im = wre * r + wim * c;
                wre = wre * c - wim * r;
                wim = im;
            }
        }
    }
}

}  // namespace dravik_test

#endif
