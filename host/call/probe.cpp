#include "call/probe.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>

#include "dravikplatform/simulation.h"
#include "io/devices.h"

namespace {

constexpr double kClickSeconds = 0.030;
constexpr double kCodeWindowSeconds = 0.025;
constexpr double kClickPeak = 20000.0;
// The code read is the pitch whose power stands this far above every other's.
constexpr double kCodeDominance = 4.0;
constexpr size_t kPairedKept = 64;

}  // namespace

double click_hz(int code) { return 700.0 + 100.0 * code; }

std::vector<int16_t> click_signal(int rate) {
    std::vector<int16_t> signal(static_cast<size_t>(rate) * kClickCodes, 0);
    const size_t length = static_cast<size_t>(kClickSeconds * rate);
    for (int code = 0; code < kClickCodes; ++code) {
        int16_t *burst = signal.data() + static_cast<size_t>(code) * static_cast<size_t>(rate);
        for (size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / rate;
            burst[i] = static_cast<int16_t>(lrint(kClickPeak * sin(2.0 * M_PI * click_hz(code) * t)));
        }
    }
    return signal;
}

ClickReader::ClickReader(int rate, int threshold, int quiet_ms)
    : threshold_(threshold),
      quiet_needed_(static_cast<uint64_t>(rate) * static_cast<uint64_t>(quiet_ms) / 1000),
      quiet_run_(quiet_needed_),
      window_(static_cast<size_t>(kCodeWindowSeconds * rate)) {
    for (int k = 0; k < kClickCodes; ++k) coeff_[k] = 2.0 * cos(2.0 * M_PI * click_hz(k) / rate);
}

ClickReader::Event ClickReader::push(int16_t sample) {
    Event event = Event::kNone;
    if (std::abs(static_cast<int>(sample)) < threshold_) {
        ++quiet_run_;
    } else {
        if (quiet_run_ >= quiet_needed_) {
            event = Event::kOnset;
            reading_ = true;
            in_window_ = 0;
            std::fill(std::begin(s1_), std::end(s1_), 0.0);
            std::fill(std::begin(s2_), std::end(s2_), 0.0);
        }
        quiet_run_ = 0;
    }
    if (!reading_) return event;
    for (int k = 0; k < kClickCodes; ++k) {
        const double s0 = sample + coeff_[k] * s1_[k] - s2_[k];
        s2_[k] = s1_[k];
        s1_[k] = s0;
    }
    if (++in_window_ < window_) return event;
    reading_ = false;
    code_ = decode();
    return Event::kClick;
}

// The code whose pitch has the most power, if it stands out.
int ClickReader::decode() const {
    double power[kClickCodes];
    int best = 0;
    for (int k = 0; k < kClickCodes; ++k) {
        power[k] = s1_[k] * s1_[k] + s2_[k] * s2_[k] - coeff_[k] * s1_[k] * s2_[k];
        if (power[k] > power[best]) best = k;
    }
    for (int k = 0; k < kClickCodes; ++k)
        if (k != best && power[k] * kCodeDominance > power[best]) return -1;
    return best;
}

ClickStamper::ClickStamper(int rate) : rate_(rate), mouth_(rate, 8000, 300) {}

uint64_t ClickStamper::spoken(const int16_t *frame, int count, int64_t sent_ns) {
    uint64_t stamp = 0;
    const int64_t start_ns = sent_ns - 20'000'000;
    for (int i = 0; i < count; ++i) {
        const ClickReader::Event event = mouth_.push(frame[i]);
        if (event == ClickReader::Event::kOnset) onset_ns_ = start_ns + int64_t{1'000'000'000} * i / rate_;
        if (event == ClickReader::Event::kClick && mouth_.code() >= 0 && onset_ns_ > 0) {
            stamp = LatencyProbe::stamp_of(static_cast<uint64_t>(onset_ns_), mouth_.code());
            ++clicks_;
        }
    }
    return stamp;
}

LatencyProbe::LatencyProbe(int rate, int period, const SoundDevices &devices)
    : rate_(rate),
      period_(period),
      devices_(devices),
      mouth_(rate, 8000, 300),
      ear_(rate, 2500, 300),
      playback_(static_cast<size_t>(rate)) {}

void LatencyProbe::captured(const int16_t *frame, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const ClickReader::Event event = mouth_.push(frame[i]);
        if (event == ClickReader::Event::kOnset) {
            uint64_t frames_before = 0, period_ns = 0;
            mouth_ns_ = 0;
            if (!devices_.last_period(true, &frames_before, &period_ns)) continue;
            // The period stamped at period_ns delivered frames [frames_before,
            // frames_before + period), recorded during the period before that time.
            const double recorded_before_s =
                static_cast<double>(static_cast<int64_t>(frames_before + static_cast<uint64_t>(period_)) -
                                    static_cast<int64_t>(captured_ + i)) /
                rate_;
            mouth_ns_ = period_ns - static_cast<uint64_t>(llround(recorded_before_s * 1e9));
        } else if (event == ClickReader::Event::kClick && mouth_ns_ != 0 && mouth_.code() >= 0) {
            pending_stamp_ = stamp_of(mouth_ns_, mouth_.code());
            ++clicks_sent_;
        }
    }
    captured_ += count;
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
        uint64_t frames_before = 0, period_ns = 0;
        if (devices_.last_period(false, &frames_before, &period_ns))
            heard(playback_.data(), n, played_, frames_before, period_ns, streams);
        played_ += n;
    }
}

void LatencyProbe::heard(const int16_t *samples, size_t count, uint64_t first, uint64_t frames_before,
                         uint64_t period_ns, const std::vector<StreamReport> &streams) {
    for (size_t i = 0; i < count; ++i) {
        const ClickReader::Event event = ear_.push(samples[i]);
        if (event == ClickReader::Event::kOnset) {
            // A playback period plays its frames from its stamp on.
            const double after_s =
                static_cast<double>(static_cast<int64_t>(first + i) - static_cast<int64_t>(frames_before)) /
                rate_;
            ear_ns_ = static_cast<int64_t>(period_ns) + llround(after_s * 1e9);
        } else if (event == ClickReader::Event::kClick && ear_.code() >= 0) {
            pair(ear_.code(), ear_ns_, streams);
        }
    }
}

// Pairs a click of `code` heard at `ear_ns` with the latest stamp of that
// code not paired yet, from any stream.
void LatencyProbe::pair(int code, int64_t ear_ns, const std::vector<StreamReport> &streams) {
    uint64_t best = 0;
    for (const StreamReport &s : streams)
        for (uint64_t stamp : s.recent_stamps_ns) {
            const int64_t age = ear_ns - static_cast<int64_t>(stamp);
            if (stamp == 0 || (stamp & kClickCodeMask) != static_cast<uint64_t>(code)) continue;
            if (age <= 0 || age > kMaxPairingNs || paired_before(stamp)) continue;
            best = std::max(best, stamp);
        }
    if (best == 0) {
        ++unmatched_;
        return;
    }
    if (paired_.size() == kPairedKept) paired_.erase(paired_.begin());
    paired_.push_back(best);
    delays_ms_.push_back(static_cast<double>(ear_ns - static_cast<int64_t>(best)) / 1e6);
}

bool LatencyProbe::paired_before(uint64_t stamp) const {
    return std::find(paired_.begin(), paired_.end(), stamp) != paired_.end();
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
    if (unmatched_ > 0) fprintf(to, " (and %zu with no stamp of theirs)", unmatched_);
    if (!delays_ms_.empty())
        fprintf(to, ", min %.1f ms, median %.1f ms, p95 %.1f ms, max %.1f ms", s.min, s.median, s.p95, s.max);
    fputc('\n', to);
}
