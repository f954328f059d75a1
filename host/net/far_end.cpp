#include "net/far_end.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>

#include "dravikclient.h"
#include "net/plain_hop.h"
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

// The streams' senders by KID, its first four hex digits each: " [8d81 a05a +2]",
// empty without end-to-end protection.
std::string kid_list(const std::vector<StreamReport> &streams) {
    constexpr int kShown = 6;
    std::string text;
    int named = 0;
    for (const StreamReport &s : streams) {
        if (!s.has_kid) continue;
        if (++named > kShown) continue;
        char kid[8];
        snprintf(kid, sizeof kid, "%04llx", static_cast<unsigned long long>(s.kid >> 48));
        text += (text.empty() ? " [" : " ") + std::string(kid);
    }
    if (named > kShown) text += " +" + std::to_string(named - kShown);
    return text.empty() ? text : text + "]";
}

uint64_t total(const RejectCounts &counts) {
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
}

}  // namespace

size_t take_hello(CallHandshake &handshake, Receiver &receiver, const uint8_t *datagram, size_t length,
                  int from, int64_t now_ns, uint8_t *answer, int *answer_to,
                  std::atomic<uint64_t> *own_ssrc_taken) {
    *answer_to = -1;
    HelloOutcome o;
    if (!handshake.receive(datagram, length, from, &o)) {
        receiver.reject(from, o.cause);
        return 0;
    }
    if (o.counted) receiver.reject(from, o.cause);
    int answering = o.answer_to;
    if (o.peer >= 0) {
        const size_t peer = static_cast<size_t>(o.peer);
        if (o.hello.ssrc == handshake.ssrc()) {
            handshake.request_rekey();  // RFC 3550 8.2: this endpoint gives up its SSRC
            if (own_ssrc_taken) own_ssrc_taken->fetch_add(1, std::memory_order_relaxed);
        }
        Reject cause = Reject::Replay;
        const Receiver::Admission a = receiver.admit(o.hello.ssrc, o.hello.nonce, o.peer, now_ns, &cause);
        if (a == Receiver::Admission::Refused) {
            receiver.reject(from, cause);
            if (cause == Reject::SsrcCollision) {
                handshake.collided(peer, o.hello.nonce);
                answering = o.peer;
            }
        } else {
            handshake.held(peer, o.hello.nonce);
            if (a == Receiver::Admission::Admitted) answering = o.peer;
            if (a == Receiver::Admission::Held && from != o.peer) receiver.reject(from, Reject::Replay);
        }
    }
    if (answering < 0) return 0;
    *answer_to = answering;
    return handshake.answer(static_cast<size_t>(answering), o.hello.challenge, now_ns, answer);
}

bool NetworkFarEnd::start(const NetworkSettings &settings, int64_t mixer, std::string *error) {
    stop();
    if (settings.key_file.empty()) {
        *error = "a call with peers needs --key-file (the key shared by every endpoint)";
        return false;
    }
    if (!own_keys_.load(settings.key_file, settings.allow_shared_key_file, error)) return false;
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
    seeded_ = Pcg32(settings.seed, 0x55c);
    step_ = timestamp_step(payload_type_of(settings.codec.kind), settings.codec.rate);
    const size_t peers = transport_->peers();
    if (!keys_->ready() || !handshake_.start(*keys_, peers, settings.seeded, settings.seed)) {
        *error = "cannot set up the packet protection";
        return false;
    }
    if (!start_stream(error)) return false;
    const size_t max_streams =
        settings.max_streams ? settings.max_streams : std::max(kConferenceStreams, peers + 2);
    receiver_ = std::make_unique<Receiver>(*keys_, settings.codec.rate, peers, max_streams);
    if (settings.plain_hop && !settings.e2e_sframe) {
        *error = "--protect none needs --e2e sframe: nothing unauthenticated is played";
        return false;
    }
    if (settings.e2e_sframe && !start_sframe(error)) return false;
    // KIDs outlive their streams' records a while: a stream that pauses and
    // comes back keeps its counter window.
    if (settings.e2e_sframe) receiver_->enable_sframe(max_streams + 8);
    if (settings.plain_hop) receiver_->set_plain_hop();
    sframed_.assign(kMaxPayload + kSframeOverhead, 0);
    payload_.assign(kMaxPayload, 0);
    datagram_.assign(kMaxDatagram, 0);
    hello_.assign(kHelloBytes, 0);
    arrival_.assign(kMaxDatagram + 1, 0);
    stopping_ = false;
    return true;
}

// This endpoint's stream under the handshake's SSRC and nonce, from a fresh
// sequence number (ROC 0) and timestamp.
bool NetworkFarEnd::start_stream(std::string *error) {
    ssrc_ = handshake_.ssrc();
    uint8_t nonce[kNonceBytes];
    handshake_.nonce(nonce);
    const bool ok = sealer_.start(*keys_, ssrc_, nonce);
    OPENSSL_cleanse(nonce, sizeof nonce);
    auto word = [this] { return settings_.seeded ? seeded_.next() : random_word(); };
    index_ = word() & 0xFFFF;
    timestamp_ = word();
    first_ = true;
    if (!ok) *error = "cannot set up the packet protection";
    return ok;
}

// A fresh random KID for the call (drawn from the seed in a simulation that
// must repeat), its counter from 0: net/sframe.h.
bool NetworkFarEnd::start_sframe(std::string *error) {
    auto word = [this] { return settings_.seeded ? seeded_.next() : random_word(); };
    const uint64_t high = word();
    const uint64_t kid = high << 32 | word();
    if (sframe_.start(*keys_, kid)) return true;
    *error = "cannot set up the end-to-end protection";
    return false;
}

// The datagram of one encoded frame (payload_, `length` bytes) in datagram_:
// under SFrame first when end-to-end, then under the hop's protection.
size_t NetworkFarEnd::seal_frame(const RtpHeader &header, int64_t index, size_t length) {
    const uint8_t *payload = payload_.data();
    if (settings_.e2e_sframe) {
        length = sframe_.seal(payload_.data(), length, sframed_.data(), sframed_.size());
        payload = sframed_.data();
        if (length == 0) return 0;
    }
    if (settings_.plain_hop) return write_plain_packet(header, payload, length, datagram_.data());
    return sealer_.seal(header, index, payload, length, datagram_.data());
}

void NetworkFarEnd::send_hellos(int64_t now_ns) {
    if (settings_.plain_hop) return;  // no handshake: SFrame names and authenticates every stream
    std::string error;
    if (handshake_.take_rekey() && start_stream(&error)) ++ssrc_changes_;
    for (size_t i = 0; i < transport_->peers(); ++i) {
        const size_t n = handshake_.due_hello(i, now_ns, hello_.data());
        if (n) transport_->send(static_cast<int>(i), hello_.data(), n);
    }
}

bool NetworkFarEnd::send(const int16_t *frame, uint64_t stamp_ns) {
    send_hellos(clock_.now_ns());
    bool anyone = false;
    for (size_t i = 0; i < transport_->peers(); ++i) anyone = anyone || peer_takes_media(i);
    if (!anyone) {
        timestamp_ += step_;  // the media clock runs on while no peer takes the stream
        return false;
    }
    const size_t length = encoder_->encode(frame, payload_.data(), payload_.size());
    if (length == 0) return false;
    RtpHeader header;
    header.marker = first_;
    header.payload_type = payload_type_of(settings_.codec.kind);
    header.sequence = static_cast<uint16_t>(index_);
    header.timestamp = timestamp_;
    header.ssrc = ssrc_;
    header.has_stamp = stamp_ns != 0;
    header.stamp_ns = stamp_ns;
    const int64_t index = index_;
    index_ = (index_ + 1) & ((int64_t{1} << 48) - 1);
    timestamp_ += step_;
    first_ = false;
    const size_t n = seal_frame(header, index, length);
    if (n == 0) return false;
    ++sent_.frames;
    for (int peer = 0; peer < static_cast<int>(transport_->peers()); ++peer) {
        if (!peer_takes_media(static_cast<size_t>(peer))) continue;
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
    return true;
}

void NetworkFarEnd::play(int64_t now_ns) {
    if (transport_->polled()) take_arrivals();
    const uint64_t round = ++round_;
    receiver_->play(now_ns, [&](uint32_t ssrc, const int16_t *frame) {
        auto it = speakers_.find(ssrc);
        if (it == speakers_.end()) {
            const int64_t user = audioqueue_userAdd(mixer_, next_speaker_id_++);
            if (!user) return;
            it = speakers_.emplace(ssrc, Speaker{user, round}).first;
        }
        it->second.round = round;
        audioqueue_enqueue(mixer_, it->second.user, frame, frame_);
    });
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (it->second.round == round) {
            ++it;
            continue;
        }
        audioqueue_userRemove(mixer_, it->second.user);
        it = speakers_.erase(it);
    }
}

void NetworkFarEnd::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &speaker : speakers_) audioqueue_userRemove(mixer_, speaker.second.user);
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
        take_datagram(buffer.data(), std::min(static_cast<size_t>(n), buffer.size()), peer, arrival);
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
        take_datagram(arrival_.data(), std::min(static_cast<size_t>(n), arrival_.size()), peer, arrival);
    }
}

void NetworkFarEnd::take_datagram(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns) {
    if (is_hello(datagram, length) && !settings_.plain_hop)
        receive_hello(datagram, length, peer, arrival_ns);
    else
        receiver_->accept(datagram, length, peer, arrival_ns);
}

void NetworkFarEnd::receive_hello(const uint8_t *datagram, size_t length, int peer, int64_t now_ns) {
    int to = -1;
    const size_t n =
        take_hello(handshake_, *receiver_, datagram, length, peer, now_ns, answer_, &to, &own_ssrc_taken_);
    if (n) transport_->send(to, answer_, n);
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
             "peers %zu%s  rx %llu  lost %llu  conc %llu  fec %llu  rej %llu  jitter %.1f ms  delay %.0f ms",
             streams.size(), kid_list(streams).c_str(), static_cast<unsigned long long>(received),
             static_cast<unsigned long long>(lost), static_cast<unsigned long long>(concealed),
             static_cast<unsigned long long>(recovered), static_cast<unsigned long long>(rejected), jitter,
             delay);
    return text;
}

// A stream by its sender's KID when it has one (through a forwarding
// server every stream comes from one address), else by the peer it came from.
std::string NetworkFarEnd::stream_name(const StreamReport &s) const {
    if (!s.has_kid) return "peer " + peer_name(s.peer);
    char kid[40];
    snprintf(kid, sizeof kid, "stream kid %016llx", static_cast<unsigned long long>(s.kid));
    return std::string(kid) + " via " + peer_name(s.peer);
}

void NetworkFarEnd::report(FILE *to, double seconds) const {
    const size_t peers = transport_ ? transport_->peers() : 0;
    fprintf(to, "endpoint: %s, ssrc %08x, %s, %zu peer(s)\n", local_.c_str(), ssrc_,
            find_codec(settings_.codec.kind)->name, peers);
    if (settings_.e2e_sframe)
        fprintf(to, "end-to-end: sframe, kid %016llx, hop %s\n", static_cast<unsigned long long>(kid()),
                settings_.plain_hop ? "unprotected" : "dravik");
    const uint64_t taken = own_ssrc_taken_.load(std::memory_order_relaxed);
    if (taken || ssrc_changes_)
        fprintf(to, "ssrc collisions: %llu announced with this endpoint's ssrc, ssrc changed %llu time(s)\n",
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(ssrc_changes_));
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
            "%s ssrc %08x: %llu received, %llu lost, %llu late, %llu played, %llu concealed, "
            "%llu recovered by FEC, %llu inserted, %llu skipped, %llu shed, %llu starved, jitter %.2f ms, "
            "playout delay %.1f ms, target %.1f ms, longest off target %.0f ms\n",
            stream_name(s).c_str(), s.ssrc, static_cast<unsigned long long>(s.received),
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
