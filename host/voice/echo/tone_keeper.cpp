#include "voice/echo/tone_keeper.h"

#include <algorithm>

namespace {

constexpr int kLineHalfWidth = 1;         // bins on each side of the peak in the line
constexpr int kFlankWidth = 6;            // bins on each side beyond the line
constexpr double kLineOverFlanks = 31.6;  // 15 dB
// The line's power below which it is not kept: a 440 Hz tone at -50 dBFS
// gives about 1200 in speexdsp's units at 16 kHz, with 10 or 20 ms frames.
// A fainter line (mains hum, a fan's whine) is noise to take down; a tone
// meant to be heard (a whistle, a test tone) lies above.
constexpr double kLeastLine = 1000.0;

double line_power(const int32_t *noise, int peak) {
    double sum = 0;
    for (int k = peak - kLineHalfWidth; k <= peak + kLineHalfWidth; ++k) sum += noise[k];
    return sum;
}

// The flanks' mean power per bin, times the line's width.
double flank_power(const int32_t *noise, int bins, int peak) {
    double sum = 0;
    int count = 0;
    for (int d = kLineHalfWidth + 1; d <= kLineHalfWidth + kFlankWidth; ++d) {
        if (peak - d >= 0) sum += noise[peak - d], ++count;
        if (peak + d < bins) sum += noise[peak + d], ++count;
    }
    return count ? sum / count * (2 * kLineHalfWidth + 1) : 0.0;
}

}  // namespace

ToneKeeper::ToneKeeper(int hold_frames, int release_frames)
    : hold_frames_(std::max(1, hold_frames)), release_frames_(std::max(1, release_frames)) {}

bool ToneKeeper::has_line(const int32_t *noise, int bins) {
    for (int k = kLineHalfWidth + 1; k + kLineHalfWidth < bins; ++k) {
        if (noise[k] < noise[k - 1] || noise[k] < noise[k + 1]) continue;
        const double line = line_power(noise, k);
        if (line >= kLeastLine && line > kLineOverFlanks * flank_power(noise, bins, k)) return true;
    }
    return false;
}

bool ToneKeeper::update(const int32_t *noise, int bins) {
    const bool line = has_line(noise, bins);
    if (line == keeping_) {
        run_ = 0;
        return keeping_;
    }
    if (++run_ >= (keeping_ ? release_frames_ : hold_frames_)) {
        keeping_ = line;
        run_ = 0;
    }
    return keeping_;
}
