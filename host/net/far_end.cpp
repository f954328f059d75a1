#include "net/far_end.h"

#include <sys/random.h>

#include <algorithm>
#include <set>

#include "dravikclient.h"
#include "net/seeded_random.h"

namespace {

uint32_t random_word() {
    uint32_t v = 0;
    while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    }
    return v;
}

std::string rejects_text(const RejectCounts &counts) {
    std::string text;
    for (int c = 0; c < kRejectCauses; ++c) {
        if (!counts[static_cast<size_t>(c)]) continue;
        if (!text.empty()) text += ", ";
        text += std::string(reject_name(static_cast<Reject>(c))) + " " +
                std::to_string(counts[static_cast<size_t>(c)]);
    }
    return text.empty() ? "none" : text;
}

uint64_t total(const RejectCounts &counts) {
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
}

}  // namespace

bool NetworkFarEnd::start(const NetworkSettings &settings, int64_t mixer, std::string *error) {
    stop();
    if (settings.key_file.empty()) {
        *error = "a call with peers needs --key-file (the key shared by every endpoint)";
        return false;
    }
    if (!own_keys_.load(settings.key_file, error)) return false;
    keys_ = &own_keys_;
    udp_ = std::make_unique<UdpTransport>(clock_);
    if (!udp_->open(settings.listen, settings.peers, error)) return false;
    transport_ = udp_.get();
    if (!begin(settings, mixer, error)) return false;
    thread_ = std::thread([this] { receive_loop(); });
    return true;
}

bool NetworkFarEnd::start_on(Transport &transport, const KeySchedule &keys, const NetworkSettings &settings,
                             int64_t mixer, std::string *error) {
    stop();
    keys_ = &keys;
    transport_ = &transport;
    if (!begin(settings, mixer, error)) return false;
    if (!transport.polled()) thread_ = std::thread([this] { receive_loop(); });
    return true;
}

// The stream, its protection and the receiver, on the transport chosen.
bool NetworkFarEnd::begin(const NetworkSettings &settings, int64_t mixer, std::string *error) {
    settings_ = settings;
    mixer_ = mixer;
    local_ = transport_->local_name();
    frame_ = settings.codec.rate / 50;
    encoder_ = make_encoder(settings.codec, error);
    if (!encoder_) return false;
    Pcg32 seeded(settings.seed, 0x55c);
    auto word = [&] { return settings.seeded ? seeded.next() : random_word(); };
    ssrc_ = word();
    sequence_ = static_cast<uint16_t>(word());
    timestamp_ = word();
    step_ = timestamp_step(payload_type_of(settings.codec.kind), settings.codec.rate);
    first_ = true;
    if (!keys_->ready() || !sealer_.start(*keys_, ssrc_)) {
        *error = "cannot set up the packet protection";
        return false;
    }
    const size_t max_streams = settings.max_streams ? settings.max_streams : transport_->peers() + 2;
    receiver_ = std::make_unique<Receiver>(*keys_, settings.codec.rate, max_streams);
    if (!receiver_->ready()) {
        *error = "cannot set up the packet protection";
        return false;
    }
    payload_.assign(kMaxPayload, 0);
    datagram_.assign(kMaxDatagram, 0);
    arrival_.assign(kMaxDatagram + 1, 0);
    stopping_ = false;
    return true;
}

void NetworkFarEnd::send(const int16_t *frame, uint64_t stamp_ns) {
    const size_t length = encoder_->encode(frame, payload_.data(), payload_.size());
    if (length == 0) return;
    RtpHeader header;
    header.marker = first_;
    header.payload_type = payload_type_of(settings_.codec.kind);
    header.sequence = sequence_++;
    header.timestamp = timestamp_;
    header.ssrc = ssrc_;
    header.has_stamp = stamp_ns != 0;
    header.stamp_ns = stamp_ns;
    timestamp_ += step_;
    first_ = false;
    const size_t n = sealer_.seal(header, payload_.data(), length, datagram_.data());
    if (n == 0) return;
    ++sent_.frames;
    for (int peer = 0; peer < static_cast<int>(transport_->peers()); ++peer) {
        if (transport_->send(peer, datagram_.data(), n)) {
            const size_t wire = n + transport_->overhead(peer);
            ++sent_.packets;
            sent_.bytes += n;
            sent_.wire_bytes += wire;
            sent_.largest_wire = std::max(sent_.largest_wire, wire);
        } else {
            ++sent_.failed;
        }
    }
}

void NetworkFarEnd::play(int64_t now_ns) {
    if (transport_->polled()) take_arrivals();
    std::set<uint32_t> live;
    receiver_->play(now_ns, [&](uint32_t ssrc, const int16_t *frame) {
        live.insert(ssrc);
        auto it = speakers_.find(ssrc);
        if (it == speakers_.end()) {
            const int64_t user = audioqueue_userAdd(mixer_, next_speaker_id_++);
            if (!user) return;
            it = speakers_.emplace(ssrc, user).first;
        }
        audioqueue_enqueue(mixer_, it->second, frame, frame_);
    });
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (live.count(it->first)) {
            ++it;
            continue;
        }
        audioqueue_userRemove(mixer_, it->second);
        it = speakers_.erase(it);
    }
}

void NetworkFarEnd::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &speaker : speakers_) audioqueue_userRemove(mixer_, speaker.second);
    speakers_.clear();
    if (udp_) udp_->close();
}

void NetworkFarEnd::receive_loop() {
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    while (!stopping_.load(std::memory_order_relaxed)) {
        int peer = -1;
        int64_t arrival = 0;
        const long n = transport_->receive(buffer.data(), buffer.size(), &peer, &arrival, 50);
        if (n == Transport::kNothing) continue;
        if (n < 0) {
            socket_errors_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        receiver_->accept(buffer.data(), std::min(static_cast<size_t>(n), buffer.size()), peer, arrival);
    }
}

void NetworkFarEnd::take_arrivals() {
    int peer = -1;
    int64_t arrival = 0;
    long n;
    while ((n = transport_->receive(arrival_.data(), arrival_.size(), &peer, &arrival, 0)) !=
           Transport::kNothing) {
        if (n < 0) {
            socket_errors_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        receiver_->accept(arrival_.data(), std::min(static_cast<size_t>(n), arrival_.size()), peer, arrival);
    }
}

std::string NetworkFarEnd::status() const {
    uint64_t received = 0, lost = 0, concealed = 0, recovered = 0;
    double jitter = 0, delay = 0;
    const std::vector<StreamReport> streams = receiver_->streams();
    for (const StreamReport &s : streams) {
        received += s.received;
        lost += s.lost;
        concealed += s.concealed;
        recovered += s.recovered;
        jitter = std::max(jitter, s.jitter_ms);
        delay = std::max(delay, s.playout_ms);
    }
    uint64_t rejected = 0;
    for (const RejectCounts &row : receiver_->rejected()) rejected += total(row);
    char text[200];
    snprintf(text, sizeof text,
             "peers %zu  rx %llu  lost %llu  conc %llu  fec %llu  rej %llu  jitter %.1f ms  delay %.0f ms",
             streams.size(), static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
             static_cast<unsigned long long>(concealed), static_cast<unsigned long long>(recovered),
             static_cast<unsigned long long>(rejected), jitter, delay);
    return text;
}

void NetworkFarEnd::report(FILE *to, double seconds) const {
    const size_t peers = transport_ ? transport_->peers() : 0;
    fprintf(to, "endpoint: %s, ssrc %08x, %s, %zu peer(s)\n", local_.c_str(), ssrc_,
            find_codec(settings_.codec.kind)->name, peers);
    const double per_stream = seconds > 0 && peers > 0 ? static_cast<double>(sent_.wire_bytes) * 8.0 /
                                                             (seconds * 1000.0 * static_cast<double>(peers))
                                                       : 0.0;
    // The peak: a packet of the largest size every frame.
    const double peak = static_cast<double>(sent_.largest_wire) * 8.0 * 50.0 / 1000.0;
    fprintf(to,
            "sent: %llu frames, %llu packets, %llu bytes, %llu failed, %.1f kbit/s per stream with IP/UDP "
            "headers (largest packet %zu bytes: %.1f kbit/s at most)\n",
            static_cast<unsigned long long>(sent_.frames), static_cast<unsigned long long>(sent_.packets),
            static_cast<unsigned long long>(sent_.bytes), static_cast<unsigned long long>(sent_.failed),
            per_stream, sent_.largest_wire, peak);
    for (const StreamReport &s : receiver_->streams()) {
        fprintf(
            to,
            "peer %s ssrc %08x: %llu received, %llu lost, %llu late, %llu played, %llu concealed, "
            "%llu recovered by FEC, %llu inserted, %llu skipped, %llu shed, %llu starved, jitter %.2f ms, "
            "playout delay %.1f ms, target %.1f ms, longest off target %.0f ms\n",
            peer_name(s.peer).c_str(), s.ssrc, static_cast<unsigned long long>(s.received),
            static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.late),
            static_cast<unsigned long long>(s.played), static_cast<unsigned long long>(s.concealed),
            static_cast<unsigned long long>(s.recovered), static_cast<unsigned long long>(s.inserted),
            static_cast<unsigned long long>(s.skipped), static_cast<unsigned long long>(s.shed),
            static_cast<unsigned long long>(s.starved), s.jitter_ms, s.playout_ms, s.target_ms,
            s.off_target_ms);
    }
    const std::vector<RejectCounts> rejected = receiver_->rejected();
    uint64_t all = 0;
    for (size_t row = 0; row < rejected.size(); ++row) {
        all += total(rejected[row]);
        if (row == 0 || total(rejected[row]))
            fprintf(to, "rejected from %s: %llu (%s)\n", peer_name(static_cast<int>(row) - 1).c_str(),
                    static_cast<unsigned long long>(total(rejected[row])),
                    rejects_text(rejected[row]).c_str());
    }
    fprintf(to, "rejected in all: %llu\n", static_cast<unsigned long long>(all));
}
