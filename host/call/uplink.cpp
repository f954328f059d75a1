#include "call/uplink.h"

#include <math.h>

#include <algorithm>

#include "dravikclient.h"

namespace {

// The canceller and the noise suppressor each hold back one block of their
// input (their analysis windows overlap by a block), so they run on 5 ms
// blocks: quarters of a 20 ms frame, halves of a 10 ms one (halves or whole
// frames where a frame does not split so, as 882 samples at 44.1 kHz): 5 ms
// of delay instead of a frame. (At 48 kHz the canceller's blocks are then 80
// samples of its 16 kHz band: the same echo reduction as with 10 ms blocks,
// for about a tenth more of the call's CPU time.)
int processing_block(int device_frame, int frame_ms) {
    for (int parts : {frame_ms / 5, 2})
        if (parts > 1 && device_frame % parts == 0) return device_frame / parts;
    return device_frame;
}

}  // namespace

bool Uplink::open(const CallSettings &s, bool align, std::string *error) {
    s_ = &s;
    align_ = align;
    const int rate = static_cast<int>(s.device_rate);
    const int frame_ms = static_cast<int>(s.frame_ms);
    device_frame_ = frame_samples_at(rate, frame_ms);
    network_frame_ = frame_samples_at(static_cast<int>(s.network_rate), frame_ms);
    settled_frame_ = frames_per_second(frame_ms);
    block_ = processing_block(device_frame_, frame_ms);
    if (!echo_.open(s.echo, rate, block_, 0, s.chain.denoise, error)) return false;
    // The host's canceller suppresses the noise itself.
    ConditionerSettings chain = s.chain;
    chain.denoise = chain.denoise && !echo_.denoises();
    if (!conditioner_.open(rate, block_, chain, error)) return false;
    if (!to_network_.open(rate, static_cast<int>(s.network_rate), s.resampler, error)) return false;
    const std::string &path = s.network.record_sent;
    if (!path.empty()) {
        if (!sent_recording_.open(path, *sound_format_of_path(path), static_cast<int>(s.network_rate), 1,
                                  error))
            return false;
        sent_recording_.keep_header_current();
    }
    cleaned_.assign(static_cast<size_t>(device_frame_), 0);
    return true;
}

bool Uplink::send(const int16_t *captured, const int16_t *reference, long index, FarEnd &far_end,
                  LatencyProbe *probe, std::string *error) {
    for (int at = 0; at < device_frame_; at += block_)
        echo_.run(reference + at, captured + at, cleaned_.data() + at);
    mic_peak_ = std::max(mic_peak_, get_maximum_amp(captured, device_frame_));
    if (index >= settled_frame_) measure(captured);  // after a second of adaptation
    for (int at = 0; at < device_frame_; at += block_) conditioner_.run(cleaned_.data() + at, block_);
    sent_peak_ = std::max(sent_peak_, get_maximum_amp(cleaned_.data(), device_frame_));
    to_network_.run(cleaned_.data(), device_frame_, &pending_);
    // The converter may hold back its filter delay at first; leading zeros
    // put the frame grid on the tick, so no frame waits a tick to fill.
    if (align_ && !aligned_ && !pending_.empty()) {
        const size_t frame = static_cast<size_t>(network_frame_);
        pending_.insert(pending_.begin(), (frame - pending_.size() % frame) % frame, 0);
        aligned_ = true;
    }
    while (pending_.size() >= static_cast<size_t>(network_frame_)) {
        if (probe) probe->sending(pending_.data(), static_cast<size_t>(network_frame_));
        const bool sent = far_end.send(pending_.data(), probe ? probe->take_stamp() : ProbeStamp{});
        if (sent && sent_recording_.is_open() &&
            !sent_recording_.write(pending_.data(), static_cast<size_t>(network_frame_))) {
            *error = "cannot write '" + s_->network.record_sent + "'";
            return false;
        }
        pending_.erase(pending_.begin(), pending_.begin() + network_frame_);
    }
    return true;
}

void Uplink::measure(const int16_t *captured) {
    for (int i = 0; i < device_frame_; ++i) {
        const double in = captured[i], out = cleaned_[static_cast<size_t>(i)];
        captured_energy_ += in * in;
        cancelled_energy_ += out * out;
    }
}

double Uplink::echo_reduction_db() const {
    if (echo_.mode() == EchoMode::kOff || captured_energy_ <= 0) return NAN;
    return 10.0 * log10((captured_energy_ + 1.0) / (cancelled_energy_ + 1.0));
}

void Uplink::report(FILE *to) const {
    if (echo_.mode() == EchoMode::kOff || captured_energy_ <= 0) return;
    fprintf(to, "echo cancellation: %.1f dB\n",
            10.0 * log10((captured_energy_ + 1.0) / (cancelled_energy_ + 1.0)));
    fprintf(to, "%s\n", echo_.describe().c_str());
}
