#include "call/probe.h"

#include <math.h>

#include <algorithm>

#include "dravikplatform/simulation.h"
#include "io/devices.h"

namespace {

constexpr double kClickHz = 1000.0;
constexpr double kClickSeconds = 0.005;
constexpr double kClickPeak = 20000.0;
constexpr int64_t kMaxPairingNs = 1'000'000'000;

}  // namespace

std::vector<int16_t> click_signal(int rate) {
    std::vector<int16_t> signal(static_cast<size_t>(rate), 0);
    const size_t length = static_cast<size_t>(kClickSeconds * rate);
    for (size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / rate;
        signal[i] = static_cast<int16_t>(lrint(kClickPeak * sin(2.0 * M_PI * kClickHz * t)));
    }
    return signal;
}

ClickDetector::ClickDetector(int rate, int threshold, int quiet_ms)
    : threshold_(threshold),
      quiet_needed_(static_cast<uint64_t>(rate) * static_cast<uint64_t>(quiet_ms) / 1000),
      quiet_run_(quiet_needed_) {}

void ClickDetector::scan(const int16_t *samples, size_t count, uint64_t first,
                         std::vector<uint64_t> *onsets) {
    for (size_t i = 0; i < count; ++i) {
        if (std::abs(static_cast<int>(samples[i])) < threshold_) {
            ++quiet_run_;
            continue;
        }
        if (quiet_run_ >= quiet_needed_) onsets->push_back(first + i);
        quiet_run_ = 0;
    }
}

LatencyProbe::LatencyProbe(int rate, int period)
    : rate_(rate),
      period_(period),
      mouth_(rate, 8000, 300),
      ear_(rate, 2500, 300),
      playback_(static_cast<size_t>(rate)) {}

void LatencyProbe::captured(const int16_t *frame, size_t count) {
    onsets_.clear();
    mouth_.scan(frame, count, captured_, &onsets_);
    captured_ += count;
    uint64_t frames_before = 0, period_ns = 0;
    if (onsets_.empty() || dravik_sim_last_period(kSimCaptureId, 1, &frames_before, &period_ns) != 0) return;
    // The period stamped at period_ns delivered frames [frames_before,
    // frames_before + period), recorded during the period before that time.
    const double recorded_before_s =
        static_cast<double>(static_cast<int64_t>(frames_before + static_cast<uint64_t>(period_)) -
                            static_cast<int64_t>(onsets_.back())) /
        rate_;
    pending_stamp_ = period_ns - static_cast<uint64_t>(llround(recorded_before_s * 1e9));
    ++clicks_sent_;
}

uint64_t LatencyProbe::take_stamp() {
    const uint64_t stamp = pending_stamp_;
    pending_stamp_ = 0;
    return stamp;
}

void LatencyProbe::listen(const std::vector<StreamReport> &streams) {
    for (;;) {
        const size_t n = dravik_sim_read_playback(kSimPlaybackId, playback_.data(), playback_.size());
        if (n == 0) break;
        onsets_.clear();
        ear_.scan(playback_.data(), n, played_, &onsets_);
        played_ += n;
        uint64_t frames_before = 0, period_ns = 0;
        if (onsets_.empty() || dravik_sim_last_period(kSimPlaybackId, 0, &frames_before, &period_ns) != 0)
            continue;
        for (uint64_t onset : onsets_) {
            // A playback period plays its frames from its stamp on.
            const double after_s =
                static_cast<double>(static_cast<int64_t>(onset) - static_cast<int64_t>(frames_before)) /
                rate_;
            const int64_t ear_ns = static_cast<int64_t>(period_ns) + llround(after_s * 1e9);
            const StreamReport *best = nullptr;
            for (const StreamReport &s : streams) {
                const int64_t age = ear_ns - static_cast<int64_t>(s.last_stamp_ns);
                if (s.last_stamp_ns == 0 || age <= 0 || age > kMaxPairingNs) continue;
                if (used_.count(s.ssrc) && used_[s.ssrc] == s.last_stamp_ns) continue;
                if (!best || s.last_stamp_ns > best->last_stamp_ns) best = &s;
            }
            if (!best) continue;
            used_[best->ssrc] = best->last_stamp_ns;
            delays_ms_.push_back(static_cast<double>(ear_ns - static_cast<int64_t>(best->last_stamp_ns)) /
                                 1e6);
        }
    }
}

DelaySummary summarize(std::vector<double> delays) {
    DelaySummary s;
    if (delays.empty()) return s;
    std::sort(delays.begin(), delays.end());
    const size_t n = delays.size();
    s.min = delays.front();
    s.max = delays.back();
    s.median = n % 2 ? delays[n / 2] : (delays[n / 2 - 1] + delays[n / 2]) / 2.0;
    const size_t rank = static_cast<size_t>(ceil(0.95 * static_cast<double>(n)));
    s.p95 = delays[std::max<size_t>(rank, 1) - 1];
    return s;
}

void LatencyProbe::report(FILE *to) const {
    const DelaySummary s = summarize(delays_ms_);
    fprintf(to, "mouth-to-ear: %zu clicks sent, %zu heard", clicks_sent_, delays_ms_.size());
    if (!delays_ms_.empty())
        fprintf(to, ", min %.1f ms, median %.1f ms, p95 %.1f ms, max %.1f ms", s.min, s.median, s.p95, s.max);
    fputc('\n', to);
}
