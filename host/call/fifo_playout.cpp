#include "call/fifo_playout.h"

#include <string.h>

#include <algorithm>

namespace {

// Played samples kept for the echo canceller's reference beyond a frame.
constexpr size_t kReferenceFrames = 4;

// Interarrival jitter (RFC 3550) below which packets count as arriving
// steadily: what a device period's worth of framing leaves on a quiet link.
constexpr double kSteadyJitterMs = 5.0;

// Decisions a second apart, whatever the frame length.
PlayoutTrimSettings trim_settings(int rate, int period, int frame) {
    PlayoutTrimSettings trim;
    trim.rate = rate;
    trim.window_frames = rate / frame;
    trim.period_ns = static_cast<int64_t>(period) * 1'000'000'000 / rate;
    return trim;
}

}  // namespace

int FifoPlayout::start_level(int period) { return period + period / 4; }
int FifoPlayout::top_level(int period) { return 2 * period + period / 4; }

FifoPlayout::FifoPlayout(SoundDevices &devices, FarEnd &far_end, MixPath &mix, Clock &clock,
                         const DeviceWatch &watch, LatencyProbe *probe, int device_rate, int period,
                         int device_frame)
    : devices_(devices),
      far_end_(far_end),
      mix_(mix),
      clock_(clock),
      watch_(watch),
      probe_(probe),
      rate_(device_rate),
      period_(period),
      level_(start_level(period)),
      trim_(trim_settings(device_rate, period, device_frame)),
      reference_(static_cast<size_t>(start_level(period)), 0),
      frame_(static_cast<size_t>(device_frame), 0) {}

// Fills the FIFO up to its level, pulling frames of the mix as needed.
bool FifoPlayout::before_capture(std::string *error) {
    const int queued = devices_.playback_queued();
    if (queued >= level_) return true;
    const size_t wanted = static_cast<size_t>(level_ - queued);
    while (pending_.size() < wanted)
        if (!pull(error)) return false;
    devices_.play(pending_.data(), static_cast<int>(wanted));
    if (probe_) probe_->queued(pending_.data(), wanted, clock_.now_ns());
    keep_reference(wanted);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(wanted));
    if (probe_) probe_->listen(far_end_.streams());
    raise_level_on_underrun();
    return true;
}

// One frame of the mix, converted to the device rate and moved by the
// playout trim, onto the samples waiting for the FIFO.
bool FifoPlayout::pull(std::string *error) {
    // The frame's first sample lies this far into the FIFO; a top-up a
    // period earlier would have reached it had it been `room` closer.
    const size_t at = pending_.size();
    const long room = static_cast<long>(at) + devices_.playback_queued() + period_ - level_;
    const int64_t now = clock_.now_ns();
    if (!mix_.pull(far_end_, now, &pending_, error)) return false;
    if (probe_) probe_->mixed(mix_.last_mix().data(), mix_.last_mix().size(), now, far_end_);
    know_the_provider();
    uint64_t late = 0;
    double jitter_ms = 0;
    const int64_t least = far_end_.take_least_wait_ns();
    for (const StreamReport &stream : far_end_.streams()) {
        late += stream.late;
        jitter_ms = std::max(jitter_ms, stream.jitter_ms);
    }
    const long move = trim_.frame(least, room, late > late_seen_, jitter_ms < kSteadyJitterMs);
    late_seen_ = late;
    if (move < 0) splice_out(&pending_, at, static_cast<size_t>(-move));
    if (move > 0) splice_in(&pending_, at, static_cast<size_t>(move));
    return true;
}

// A sound server pulls in bursts of its own, not a period at a time as the
// trim's rooms assume, and its pulls spread more.
void FifoPlayout::know_the_provider() {
    if (provider_known_) return;
    provider_known_ = true;
    const char *provider = watch_.health().provider;
    if (provider && strcmp(provider, "pulse") == 0) trim_.expect_bursty_pulls();
}

void FifoPlayout::keep_reference(size_t count) {
    reference_.insert(reference_.end(), pending_.begin(), pending_.begin() + static_cast<long>(count));
    const size_t most = kReferenceFrames * frame_.size();
    if (reference_.size() > most)
        reference_.erase(reference_.begin(),
                         reference_.begin() + static_cast<long>(reference_.size() - most));
}

// The next frame of the played signal, in the order the device plays it:
// the cushion of silence it started with, then what went to the FIFO. The
// reference then lines up with the playback, and the echo comes a capture
// period after it. Whenever the queue runs short, the frame is filled up
// with silence.
const int16_t *FifoPlayout::take_reference() {
    const size_t frame = frame_.size();
    std::fill(frame_.begin(), frame_.end(), 0);
    const size_t count = std::min(frame, reference_.size());
    std::copy_n(reference_.begin(), count, frame_.begin());
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<long>(count));
    return frame_.data();
}

void FifoPlayout::restart() {
    pending_.clear();
    reference_.assign(static_cast<size_t>(start_level(period_)), 0);
    provider_known_ = false;
    underflows_seen_ = watch_.health().late_underflows;
}

// After the first second, a playback underrun means the host was later than
// the FIFO's level allows: it is raised by a quarter period.
void FifoPlayout::raise_level_on_underrun() {
    if (!watch_.settled()) return;
    const unsigned long long underflows = watch_.health().late_underflows;
    if (underflows > underflows_seen_ && level_ < top_level(period_)) {
        level_ = std::min(top_level(period_), level_ + period_ / 4);
        ++raises_;
    }
    underflows_seen_ = underflows;
}

void FifoPlayout::report(FILE *to) const {
    fprintf(to, "playout: FIFO topped up to %d samples (raised %d times), %.1f ms cut, %.1f ms added\n",
            level_, raises_, 1000.0 * static_cast<double>(trim_.cut()) / rate_,
            1000.0 * static_cast<double>(trim_.added()) / rate_);
    if (probe_) probe_->report(to);
}
