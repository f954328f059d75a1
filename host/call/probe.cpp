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
// Passages through the mix and the FIFO kept for the pairing at the ear.
constexpr size_t kPassagesKept = 32;
// Frames a read stamp may wait for its stages before it goes without them.
constexpr int kStampWaitFrames = 3;
constexpr int kReadThreshold = 2500;
constexpr int kQuietMs = 300;
// The stage table leaves out the clicks of the playout's first seconds.
constexpr int64_t kSettlingNs = 2'000'000'000;

int64_t samples_ns(int64_t samples, int rate) { return samples * 1'000'000'000 / rate; }
int64_t rtp_ns(int64_t units, int clock) { return units * 1'000'000'000 / clock; }

// A duration in StampStages' units; false when it does not fit.
bool to_units(int64_t ns, uint16_t *out) {
    const int64_t units = (ns + kStageUnitNs / 2) / kStageUnitNs;
    if (ns < 0 || units > UINT16_MAX) return false;
    *out = static_cast<uint16_t>(units);
    return true;
}

bool to_ticks(uint64_t samples, int rate, uint16_t *out) {
    const uint64_t ticks = samples * kOnsetTickHz / static_cast<uint64_t>(rate);
    if (ticks > UINT16_MAX) return false;
    *out = static_cast<uint16_t>(ticks);
    return true;
}

}  // namespace

const char *stage_name(Stage stage) {
    switch (stage) {
        case Stage::kCapture: return "capture";
        case Stage::kFraming: return "framing";
        case Stage::kProcessing: return "processing";
        case Stage::kCodec: return "codec look-ahead";
        case Stage::kNetwork: return "network";
        case Stage::kJitterBuffer: return "jitter buffer";
        case Stage::kPlayout: return "playout";
        case Stage::kDevice: return "FIFO and device";
        case Stage::kCount: break;
    }
    return "?";
}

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

ClickStamper::ClickStamper(int rate) : rate_(rate), mouth_(rate, 8000, kQuietMs) {}

ProbeStamp ClickStamper::spoken(const int16_t *frame, int count, int64_t sent_ns) {
    ProbeStamp stamp;
    const int64_t start_ns = sent_ns - samples_ns(count, rate_);
    if (onset_sent_ns_ != 0 && next_sent_ns_ == 0) next_sent_ns_ = sent_ns;
    for (int i = 0; i < count; ++i) {
        const ClickReader::Event event = mouth_.push(frame[i]);
        if (event == ClickReader::Event::kOnset) {
            onset_ns_ = start_ns + samples_ns(i, rate_);
            onset_at_ = spoken_ + static_cast<uint64_t>(i);
            onset_frame_ns_ = start_ns;
            onset_sent_ns_ = sent_ns;
            next_sent_ns_ = 0;
        }
        if (event == ClickReader::Event::kClick && mouth_.code() >= 0 && onset_ns_ > 0) {
            stamp.ns = LatencyProbe::stamp_of(static_cast<uint64_t>(onset_ns_), mouth_.code());
            ++clicks_;
            // Spoken straight into the encoder: its frame is all its framing.
            StampStages &s = stamp.stages;
            stamp.has_stages = next_sent_ns_ != 0 && to_units(onset_sent_ns_ - onset_frame_ns_, &s.framing) &&
                               to_ticks(spoken_ - onset_at_, rate_, &s.onset_back) &&
                               to_units(next_sent_ns_ - onset_sent_ns_, &s.next_frame);
        }
    }
    spoken_ += static_cast<uint64_t>(count);
    return stamp;
}

LatencyProbe::LatencyProbe(int rate, int period, const SoundDevices &devices, int network_rate,
                           const Clock *clock)
    : rate_(rate),
      period_(period),
      network_rate_(network_rate > 0 ? network_rate : rate),
      devices_(devices),
      clock_(clock),
      mouth_(rate, 8000, kQuietMs),
      ear_(rate, kReadThreshold, kQuietMs),
      sent_(network_rate_, kReadThreshold, kQuietMs),
      mix_(network_rate_, kReadThreshold, kQuietMs),
      fifo_(rate, kReadThreshold, kQuietMs),
      playback_(static_cast<size_t>(rate)) {}

void LatencyProbe::captured(const int16_t *frame, size_t count) {
    const int64_t now_ns = clock_ ? clock_->now_ns() : 0;
    for (size_t i = 0; i < count; ++i) {
        const ClickReader::Event event = mouth_.push(frame[i]);
        if (event == ClickReader::Event::kOnset) {
            uint64_t frames_before = 0, period_ns = 0;
            mouth_ns_ = 0;
            if (!devices_.last_period(true, &frames_before, &period_ns)) continue;
            // The period stamped at period_ns delivered frames [frames_before,
            // frames_before + period), recorded during the period before that time.
            const int64_t onset = static_cast<int64_t>(captured_ + i);
            const int64_t after_stamp = onset - static_cast<int64_t>(frames_before);
            const double recorded_before_s = static_cast<double>(period_ - after_stamp) / rate_;
            mouth_ns_ = period_ns - static_cast<uint64_t>(llround(recorded_before_s * 1e9));
            // Its period was handed on at its stamp, periods a period apart;
            // the frame holding it at now_ns.
            capture_ns_ = static_cast<int64_t>(period_ns) + samples_ns(after_stamp, rate_);
            framing_ns_ = now_ns + samples_ns(static_cast<int64_t>(i), rate_);
            onset_frame_ns_ = 0;
        } else if (event == ClickReader::Event::kClick && mouth_ns_ != 0 && mouth_.code() >= 0) {
            pending_stamp_ = ProbeStamp{stamp_of(mouth_ns_, mouth_.code()), false, {}};
            stamp_wait_ = 0;
            ++clicks_sent_;
        }
    }
    captured_ += count;
}

void LatencyProbe::sending(const int16_t *frame, size_t count) {
    const int64_t now_ns = clock_ ? clock_->now_ns() : 0;
    if (onset_frame_ns_ != 0 && next_frame_ns_ == 0) next_frame_ns_ = now_ns;
    for (size_t i = 0; i < count; ++i) {
        if (sent_.push(frame[i]) != ClickReader::Event::kOnset) continue;
        sent_onset_ = sent_count_ + i;
        processing_ns_ = now_ns + samples_ns(static_cast<int64_t>(i), network_rate_);
        onset_frame_ns_ = now_ns;
        next_frame_ns_ = 0;
    }
    frame_first_ = sent_count_;
    sent_count_ += count;
}

ProbeStamp LatencyProbe::take_stamp() {
    if (pending_stamp_.ns == 0) return ProbeStamp{};
    // The onset found on its way to the encoder after it was taken from capture.
    const bool placed = onset_frame_ns_ != 0 && next_frame_ns_ != 0 && processing_ns_ >= framing_ns_;
    if (!placed && ++stamp_wait_ <= kStampWaitFrames) return ProbeStamp{};
    ProbeStamp stamp = pending_stamp_;
    pending_stamp_ = ProbeStamp{};
    StampStages &s = stamp.stages;
    const int64_t mouth = static_cast<int64_t>(mouth_ns_);
    stamp.has_stages = placed && to_units(capture_ns_ - mouth, &s.capture) &&
                       to_units(framing_ns_ - capture_ns_, &s.framing) &&
                       to_units(processing_ns_ - framing_ns_, &s.processing) &&
                       to_ticks(frame_first_ - sent_onset_, network_rate_, &s.onset_back) &&
                       to_units(next_frame_ns_ - onset_frame_ns_, &s.next_frame);
    return stamp;
}

void LatencyProbe::mixed(const int16_t *mix, size_t count, int64_t pulled_ns, const FarEnd &far_end) {
    for (size_t i = 0; i < count; ++i) {
        const ClickReader::Event event = mix_.push(mix[i]);
        if (event == ClickReader::Event::kOnset) place_in_mix(i, pulled_ns, far_end);
        if (event == ClickReader::Event::kClick) read_code(&mixed_, mix_.code());
    }
}

// The onset at sample `at` of the mix pulled at `pulled_ns`, on each stream
// pulled then: its place on the stream's RTP timeline and the packet that
// held it.
void LatencyProbe::place_in_mix(size_t at, int64_t pulled_ns, const FarEnd &far_end) {
    for (const StreamReport &s : far_end.streams()) {
        if (s.pull_ns != pulled_ns || s.rtp_clock <= 0 || s.rtp_step == 0) continue;
        const uint32_t onset =
            s.pull_timestamp + static_cast<uint32_t>(static_cast<int64_t>(at) * s.rtp_clock / network_rate_);
        for (const StreamReport::DecodedFrame &d : s.recent_decoded) {
            if (d.decoded_ns == 0 || onset - d.timestamp >= s.rtp_step) continue;
            Passage p;
            p.ssrc = s.ssrc;
            p.network_ns = d.arrival_ns + rtp_ns(onset - d.timestamp, s.rtp_clock);
            p.pulled_ns = pulled_ns + samples_ns(static_cast<int64_t>(at), network_rate_);
            p.timestamp = onset;
            p.packet = d.timestamp;
            p.step = s.rtp_step;
            p.clock = s.rtp_clock;
            if (mixed_.size() == kPassagesKept) mixed_.erase(mixed_.begin());
            mixed_.push_back(p);
            break;
        }
    }
}

void LatencyProbe::queued(const int16_t *samples, size_t count, int64_t now_ns) {
    for (size_t i = 0; i < count; ++i) {
        const ClickReader::Event event = fifo_.push(samples[i]);
        if (event == ClickReader::Event::kOnset) {
            Passage p;
            p.pulled_ns = now_ns + samples_ns(static_cast<int64_t>(i), rate_);
            if (queued_.size() == kPassagesKept) queued_.erase(queued_.begin());
            queued_.push_back(p);
        }
        if (event == ClickReader::Event::kClick) read_code(&queued_, fifo_.code());
    }
}

// The onsets waiting for their code get it (-2: none could be read).
void LatencyProbe::read_code(std::vector<Passage> *passages, int code) {
    for (Passage &p : *passages)
        if (p.code == -1) p.code = code >= 0 ? code : -2;
}

// The latest passage of a click of `code` (on stream `ssrc`, 0: any)
// between the two times.
const LatencyProbe::Passage *LatencyProbe::find(const std::vector<Passage> &passages, int code, uint32_t ssrc,
                                                int64_t from_ns, int64_t to_ns) const {
    for (auto p = passages.rbegin(); p != passages.rend(); ++p)
        if (p->code == code && (ssrc == 0 || p->ssrc == ssrc) && p->pulled_ns >= from_ns &&
            p->pulled_ns <= to_ns)
            return &*p;
    return nullptr;
}

// The stages of the click stamped `stamp`, carried by `packet` of stream
// `ssrc`, heard at `ear_ns`, when it was placed at every stage.
void LatencyProbe::add_stages(uint64_t stamp, const StreamReport::StampedPacket &packet, uint32_t ssrc,
                              int64_t ear_ns) {
    if (!packet.has_stages) return;
    const int code = static_cast<int>(stamp & kClickCodeMask);
    const int64_t mouth = static_cast<int64_t>(stamp);
    const Passage *mix = find(mixed_, code, ssrc, mouth, ear_ns);
    if (!mix) return;
    const Passage *fifo = find(queued_, code, 0, mix->pulled_ns, ear_ns);
    if (!fifo) return;
    const StampStages &s = packet.stages;
    const int64_t capture = mouth + s.capture * kStageUnitNs;
    const int64_t framing = capture + s.framing * kStageUnitNs;
    const int64_t processing = framing + s.processing * kStageUnitNs;
    // The onset as handed to the encoder, against the packet that held it
    // after decoding: in that packet's frame, or the one before.
    const uint32_t encoded = packet.timestamp - static_cast<uint32_t>(static_cast<int64_t>(s.onset_back) *
                                                                      mix->clock / kOnsetTickHz);
    const int32_t before = static_cast<int32_t>(encoded - mix->packet);
    const int32_t step = static_cast<int32_t>(mix->step);
    if (before < -step || before >= step) return;
    int64_t packet_sent = processing - rtp_ns(before, mix->clock);
    if (before < 0)
        packet_sent = processing - rtp_ns(before + step, mix->clock) + s.next_frame * kStageUnitNs;
    const int64_t decoded = packet_sent + rtp_ns(mix->timestamp - mix->packet, mix->clock);
    const int64_t points[kStages + 1] = {mouth,          capture,         framing,
                                         processing,     decoded,         mix->network_ns,
                                         mix->pulled_ns, fifo->pulled_ns, ear_ns};
    if (first_heard_ns_ == 0) first_heard_ns_ = ear_ns;
    if (ear_ns - first_heard_ns_ < kSettlingNs) return;
    ClickStages c;
    for (int k = 0; k < kStages; ++k)
        c.ms[static_cast<size_t>(k)] = static_cast<double>(points[k + 1] - points[k]) / 1e6;
    c.total_ms = static_cast<double>(ear_ns - mouth) / 1e6;
    stages_.push_back(c);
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
    const StreamReport *from = nullptr;
    size_t index = 0;
    for (const StreamReport &s : streams)
        for (size_t k = 0; k < s.recent_stamps_ns.size(); ++k) {
            const uint64_t stamp = s.recent_stamps_ns[k];
            const int64_t age = ear_ns - static_cast<int64_t>(stamp);
            if (stamp == 0 || (stamp & kClickCodeMask) != static_cast<uint64_t>(code)) continue;
            if (age <= 0 || age > kMaxPairingNs || paired_before(stamp) || stamp <= best) continue;
            best = stamp;
            from = &s;
            index = k;
        }
    if (best == 0) {
        ++unmatched_;
        return;
    }
    if (paired_.size() == kPairedKept) paired_.erase(paired_.begin());
    paired_.push_back(best);
    delays_ms_.push_back(static_cast<double>(ear_ns - static_cast<int64_t>(best)) / 1e6);
    add_stages(best, from->recent_stamped[index], from->ssrc, ear_ns);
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
    report_stages(to);
}

// The mean of each stage over the clicks placed at every stage, with the
// least and the most, and their mouth-to-ear delay.
void LatencyProbe::report_stages(FILE *to) const {
    if (stages_.empty()) return;
    fprintf(to,
            "delay by stage: %zu clicks heard from 2 s after the first on, placed at every stage, in ms "
            "(mean, min, max):\n",
            stages_.size());
    auto row = [&](const char *name, const std::vector<double> &values) {
        double sum = 0;
        for (double v : values) sum += v;
        fprintf(to, "  %-18s %7.2f %7.2f %7.2f\n", name, sum / static_cast<double>(values.size()),
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
    };
    std::vector<double> values(stages_.size());
    for (int k = 0; k < kStages; ++k) {
        for (size_t i = 0; i < stages_.size(); ++i) values[i] = stages_[i].ms[static_cast<size_t>(k)];
        row(stage_name(static_cast<Stage>(k)), values);
    }
    for (size_t i = 0; i < stages_.size(); ++i) values[i] = stages_[i].total_ms;
    row("mouth-to-ear", values);
}
