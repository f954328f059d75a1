#include "call/playout.h"

#include "dravikclient.h"

bool MixPath::open(const CallSettings &s, std::string *error) {
    s_ = &s;
    const int network_rate = static_cast<int>(s.network_rate);
    if (!from_network_.open(network_rate, static_cast<int>(s.device_rate), s.resampler, error)) return false;
    if (!s.record.empty()) {
        if (!recording_.open(s.record, *sound_format_of_path(s.record), network_rate, 1, error)) return false;
        recording_.keep_header_current();
    }
    mix_.assign(static_cast<size_t>(frame_samples_at(network_rate, static_cast<int>(s.frame_ms))), 0);
    return true;
}

bool MixPath::pull(FarEnd &far_end, int64_t now_ns, std::vector<int16_t> *out, std::string *error) {
    const int count = static_cast<int>(mix_.size());
    far_end.pull_mix(now_ns, mix_.data());
    peak_ = std::max(peak_, get_maximum_amp(mix_.data(), count));
    if (recording_.is_open() && !recording_.write(mix_.data(), mix_.size())) {
        *error = "cannot write '" + s_->record + "'";
        return false;
    }
    from_network_.run(mix_.data(), count, out);
    return true;
}

void MixPath::report(FILE *to) const {
    if (s_->record.empty()) return;
    const int64_t samples = recording_.frames_written();
    fprintf(to, "mix recorded to %s: %lld samples (%.2f s at %ld Hz)\n", s_->record.c_str(),
            static_cast<long long>(samples),
            static_cast<double>(samples) / static_cast<double>(s_->network_rate), s_->network_rate);
}
