#include "net/sim_peer.h"

#include <math.h>

#include <algorithm>

SimulatedPeer::SimulatedPeer(MemoryNetwork &network, const std::string &name, const KeySchedule &keys)
    : endpoint_(network, name), keys_(keys) {}

bool SimulatedPeer::start(const SimPeerSettings &settings, Voice voice, const std::vector<int> &destinations,
                          std::string *error) {
    settings_ = settings;
    voice_ = std::move(voice);
    destinations_ = destinations;
    frame_ = settings.codec.rate / 50;
    frame_ns_ = 20e6 / (1.0 + settings.drift_ppm * 1e-6);
    frames_run_ = 0;
    encoder_ = make_encoder(settings.codec, error);
    if (!encoder_) return false;
    if (!keys_.ready() || !sealer_.start(keys_, settings.ssrc)) {
        *error = "cannot set up the packet protection";
        return false;
    }
    receiver_ = std::make_unique<Receiver>(keys_, settings.codec.rate, destinations.size() + 2);
    if (!receiver_->ready()) {
        *error = "cannot set up the packet protection";
        return false;
    }
    sequence_ = settings.first_sequence;
    timestamp_ = settings.first_timestamp;
    step_ = timestamp_step(payload_type_of(settings.codec.kind), settings.codec.rate);
    samples_.assign(static_cast<size_t>(frame_), 0);
    payload_.assign(kMaxPayload, 0);
    datagram_.assign(kMaxDatagram, 0);
    incoming_.assign(kMaxDatagram + 1, 0);
    counters_ = SimPeerCounters{};
    return true;
}

int64_t SimulatedPeer::frame_due(uint64_t frame) const {
    return settings_.start_ns + llround(static_cast<double>(frame) * frame_ns_);
}

// Arrivals are taken before the frames due by the same time, so a frame
// plays what came with it, as a receiving thread would have it.
void SimulatedPeer::tick(int64_t now_ns) {
    if (!encoder_) return;
    while (frame_due(frames_run_) <= now_ns) {
        const int64_t due = frame_due(frames_run_);
        receive();
        listen(due);
        send_frame();
        ++frames_run_;
    }
    receive();
}

void SimulatedPeer::receive() {
    ReceivedDatagram d;
    while (endpoint_.receive(incoming_.data(), incoming_.size(), &d)) {
        ++counters_.received;
        const auto it = std::find(destinations_.begin(), destinations_.end(), d.from);
        const int peer = it == destinations_.end() ? -1 : static_cast<int>(it - destinations_.begin());
        const size_t length = std::min(d.length, incoming_.size());
        if (receiver_->accept(incoming_.data(), length, peer, d.arrival_ns)) ++counters_.accepted;
    }
}

void SimulatedPeer::listen(int64_t now_ns) {
    receiver_->play(now_ns, [this](uint32_t ssrc, const int16_t *frame) {
        ++counters_.frames_heard;
        if (listener_) listener_(ssrc, frame, frame_);
        for (int i = 0; i < frame_; ++i) counters_.heard_energy += static_cast<double>(frame[i]) * frame[i];
    });
}

void SimulatedPeer::send_frame() {
    voice_(samples_.data(), frame_);
    const size_t length = encoder_->encode(samples_.data(), payload_.data(), payload_.size());
    if (length == 0) return;
    RtpHeader header;
    header.marker = counters_.frames == 0;
    header.payload_type = payload_type_of(settings_.codec.kind);
    header.sequence = sequence_++;
    header.timestamp = timestamp_;
    header.ssrc = settings_.ssrc;
    timestamp_ += step_;
    const size_t n = sealer_.seal(header, payload_.data(), length, datagram_.data());
    if (n == 0) return;
    ++counters_.frames;
    for (int to : destinations_)
        if (endpoint_.send(to, datagram_.data(), n)) ++counters_.packets;
}
