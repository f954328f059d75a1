#include "voice/echo_path.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dravikclient.h"
#include "voice/echo/echo_canceller.h"

namespace {

// Room response the host's canceller models after the bulk delay.
constexpr double kTailSeconds = 0.150;

}  // namespace

EchoPath::EchoPath() = default;

EchoPath::~EchoPath() { close(); }

bool EchoPath::open(EchoMode mode, int rate, int frame, int delay_hint, bool denoise, std::string *error) {
    close();
    frame_ = frame;
    if (mode == EchoMode::kHost) {
        host_ =
            std::make_unique<EchoCanceller>(rate, frame, static_cast<int>(kTailSeconds * rate), delay_hint);
        if (!host_->ok()) {
            host_.reset();
            *error = "the echo canceller refused " + std::to_string(frame) + "-sample frames at " +
                     std::to_string(rate) + " Hz";
            return false;
        }
        host_->set_noise_suppression(denoise);
    } else if (mode == EchoMode::kFront && !init_echocancellation(rate / 10, frame)) {
        *error = "the echo canceller refused the frame size";
        return false;
    }
    mode_ = mode;
    return true;
}

void EchoPath::run(const int16_t *played, const int16_t *captured, int16_t *out) {
    switch (mode_) {
        case EchoMode::kHost: host_->process(played, captured, out); break;
        case EchoMode::kFront: echo_cancel(played, captured, out); break;
        case EchoMode::kOff:
            if (out != captured) memmove(out, captured, sizeof(int16_t) * static_cast<size_t>(frame_));
            break;
    }
}

void EchoPath::close() {
    if (mode_ == EchoMode::kFront) exit_echocancellation();
    host_.reset();
    mode_ = EchoMode::kOff;
}

int EchoPath::latency() const { return host_ ? host_->latency() : 0; }

std::string EchoPath::describe() const {
    char text[200];
    switch (mode_) {
        case EchoMode::kHost: {
            const EchoCanceller::Stats s = host_->stats();
            const double ms = 1000.0 / host_->rate();
            if (s.estimated_delay >= 0)
                snprintf(text, sizeof text,
                         "echo canceller: host, echo delay %.1f ms measured, filter at %.1f ms, %ld filter "
                         "restarts (%ld kept), latency %.1f ms",
                         ms * s.estimated_delay, ms * s.delay, s.shadows_started, s.shadows_promoted,
                         ms * latency());
            else
                snprintf(text, sizeof text, "echo canceller: host, echo delay not measured, latency %.1f ms",
                         ms * latency());
            return text;
        }
        case EchoMode::kFront: return "echo canceller: the library's front (speexdsp at its 8 kHz default)";
        case EchoMode::kOff: break;
    }
    return "";
}

bool AlignedEchoPath::open(EchoMode mode, int rate, int frame, bool denoise, std::string *error) {
    if (!path_.open(mode, rate, frame, 0, denoise, error)) return false;
    frame_ = frame;
    to_skip_ = path_.latency();
    fed_ = given_ = 0;
    pending_ = 0;
    played_.assign(static_cast<size_t>(frame), 0);
    captured_ = cleaned_ = played_;
    return true;
}

void AlignedEchoPath::run_frame(std::vector<int16_t> *out) {
    std::fill(played_.begin() + pending_, played_.end(), 0);
    std::fill(captured_.begin() + pending_, captured_.end(), 0);
    path_.run(played_.data(), captured_.data(), cleaned_.data());
    pending_ = 0;
    const long skip = std::min(to_skip_, static_cast<long>(frame_));
    to_skip_ -= skip;
    const long wanted = std::min(static_cast<long>(frame_) - skip, fed_ - given_);
    out->insert(out->end(), cleaned_.begin() + skip, cleaned_.begin() + skip + wanted);
    given_ += wanted;
}

void AlignedEchoPath::feed(const int16_t *played, const int16_t *captured, int count,
                           std::vector<int16_t> *out) {
    for (int i = 0; i < count; ++i) {
        played_[static_cast<size_t>(pending_)] = played[i];
        captured_[static_cast<size_t>(pending_)] = captured[i];
        ++fed_;
        if (++pending_ == frame_) run_frame(out);
    }
}

void AlignedEchoPath::finish(std::vector<int16_t> *out) {
    while (given_ < fed_) run_frame(out);
}
