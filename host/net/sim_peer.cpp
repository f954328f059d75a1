#include "net/sim_peer.h"

#include <math.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>

#include "net/far_end.h"
#include "net/seeded_random.h"

SimulatedPeer::SimulatedPeer(MemoryNetwork &network, const std::string &name, const KeySchedule &keys)
    : endpoint_(network, name), keys_(keys) {}

bool SimulatedPeer::start(const SimPeerSettings &settings, Voice voice, const std::vector<int> &destinations,
                          std::string *error) {
    settings_ = settings;
    voice_ = std::move(voice);
    destinations_ = destinations;
    frame_ = frame_samples_at(settings.codec.rate, settings.codec.frame_ms);
    frame_ns_ = settings.codec.frame_ms * 1e6 / (1.0 + settings.drift_ppm * 1e-6);
    frames_run_ = 0;
    encoder_ = make_encoder(settings.codec, error);
    if (!encoder_) return false;
    if (!keys_.ready() || !handshake_.start(keys_, destinations.size(), settings.seeded, settings.seed) ||
        !start_stream()) {
        *error = "cannot set up the packet protection";
        return false;
    }
    const size_t max_streams = destinations.size() + 2;
    hop_ = settings.plain_hop ? make_plain_protection() : nullptr;
    receiver_ = hop_ ? std::make_unique<Receiver>(hop_.get(), settings.codec.rate, destinations.size(),
                                                  max_streams, kStreamIdleNs, frame_)
                     : std::make_unique<Receiver>(keys_, settings.codec.rate, destinations.size(),
                                                  max_streams, kStreamIdleNs, frame_);
    if (settings.e2e_sframe && !start_sframe()) {
        *error = "cannot set up the end-to-end protection";
        return false;
    }
    index_ = settings.first_sequence;
    timestamp_ = settings.first_timestamp;
    step_ =
        timestamp_step(payload_type_of(settings.codec.kind), settings.codec.rate, settings.codec.frame_ms);
    samples_.assign(static_cast<size_t>(frame_), 0);
    payload_.assign(kMaxPayload, 0);
    sframed_.assign(kMaxPayload + kSframeOverhead, 0);
    datagram_.assign(kMaxDatagram, 0);
    incoming_.assign(kMaxDatagram + 1, 0);
    counters_ = SimPeerCounters{};
    OwnStream own;
    own.ssrc = handshake_.ssrc();
    own.rtp_clock = rtp_clock(payload_type_of(settings.codec.kind), settings.codec.rate);
    receiver_->set_own_stream(own);
    RtcpSenderSettings r;
    r.members = static_cast<int>(destinations.size()) + 1;
    r.seeded = settings.seeded;
    r.seed = settings.seed;
    rtcp_.start(r, settings.start_ns);
    blocks_.assign(kMaxReportBlocks, RtcpReportBlock{});
    rtcp_out_.assign(kMaxRtcpDatagram, 0);
    octets_ = 0;
    frames_at_report_ = 0;
    hung_up_ = false;
    return true;
}

// The stream under the handshake's current SSRC and nonce.
bool SimulatedPeer::start_stream() {
    uint8_t nonce[kNonceBytes];
    handshake_.nonce(nonce);
    outbound_ = settings_.plain_hop ? make_plain_protection()
                                    : make_dravik_protection(keys_, handshake_.ssrc(), nonce);
    const bool ok = outbound_ != nullptr;
    rtcp_.set_stream(handshake_.ssrc());
    OPENSSL_cleanse(nonce, sizeof nonce);
    if (receiver_) {
        OwnStream own;
        own.ssrc = handshake_.ssrc();
        own.rtp_clock = rtp_clock(payload_type_of(settings_.codec.kind), settings_.codec.rate);
        receiver_->set_own_stream(own);
    }
    return ok;
}

// A KID of its own (from the seed when seeded, as the SSRC), and frames
// from others taken under SFrame too.
bool SimulatedPeer::start_sframe() {
    uint64_t kid = 0;
    if (settings_.seeded) {
        Pcg32 random(settings_.seed, 0x5f4);
        kid = static_cast<uint64_t>(random.next()) << 32 | random.next();
    } else {
        RAND_bytes(reinterpret_cast<unsigned char *>(&kid), sizeof kid);
    }
    receiver_->enable_sframe(keys_, destinations_.size() + 10);
    return sframe_.start(keys_, kid);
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
        ++frames_run_;
        if (hung_up_) continue;
        if (settings_.hang_up_ns >= 0 && due >= settings_.hang_up_ns) {
            send_rtcp(due, true);
            hung_up_ = true;
            continue;
        }
        listen(due);
        send_hellos(due);
        if (rtcp_.due(due)) send_rtcp(due, false);
        send_frame(due);
    }
    receive();
}

void SimulatedPeer::receive() {
    ReceivedDatagram d;
    while (endpoint_.receive(incoming_.data(), incoming_.size(), &d)) {
        const auto it = std::find(destinations_.begin(), destinations_.end(), d.from);
        const int peer = it == destinations_.end() ? -1 : static_cast<int>(it - destinations_.begin());
        const size_t length = std::min(d.length, incoming_.size());
        if (is_rtcp(incoming_.data(), length)) {
            if (receiver_->accept_rtcp(incoming_.data(), length, peer, d.arrival_ns))
                ++counters_.rtcp_received;
            continue;
        }
        if (settings_.plain_hop || !is_hello(incoming_.data(), length)) {
            ++counters_.received;
            if (receiver_->accept(incoming_.data(), length, peer, d.arrival_ns)) ++counters_.accepted;
            continue;
        }
        int to = -1;
        const size_t n = take_hello(handshake_, *receiver_, incoming_.data(), length, peer, d.arrival_ns,
                                    hello_, &to, nullptr);
        if (n && endpoint_.send(destinations_[static_cast<size_t>(to)], hello_, n)) ++counters_.hellos;
    }
}

// A new SSRC and nonce when its SSRC was taken, then the HELLOs due.
void SimulatedPeer::send_hellos(int64_t now_ns) {
    if (settings_.plain_hop) return;  // no handshake on a plain hop
    if (handshake_.take_rekey()) start_stream();
    for (size_t i = 0; i < destinations_.size(); ++i) {
        const size_t n = handshake_.due_hello(i, now_ns, hello_);
        if (n && endpoint_.send(destinations_[i], hello_, n)) ++counters_.hellos;
    }
}

void SimulatedPeer::listen(int64_t now_ns) {
    receiver_->play(now_ns, [this](uint32_t ssrc, const int16_t *frame) {
        ++counters_.frames_heard;
        if (listener_) listener_(ssrc, frame, frame_);
        for (int i = 0; i < frame_; ++i) counters_.heard_energy += static_cast<double>(frame[i]) * frame[i];
    });
}

void SimulatedPeer::send_frame(int64_t due_ns) {
    voice_(samples_.data(), frame_);
    const ProbeStamp stamp = stamper_ ? stamper_(samples_.data(), frame_, due_ns) : ProbeStamp{};
    bool anyone = false;
    for (size_t i = 0; i < destinations_.size(); ++i) anyone = anyone || takes_media(i);
    if (!anyone) {
        ++counters_.unsent;
        timestamp_ += step_;  // its media clock runs on while no endpoint takes the stream
        return;
    }
    const size_t length = encoder_->encode(samples_.data(), payload_.data(), payload_.size());
    if (length == 0) return;
    RtpHeader header;
    header.marker = counters_.frames == 0;
    header.payload_type = payload_type_of(settings_.codec.kind);
    header.sequence = static_cast<uint16_t>(index_);
    header.timestamp = timestamp_;
    header.ssrc = handshake_.ssrc();
    header.has_stamp = stamp.ns != 0;
    header.stamp_ns = stamp.ns;
    header.has_stages = header.has_stamp && stamp.has_stages;
    header.stages = stamp.stages;
    index_ = (index_ + 1) & ((int64_t{1} << 48) - 1);
    timestamp_ += step_;
    const size_t n = seal(header, length);
    if (n == 0) return;
    ++counters_.frames;
    octets_ += length;
    for (size_t i = 0; i < destinations_.size(); ++i)
        if (takes_media(i) && endpoint_.send(destinations_[i], datagram_.data(), n)) ++counters_.packets;
}

// The datagram of the frame in payload_ (`length` bytes), in datagram_:
// under SFrame first when end to end, then protected for the hop.
size_t SimulatedPeer::seal(const RtpHeader &header, size_t length) {
    const uint8_t *payload = payload_.data();
    if (settings_.e2e_sframe) {
        length = sframe_.seal(payload_.data(), length, sframed_.data(), sframed_.size());
        payload = sframed_.data();
        if (length == 0) return 0;
    }
    size_t n = write_rtp_header(header, datagram_.data());
    if (n + length > datagram_.size()) return 0;
    memcpy(datagram_.data() + n, payload, length);
    n += length;
    return outbound_->protect_rtp(datagram_.data(), &n, datagram_.size()) ? n : 0;
}

// SR when it sent since the last report, else RR; to the endpoints that hold
// its stream (they have its keys).
void SimulatedPeer::send_rtcp(int64_t now_ns, bool bye) {
    int receiving = 0;
    const size_t count = receiver_->report_blocks(now_ns, blocks_.data(), blocks_.size(), &receiving);
    const bool we_sent = counters_.frames > frames_at_report_;
    RtcpSenderInfo info;
    info.ntp = ntp_from_ns(now_ns);
    info.rtp_timestamp = timestamp_;
    info.packets = static_cast<uint32_t>(counters_.frames);
    info.octets = static_cast<uint32_t>(octets_);
    const size_t n =
        rtcp_.build(we_sent ? &info : nullptr, blocks_.data(), count, bye, *outbound_, rtcp_out_.data());
    if (n == 0) return;
    for (size_t i = 0; i < destinations_.size(); ++i)
        if (takes_media(i) && endpoint_.send(destinations_[i], rtcp_out_.data(), n)) ++counters_.rtcp_sent;
    rtcp_.sent(now_ns, n, 28, receiving + (we_sent ? 1 : 0), we_sent);
    frames_at_report_ = counters_.frames;
}
