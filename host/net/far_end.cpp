/*
 * Runs one endpoint of a call: encodes and protects this side's frames for the peers, and passes
 * what they send to a receiver whose frames go to a mixer. start opens a UDP socket with keys of
 * its own, start_on borrows both; either way begin sets up encoder, protection, receiver and RTCP
 * before a datagram is taken. send drives what goes out by time (hellos, RTCP, media), while a
 * thread, or play on a polled transport, takes what comes in. stop says BYE first and closes the
 * socket last. Status, text report and JSON read the same counters.
 */
#include "net/far_end.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "dravikclient.h"
#include "io/json_writer.h"
#include "net/seeded_random.h"

namespace {

// Loops until the kernel has filled all four bytes, so a call interrupted by a signal is simply
// made again and no partly filled word gets out.
uint32_t random_word() {
    uint32_t v = 0;
    while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    }
    return v;
}

// Gives the causes that occurred as "name count" pairs joined by commas, in the order of the
// Reject values, or "none" when every counter is zero.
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

// An address of this host the first peer can reach it at (the listening
// address unless it is every address), for the description's c= line.
std::string reachable_address(const std::string &local, const std::string &peer) {
    auto host_of = [](const std::string &text) {
        std::string host;
        uint16_t port = 0;
        split_host_port(text, &host, &port, true);
        // An IPv4 address mapped into IPv6 loses its seven-character prefix, so that it is taken
        // as IPv4 below; the dot tells the dotted form from one written in hex groups, which stays
        // as it is.
        if (host.compare(0, 7, "::ffff:") == 0 && host.find('.') != std::string::npos) host = host.substr(7);
        return host;
    };
    const std::string own = host_of(local);
    if (!own.empty() && own != "0.0.0.0" && own != "::") return own;
    const std::string far = host_of(peer);
    // Both pointers look at the same storage; the family is set only after inet_pton has accepted
    // the text, and it then decides the socket's family and the length given to connect.
    sockaddr_storage to{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&to);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to);
    if (inet_pton(AF_INET, far.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(9);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, far.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(9);
        length = sizeof *v6;
    } else {
        return "127.0.0.1";
    }
    // The loopback address of the peer's family stands as the answer if any of the socket calls
    // below fails.
    std::string found = to.ss_family == AF_INET ? "127.0.0.1" : "::1";
    const int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage self{};
    socklen_t self_length = sizeof self;
    char text[INET6_ADDRSTRLEN] = {};
    // Connecting a datagram socket sends nothing: it makes the kernel choose a route to the peer,
    // and with it the local address that getsockname then reads. The port only has to be there for
    // the call.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_length) == 0) {
        const void *addr =
            self.ss_family == AF_INET
                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&self)->sin_addr)
                : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&self)->sin6_addr);
        if (inet_ntop(self.ss_family, addr, text, sizeof text)) found = text;
    }
    if (fd >= 0) close(fd);
    return found;
}

// The streams' senders by KID, its first four hex digits each: " [8d81 a05a +2]",
// empty without end-to-end protection.
std::string kid_list(const std::vector<StreamReport> &streams) {
    constexpr int kShown = 4;  // the line stays within 80 columns
    std::string text;
    int named = 0;
    for (const StreamReport &s : streams) {
        if (!s.has_kid) continue;
        // Counting goes on past kShown so that the rest can be given as a number: with six KIDs
        // four are named and " +2" follows.
        if (++named > kShown) continue;
        char kid[8];
        // The top 16 bits of the 64-bit KID are its first four hex digits when it is written in
        // full, so this short form matches the start of the one in stream_name.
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

int64_t realtime_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// NTP time (seconds since 1900) of the Unix epoch.
constexpr int64_t kNtpUnixOffsetNs = 2'208'988'800LL * 1'000'000'000LL;

// A stream's rate with IP, UDP, RTP headers and tag, kbit/s: the call's
// bandwidth the RTCP interval is a share of.
double stream_kbit_s(const CodecSettings &codec) {
    // A codec other than Opus is reckoned at 16 bits a sample, 128 kbit/s at a rate of 8000. The
    // headers are reckoned at 50 packets a second, where 28 bytes are the IPv4 header (20) and the
    // UDP header (8).
    const double payload_bits =
        codec.kind == CodecKind::Opus ? opus_bits_per_second(codec) : codec.rate * 16.0;
    return (payload_bits + 50.0 * 8.0 * (28 + kRtpHeaderBytes + kTagBytes)) / 1000.0;
}

}  // namespace

// Handles one hello datagram: the handshake checks it, the receiver decides whether its stream is
// admitted, and the result decides who is answered. Returns the answer's length in `answer`, with
// the peer to send it to in `*answer_to`; 0 means there is nothing to send, and callers go by that
// length. Each refusal is counted under the address the datagram came from, which need not be the
// peer the hello belongs to.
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
            // Only the request is made here. The stream itself changes in send_hellos, on the
            // sending side, so that its protection and sequence number are not replaced while send
            // is using them.
            handshake.request_rekey();  // RFC 3550 8.2: this endpoint gives up its SSRC
            // The counter is raised where datagrams are received and read by the report, perhaps
            // on another thread; nothing else depends on its order, so relaxed is enough.
            if (own_ssrc_taken) own_ssrc_taken->fetch_add(1, std::memory_order_relaxed);
        }
        // Replay is the cause counted unless admit puts another one in its place.
        Reject cause = Reject::Replay;
        const Receiver::Admission a = receiver.admit(o.hello.ssrc, o.hello.nonce, o.peer, now_ns, &cause);
        if (a == Receiver::Admission::Refused) {
            receiver.reject(from, cause);
            if (cause == Reject::SsrcCollision) {
                // A hello refused for its SSRC is still answered, unlike one refused for another
                // cause, for which only an answer the handshake itself asked for goes out.
                handshake.collided(peer, o.hello.nonce);
                answering = o.peer;
            }
        } else {
            handshake.held(peer, o.hello.nonce);
            // A newly admitted stream turns the answer to its own peer. One that was held already
            // keeps the handshake's choice, and counts as a replay if it came from an address
            // other than its peer's.
            if (a == Receiver::Admission::Admitted) answering = o.peer;
            if (a == Receiver::Admission::Held && from != o.peer) receiver.reject(from, Reject::Replay);
        }
    }
    if (answering < 0) return 0;
    *answer_to = answering;
    return handshake.answer(static_cast<size_t>(answering), o.hello.challenge, now_ns, answer);
}

// stop has to run first: it joins the receive thread, and destroying a std::thread that is still
// joinable ends the program.
NetworkFarEnd::~NetworkFarEnd() {
    stop();
    OPENSSL_cleanse(send_key_, sizeof send_key_);
}

// Starts a call on a UDP socket of its own. A running call is stopped first, so start may be
// called again on the same object. On failure it returns false with the reason in `*error`, and no
// thread has been started.
bool NetworkFarEnd::start(const NetworkSettings &settings, int64_t mixer, std::string *error) {
    stop();
    if (settings.media.protect == ProtectionKind::Dravik || settings.e2e_sframe) {
        if (settings.key_file.empty()) {
            *error = settings.e2e_sframe
                         ? "--e2e sframe needs --key-file (the key every sender's SFrame key comes from)"
                         : "a call with peers needs --key-file (the key shared by every endpoint)";
            return false;
        }
        if (!own_keys_.load(settings.key_file, settings.allow_shared_key_file, error)) return false;
    }
    // Set even if no key file was read; the paths that need keys ask keys_->ready() before they
    // use them.
    keys_ = &own_keys_;
    udp_ = std::make_unique<UdpTransport>(clock_);
    if (!udp_->open(settings.listen, settings.peers, error)) return false;
    transport_ = udp_.get();
    if (!begin(settings, mixer, error)) return false;
    // The thread comes last because receive_loop uses the receiver, the handshake and the buffers
    // that begin has just set up.
    thread_ = std::thread([this] { receive_loop(); });
    return true;
}

// Starts a call on a transport and keys that belong to the caller. Only pointers to them are kept,
// and stop still sends a BYE through the transport, so both must live until the call is stopped.
bool NetworkFarEnd::start_on(Transport &transport, const KeySchedule &keys, const NetworkSettings &settings,
                             int64_t mixer, std::string *error) {
    stop();
    keys_ = &keys;
    transport_ = &transport;
    if (!begin(settings, mixer, error)) return false;
    // A polled transport gets no thread: play empties it on each call, so arrivals advance in step
    // with the playout.
    if (!transport.polled()) thread_ = std::thread([this] { receive_loop(); });
    return true;
}

// The stream, its protection and the receiver, on the transport chosen.
bool NetworkFarEnd::begin(const NetworkSettings &settings, int64_t mixer, std::string *error) {
    settings_ = settings;
    mixer_ = mixer;
    local_ = transport_->local_name();
    frame_ = frame_samples_at(settings.codec.rate, settings.codec.frame_ms);
    encoder_ = make_encoder(settings.codec, error);
    if (!encoder_) return false;
    // Drawn from only when settings.seeded is set; otherwise SSRC, sequence number, timestamp and
    // KID come from the kernel's random source.
    seeded_ = Pcg32(settings.seed, 0x55c);
    step_ =
        timestamp_step(payload_type_of(settings.codec.kind), settings.codec.rate, settings.codec.frame_ms);
    payload_.assign(kMaxPayload, 0);
    datagram_.assign(kMaxDatagram, 0);
    hello_.assign(kHelloBytes, 0);
    // One byte more than the largest datagram allowed, so that a longer one can show by its length
    // and does not pass for one that just fits.
    arrival_.assign(kMaxDatagram + 1, 0);
    stopping_ = false;
    if (!keyed()) return begin_unkeyed(error);
    const size_t peers = transport_->peers();
    if (!keys_->ready() || !handshake_.start(*keys_, peers, settings.seeded, settings.seed)) {
        *error = "cannot set up the packet protection";
        return false;
    }
    if (!start_stream(error)) return false;
    // Zero means no limit was given: then it is kConferenceStreams, or the peers and two more if
    // that is greater.
    const size_t max_streams =
        settings.max_streams ? settings.max_streams : std::max(kConferenceStreams, peers + 2);
    // Made only after start_stream, which on a first start therefore has no receiver to tell of
    // the own stream; start_rtcp does that next, once the NTP offset is known as well.
    receiver_ =
        std::make_unique<Receiver>(*keys_, settings.codec.rate, peers, max_streams, kStreamIdleNs, frame_);
    start_rtcp();
    return begin_e2e(max_streams, error);
}

// End-to-end protection when chosen: this endpoint's KID, and a receiver
// that opens every frame. KIDs outlive their streams' records a while: a
// stream that pauses and comes back keeps its counter window.
bool NetworkFarEnd::begin_e2e(size_t max_streams, std::string *error) {
    if (!settings_.e2e_sframe) return true;
    if (!keys_->ready() || !start_sframe(error)) {
        *error = "cannot set up the end-to-end protection";
        return false;
    }
    // Eight more KIDs than streams are kept, which is the room for senders whose stream record has
    // already gone.
    receiver_->enable_sframe(*keys_, max_streams + 8);
    // Room for the largest payload and what SFrame adds, so frame_payload seals from payload_ into
    // a separate buffer.
    sframed_.assign(kMaxPayload + kSframeOverhead, 0);
    return true;
}

namespace {

// The far side's key alone, or with the keys of the streams a forwarding
// server relays here on legs of their own (--sdp-streams).
std::unique_ptr<Protection> make_inbound_srtp(const MediaTerms &m, std::string *error) {
    if (m.stream_keys.empty()) return make_srtp_protection(m.suite, m.far_key.data(), false, error);
    std::vector<SrtpKey> keys(1 + m.stream_keys.size());
    keys[0].suite = m.suite;
    keys[0].bytes = m.far_key;
    std::copy(m.stream_keys.begin(), m.stream_keys.end(), keys.begin() + 1);
    std::unique_ptr<Protection> inbound = make_srtp_inbound(keys.data(), keys.size(), error);
    for (SrtpKey &k : keys) OPENSSL_cleanse(k.bytes.data(), k.bytes.size());
    return inbound;
}

}  // namespace

// SRTP or plain RTP: no handshake; this endpoint's stream goes to every peer
// from the start, under a key drawn for this call alone.
bool NetworkFarEnd::begin_unkeyed(std::string *error) {
    const MediaTerms &m = settings_.media;
    warn_unprotected();
    if (m.protect == ProtectionKind::Srtp) {
        if (RAND_bytes(send_key_, static_cast<int>(srtp_key_bytes(m.suite))) != 1) {
            *error = "cannot draw the SRTP key";
            return false;
        }
        outbound_ = make_srtp_protection(m.suite, send_key_, true, error);
        if (!outbound_) return false;
        // Without a far key this is not an error: take_pending_description can make inbound_ later
        // and hand it to the receiver.
        if (m.have_far_key && !(inbound_ = make_inbound_srtp(m, error))) return false;
    } else {
        outbound_ = make_plain_protection();
        inbound_ = make_plain_protection();
    }
    // In a seeded call the draws come in a fixed order, SSRC, sequence number, timestamp; another
    // order would give the same seed a different call.
    auto word = [this] { return settings_.seeded ? seeded_.next() : random_word(); };
    ssrc_ = word();
    // index_ counts packets in 48 bits, the sequence number in the low 16 and the rollover counter
    // above; the mask starts the latter at 0.
    index_ = word() & 0xFFFF;
    timestamp_ = word();
    first_ = true;
    const size_t peers = transport_->peers();
    const size_t max_streams =
        settings_.max_streams ? settings_.max_streams : std::max(kConferenceStreams, peers + 2);
    // The receiver gets a bare pointer, so inbound_ stays the owner and must not be replaced
    // without a set_inbound after it.
    receiver_ = std::make_unique<Receiver>(inbound_.get(), settings_.codec.rate, peers, max_streams,
                                           kStreamIdleNs, frame_);
    if (m.have_far_types) receiver_->set_payload_types(m.codec_of);
    start_rtcp();
    rtcp_.set_stream(ssrc_);
    far_pending_ = m.far_pending;
    // Zero lets the first look for a pending description happen at once.
    next_look_ns_ = 0;
    if (!begin_e2e(max_streams, error)) return false;
    // The description comes last because it states the SSRC, the CNAME and the key that were
    // settled above.
    return m.sdp_out.empty() || write_description(error);
}

// What a hop without protection leaves open, said on every start; and that
// a description of plain codecs does not fit payloads under SFrame.
void NetworkFarEnd::warn_unprotected() const {
    const MediaTerms &m = settings_.media;
    if (m.protect == ProtectionKind::None && !settings_.e2e_sframe)
        fprintf(
            stderr,
            "warning: --protect none: this call's packets are neither encrypted nor authenticated; anyone "
            "on the path can listen and speak in it\n");
    if (m.protect == ProtectionKind::None && settings_.e2e_sframe)
        fprintf(stderr,
                "warning: --protect none: the RTP headers are neither encrypted nor authenticated; the voice "
                "is under SFrame, but anyone on the path sees who speaks when and can drop or delay "
                "frames\n");
    if (!m.sdp_out.empty() && settings_.e2e_sframe)
        fprintf(stderr,
                "warning: --sdp-out with --e2e sframe: the payloads it describes are SFrame frames, which "
                "only an endpoint with --e2e sframe and the same key file can play\n");
}

// Takes the far side's description once its file is there: its key (and
// suite: each side's description names the suite it sends with) and payload
// types from then on. One that does not fit is said once; its
// packets stay refused (no key).
void NetworkFarEnd::take_pending_description(int64_t now_ns) {
    constexpr int64_t kPendingLookNs = 200'000'000;
    if (!far_pending_ || now_ns < next_look_ns_) return;
    next_look_ns_ = now_ns + kPendingLookNs;
    const std::string &path = settings_.media.sdp_in;
    // A file that is not there yet is no error, so its absence is tested apart from the reading,
    // and the next look comes 200 ms later.
    if (access(path.c_str(), F_OK) != 0) return;
    // Cleared before the file is read, so there is one attempt whatever comes of it; the file must
    // therefore be complete when it appears under its name.
    far_pending_ = false;
    // The description is worked into a copy, so settings_ keeps the terms given at the start and
    // the copy's keys can be wiped.
    MediaTerms terms = settings_.media;
    std::string text, error, peer;
    SessionDescription far;
    bool ok = read_sdp_file(path, &text, &error) && parse_sdp(text, &far, &error) &&
              take_far_description(far, settings_.codec.kind, settings_.codec.rate, &terms, &peer, &error);
    // For plain RTP inbound_ stays the one begin_unkeyed made; only the payload types change.
    if (ok && terms.protect == ProtectionKind::Srtp) {
        ok = read_stream_keys(&terms, &error) && (inbound_ = make_inbound_srtp(terms, &error)) != nullptr;
    }
    // The text, the terms and the parsed description each hold the keys, and all three are wiped
    // ahead of the error return, so a description that is turned down leaves none behind either.
    OPENSSL_cleanse(&text[0], text.size());
    wipe_keys(&terms);
    for (SdpCrypto &c : far.crypto) OPENSSL_cleanse(c.key.data(), c.key.size());
    if (!ok) {
        fprintf(stderr, "--sdp-in %s: %s; its packets are refused\n", path.c_str(), error.c_str());
        return;
    }
    receiver_->set_payload_types(terms.codec_of);
    receiver_->set_inbound(inbound_.get());
    fprintf(stderr, "--sdp-in %s taken\n", path.c_str());
}

// Writes what the far side needs to send here and to open this stream. The port is the one
// listened on; the address is worked out from the first peer when the endpoint listens on every
// address.
bool NetworkFarEnd::write_description(std::string *error) const {
    std::string host;
    uint16_t port = 0;
    split_host_port(local_, &host, &port, true);
    const std::string address = reachable_address(local_, transport_->peers() ? peer_name(0) : "");
    const SessionDescription own =
        own_description(settings_.media, address, port, ssrc_, rtcp_.cname(), settings_.codec.kind,
                        settings_.codec.rate, settings_.codec.frame_ms, send_key_);
    std::string text = format_sdp(own, random_word());
    const bool ok = write_sdp_file(settings_.media.sdp_out, text, error);
    // The text can carry the sending key, so it is wiped whether or not the file was written.
    OPENSSL_cleanse(&text[0], text.size());
    return ok;
}

// This endpoint's stream under the handshake's SSRC and nonce, from a fresh
// sequence number (ROC 0) and timestamp.
bool NetworkFarEnd::start_stream(std::string *error) {
    ssrc_ = handshake_.ssrc();
    uint8_t nonce[kNonceBytes];
    handshake_.nonce(nonce);
    outbound_ = make_dravik_protection(*keys_, ssrc_, nonce);
    const bool ok = outbound_ != nullptr;
    rtcp_.set_stream(ssrc_);
    OPENSSL_cleanse(nonce, sizeof nonce);
    auto word = [this] { return settings_.seeded ? seeded_.next() : random_word(); };
    index_ = word() & 0xFFFF;
    timestamp_ = word();
    first_ = true;
    // After a change of SSRC the receiver has to know the new one, since peers' reports name this
    // endpoint's stream by it.
    if (receiver_) receiver_->set_own_stream(own_stream());
    if (!ok) *error = "cannot set up the packet protection";
    return ok;
}

// A fresh random KID for the call (drawn from the seed in a simulation that
// must repeat), its counter from 0: net/sframe.h.
bool NetworkFarEnd::start_sframe(std::string *error) {
    auto word = [this] { return settings_.seeded ? seeded_.next() : random_word(); };
    // The two halves are drawn in separate statements: the operands of | have no fixed order of
    // evaluation, and a seeded call must get the same KID each time.
    const uint64_t high = word();
    const uint64_t kid = high << 32 | word();
    if (sframe_.start(*keys_, kid)) return true;
    *error = "cannot set up the end-to-end protection";
    return false;
}

// The payload of one encoded frame (payload_, `*length` bytes): under
// SFrame (in sframed_, `*length` set to the frame's) when end-to-end; null
// when it cannot be sealed.
const uint8_t *NetworkFarEnd::frame_payload(size_t *length) {
    if (!settings_.e2e_sframe) return payload_.data();
    *length = sframe_.seal(payload_.data(), *length, sframed_.data(), sframed_.size());
    return *length ? sframed_.data() : nullptr;
}

OwnStream NetworkFarEnd::own_stream() const {
    OwnStream own;
    own.ssrc = ssrc_;
    own.rtp_clock = rtp_clock(payload_type_of(settings_.codec.kind), settings_.codec.rate);
    own.ntp_offset_ns = ntp_offset_ns_;
    return own;
}

// The RTCP schedule, the peers' states from the start, and the NTP times:
// the wall clock's at the start, moving with the call's clock (from 0 in
// virtual time, so that the call repeats).
void NetworkFarEnd::start_rtcp() {
    const int64_t now = clock_.now_ns();
    // now_ns() plus this offset is NTP time in nanoseconds. It is fixed here once, so a wall clock
    // set during the call does not make the sender reports jump.
    ntp_offset_ns_ = settings_.seeded ? 0 : realtime_ns() + kNtpUnixOffsetNs - now;
    receiver_->set_own_stream(own_stream());
    RtcpSenderSettings r;
    // The members are the peers and this endpoint, and each is taken to send a stream at this
    // side's rate: with three peers the call counts as four streams.
    r.members = static_cast<int>(transport_->peers()) + 1;
    r.call_kbit_s = stream_kbit_s(settings_.codec) * r.members;
    r.seeded = settings_.seeded;
    r.seed = settings_.seed;
    rtcp_.start(r, now);
    blocks_.assign(kMaxReportBlocks, RtcpReportBlock{});
    rtcp_out_.assign(kMaxRtcpDatagram, 0);
    octets_ = 0;
    frames_at_report_ = 0;
    bye_sent_ = false;
    std::vector<std::string> addresses;
    for (size_t i = 0; i < transport_->peers(); ++i) addresses.push_back(peer_name(static_cast<int>(i)));
    peer_states_.start(addresses);
}

// A compound to every peer that holds this endpoint's stream (it has the
// keys): SR when media went out since the last one, else RR.
void NetworkFarEnd::send_rtcp(int64_t now_ns, bool bye) {
    int receiving = 0;
    const size_t count = receiver_->report_blocks(now_ns, blocks_.data(), blocks_.size(), &receiving);
    const bool we_sent = sent_.frames > frames_at_report_;
    RtcpSenderInfo info;
    info.ntp = ntp_from_ns(now_ns + ntp_offset_ns_);
    info.rtp_timestamp = timestamp_;
    // Counts frames, not datagrams: 100 frames sent to three peers are 300 packets in sent_, but
    // the stream each peer sees has 100. The casts keep the low 32 bits, the width of these
    // fields.
    info.packets = static_cast<uint32_t>(sent_.frames);
    info.octets = static_cast<uint32_t>(octets_);
    const size_t n =
        rtcp_.build(we_sent ? &info : nullptr, blocks_.data(), count, bye, *outbound_, rtcp_out_.data());
    // With nothing built the schedule is not told of a sending, and frames_at_report_ keeps its
    // value for the next attempt.
    if (n == 0) return;
    for (int peer = 0; peer < static_cast<int>(transport_->peers()); ++peer) {
        if (!holds_us(static_cast<size_t>(peer))) continue;
        if (transport_->send(peer, rtcp_out_.data(), n)) {
            ++sent_.rtcp;
            sent_.rtcp_bytes += n;
        }
    }
    // The schedule needs the size on the wire and the number of senders, which is the streams
    // being received and this endpoint if it sent. With no peers, 28 bytes stand for the IPv4 and
    // UDP headers.
    rtcp_.sent(now_ns, n, transport_->peers() ? transport_->overhead(0) : 28, receiving + (we_sent ? 1 : 0),
               we_sent);
    frames_at_report_ = sent_.frames;
}

// A requested change of SSRC is carried out first, so the hellos written after it go out when the
// new stream is already set up. due_hello gives 0 for a peer that needs none now.
void NetworkFarEnd::send_hellos(int64_t now_ns) {
    std::string error;
    if (handshake_.take_rekey() && start_stream(&error)) ++ssrc_changes_;
    for (size_t i = 0; i < transport_->peers(); ++i) {
        const size_t n = handshake_.due_hello(i, now_ns, hello_.data());
        if (n) transport_->send(static_cast<int>(i), hello_.data(), n);
    }
}

// Called once a frame by the sending side, and also its timer: hellos and RTCP go out from here
// even when no media does. Returns true when a frame was built and offered to the peers, though
// single sends may have failed, and false when nothing was sent.
bool NetworkFarEnd::send(const int16_t *frame, const ProbeStamp &stamp) {
    const int64_t now = clock_.now_ns();
    if (keyed()) send_hellos(now);
    if (rtcp_.due(now)) send_rtcp(now, false);
    // With 20 ms frames this is twice a second, so the peers' states keep up even if nobody asks
    // for them.
    if (++sends_ % 25 == 0) observe_peers();
    bool anyone = false;
    for (size_t i = 0; i < transport_->peers(); ++i) anyone = anyone || holds_us(i);
    if (!anyone) {
        timestamp_ += step_;  // the media clock runs on while no peer takes the stream
        return false;
    }
    const size_t length = encoder_->encode(frame, payload_.data(), payload_.size());
    if (length == 0) return false;
    RtpHeader header;
    header.marker = first_;
    // Zero means that no payload type was agreed on, and the codec's own is used.
    header.payload_type = settings_.media.send_payload_type ? settings_.media.send_payload_type
                                                            : payload_type_of(settings_.codec.kind);
    header.sequence = static_cast<uint16_t>(index_);
    header.timestamp = timestamp_;
    header.ssrc = ssrc_;
    // A stamp of 0 ns means there is none, and the stages go along only with a stamp.
    header.has_stamp = stamp.ns != 0;
    header.stamp_ns = stamp.ns;
    header.has_stages = header.has_stamp && stamp.has_stages;
    header.stages = stamp.stages;
    // After index 65535 comes 65536: the sequence number in the header is 0 again and the rollover
    // counter above it is 1. The mask wraps the whole at 48 bits.
    index_ = (index_ + 1) & ((int64_t{1} << 48) - 1);
    timestamp_ += step_;
    first_ = false;
    size_t bytes = length;
    const uint8_t *payload = frame_payload(&bytes);
    // The index has already moved on, so a frame that cannot be sealed or does not fit leaves a
    // gap in the sequence; its number is not given to another packet.
    if (!payload) return false;
    size_t n = write_rtp_header(header, datagram_.data());
    if (n + bytes > datagram_.size()) return false;
    memcpy(datagram_.data() + n, payload, bytes);
    n += bytes;
    // Protection happens in place and can lengthen the packet, hence the buffer's full size as the
    // limit. It is done once, and the loop below sends the same bytes to each peer.
    if (!outbound_->protect_rtp(datagram_.data(), &n, datagram_.size())) return false;
    // Once for a frame however many peers take it, while packets and bytes below count each
    // datagram that was sent; the RTCP sender report relies on the difference.
    ++sent_.frames;
    octets_ += length;
    for (int peer = 0; peer < static_cast<int>(transport_->peers()); ++peer) {
        if (!holds_us(static_cast<size_t>(peer))) continue;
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

// Called for each playout period. Each stream that gives a frame has a user of its own in the
// mixer, made with its first frame and removed in the first round in which it gives none.
void NetworkFarEnd::play(int64_t now_ns) {
    // Emptying a polled transport comes first, so that packets already there can still be played
    // in this round.
    if (transport_->polled()) take_arrivals();
    const uint64_t round = ++round_;
    receiver_->play(now_ns, [&](uint32_t ssrc, const int16_t *frame) {
        auto it = speakers_.find(ssrc);
        if (it == speakers_.end()) {
            const int64_t user = audioqueue_userAdd(mixer_, next_speaker_id_++);
            // If the mixer takes no new user the frame is dropped; the stream is not entered in
            // speakers_, so its next frame tries again with the next id.
            if (!user) return;
            it = speakers_.emplace(ssrc, Speaker{user, round}).first;
        }
        it->second.round = round;
        audioqueue_enqueue(mixer_, it->second.user, frame, frame_);
    });
    // A speaker whose round is not the present one gave no frame just now. erase returns the entry
    // after it, so the loop must not step on by itself in that case.
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (it->second.round == round) {
            ++it;
            continue;
        }
        audioqueue_userRemove(mixer_, it->second.user);
        it = speakers_.erase(it);
    }
}

// May be called more than once, and before any start: the BYE goes out once a call, the thread is
// joined only if there is one, and the speakers are cleared after removal.
void NetworkFarEnd::stop() {
    if (receiver_ && transport_ && !bye_sent_) {
        // The BYE must go while the transport is still open and the protection still in place.
        bye_sent_ = true;
        send_rtcp(clock_.now_ns(), true);
    }
    stopping_ = true;
    // Joined before the mixer's users are removed and the socket is closed, so that receive_loop
    // does not work on a closed socket. The wait is short, as receive returns after its timeout.
    if (thread_.joinable()) thread_.join();
    for (auto &speaker : speakers_) audioqueue_userRemove(mixer_, speaker.second.user);
    speakers_.clear();
    if (udp_) udp_->close();
}

// The body of the receive thread. Its timeout bounds how long a stop or a pending description goes
// unnoticed while no packets arrive.
void NetworkFarEnd::receive_loop() {
    std::vector<uint8_t> buffer(kMaxDatagram + 1);
    while (!stopping_.load(std::memory_order_relaxed)) {
        int peer = -1;
        int64_t arrival = 0;
        take_pending_description(clock_.now_ns());
        const long n = transport_->receive(buffer.data(), buffer.size(), &peer, &arrival, 50);
        // Tested before the sign, so that a timeout is not counted as a socket error.
        if (n == Transport::kNothing) continue;
        if (n < 0) {
            socket_errors_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // The length returned may be greater than the buffer when a datagram was cut; what is
        // handed on stays within the bytes really there.
        take_datagram(buffer.data(), std::min(static_cast<size_t>(n), buffer.size()), peer, arrival);
    }
}

// The polled counterpart of receive_loop: with a timeout of 0 it takes all that is waiting and
// ends at kNothing. An error is counted and does not end the loop.
void NetworkFarEnd::take_arrivals() {
    take_pending_description(clock_.now_ns());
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

// Sorts a datagram by its form: hello, RTCP, or media for all the rest. Hellos are looked for only
// in a call with the handshake; otherwise the same bytes go through the other two tests.
void NetworkFarEnd::take_datagram(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns) {
    if (keyed() && is_hello(datagram, length))
        receive_hello(datagram, length, peer, arrival_ns);
    else if (is_rtcp(datagram, length))
        receiver_->accept_rtcp(datagram, length, peer, arrival_ns);
    else
        receiver_->accept(datagram, length, peer, arrival_ns);
}

void NetworkFarEnd::receive_hello(const uint8_t *datagram, size_t length, int peer, int64_t now_ns) {
    int to = -1;
    const size_t n =
        take_hello(handshake_, *receiver_, datagram, length, peer, now_ns, answer_, &to, &own_ssrc_taken_);
    // The answer goes to the peer take_hello chose, which can differ from the one the datagram
    // came from.
    if (n) transport_->send(to, answer_, n);
}

void NetworkFarEnd::observe_peers() const {
    if (receiver_) peer_states_.observe(clock_.now_ns(), receiver_->streams(), receiver_->rejected());
}

// False before the call has a receiver, and as long as no stream has counted a packet.
bool NetworkFarEnd::heard_any() const {
    if (!receiver_) return false;
    for (const StreamReport &s : receiver_->streams())
        if (s.received > 0) return true;
    return false;
}

// Observes first, so the list is up to date; the reference leads into peer_states_, which later
// observations go on changing.
const std::vector<PeerView> &NetworkFarEnd::peers() const {
    observe_peers();
    return peer_states_.peers();
}

namespace {

// A playout delay above its target for this long: the endpoint cannot keep up.
constexpr double kOverloadMs = 2000.0;

// The worst stream decides, and without streams the result is 0, which is not an overload.
double longest_off_target_ms(const std::vector<StreamReport> &streams) {
    double longest = 0;
    for (const StreamReport &s : streams) longest = std::max(longest, s.off_target_ms);
    return longest;
}

}  // namespace

// Two lines: the peers (problems first), then the streams' counters.
std::string NetworkFarEnd::status() const {
    observe_peers();
    uint64_t received = 0, lost = 0, concealed = 0;
    double delay = 0;
    const std::vector<StreamReport> streams = receiver_->streams();
    for (const StreamReport &s : streams) {
        received += s.received;
        lost += s.lost;
        concealed += s.concealed;
        delay = std::max(delay, s.playout_ms);
    }
    uint64_t rejected = 0;
    for (const RejectCounts &row : receiver_->rejected()) rejected += total(row);
    std::string first;
    const double off = longest_off_target_ms(streams);
    if (off >= kOverloadMs) first = "overloaded  ";
    first += peer_states_.summary();
    char text[200];
    // Streams through a forwarding server all come from one peer: their
    // senders' KIDs name them.
    snprintf(text, sizeof text, "\nrx %llu  lost %llu  conc %llu  rej %llu  delay %.0f ms%s",
             static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
             static_cast<unsigned long long>(concealed), static_cast<unsigned long long>(rejected), delay,
             kid_list(streams).c_str());
    return first + text;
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
    const MediaTerms &m = settings_.media;
    fprintf(to, "endpoint: %s, ssrc %08x, %s, %zu peer(s), protection %s%s%s\n", local_.c_str(), ssrc_,
            find_codec(settings_.codec.kind)->name, peers, protection_name(m.protect),
            m.protect == ProtectionKind::Srtp ? " " : "",
            m.protect == ProtectionKind::Srtp ? srtp_suite_name(m.suite) : "");
    if (settings_.e2e_sframe)
        fprintf(to, "end-to-end: sframe, kid %016llx, hop %s\n", static_cast<unsigned long long>(kid()),
                protection_name(m.protect));
    const uint64_t taken = own_ssrc_taken_.load(std::memory_order_relaxed);
    if (taken || ssrc_changes_)
        fprintf(to, "ssrc collisions: %llu announced with this endpoint's ssrc, ssrc changed %llu time(s)\n",
                static_cast<unsigned long long>(taken), static_cast<unsigned long long>(ssrc_changes_));
    // The wire bytes are a sum over all peers, so they are divided by their number: 1,000,000
    // bytes in 10 s to two peers are 8,000,000 / (10,000 * 2) = 400 kbit/s. No time or no peers
    // gives 0.
    const double per_stream = seconds > 0 && peers > 0 ? static_cast<double>(sent_.wire_bytes) * 8.0 /
                                                             (seconds * 1000.0 * static_cast<double>(peers))
                                                       : 0.0;
    // The peak: a packet of the largest size every frame.
    const double peak = static_cast<double>(sent_.largest_wire) * 8.0 / settings_.codec.frame_ms;
    fprintf(to,
            "sent: %llu frames, %llu packets, %llu bytes, %llu failed, %.1f kbit/s per stream with IP/UDP "
            "headers (largest packet %zu bytes: %.1f kbit/s at most)\n",
            static_cast<unsigned long long>(sent_.frames), static_cast<unsigned long long>(sent_.packets),
            static_cast<unsigned long long>(sent_.bytes), static_cast<unsigned long long>(sent_.failed),
            per_stream, sent_.largest_wire, peak);
    report_peers(to);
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
        // What the first second cost is subtracted, so the line shows how the stream ran once its
        // start was over.
        fprintf(to, "  after its first second: %llu late, %llu concealed, %llu inserted\n",
                static_cast<unsigned long long>(s.late - s.first_second_late),
                static_cast<unsigned long long>(s.concealed - s.first_second_concealed),
                static_cast<unsigned long long>(s.inserted - s.first_second_inserted));
        report_stream_rtcp(to, s);
    }
    const double off = longest_off_target_ms(receiver_->streams());
    if (off >= kOverloadMs)
        fprintf(to, "overloaded: the playout delay stayed over its target for %.1f s\n", off / 1000.0);
    const std::vector<RejectCounts> rejected = receiver_->rejected();
    uint64_t all = 0;
    for (size_t row = 0; row < rejected.size(); ++row) {
        all += total(rejected[row]);
        // Row 0 belongs to index -1, datagrams from none of the listed peers, and is printed even
        // when empty; peer n is row n + 1 and appears only if something of its was rejected.
        if (row == 0 || total(rejected[row]))
            fprintf(to, "rejected from %s: %llu (%s)\n", peer_name(static_cast<int>(row) - 1).c_str(),
                    static_cast<unsigned long long>(total(rejected[row])),
                    rejects_text(rejected[row]).c_str());
    }
    fprintf(to, "rejected in all: %llu\n", static_cast<unsigned long long>(all));
}

// What came in the RTCP of a stream's sender (its compounds name the stream
// by SSRC, whichever address relayed them), said when any came.
void NetworkFarEnd::report_stream_rtcp(FILE *to, const StreamReport &s) {
    if (!s.rtcp.compounds) return;
    // Wrapped in a view of its own so that rtcp_text words it just as in the list of peers.
    PeerView view;
    view.has_stream = true;
    view.stream = s;
    fprintf(to, "  rtcp from its sender: %llu compounds, cname %s; on this endpoint's stream: %s\n",
            static_cast<unsigned long long>(s.rtcp.compounds),
            s.rtcp.cname.empty() ? "none" : s.rtcp.cname.c_str(), PeerStates::rtcp_text(view).c_str());
}

// Every listed peer with its state and what its RTCP reports, and this
// endpoint's RTCP.
void NetworkFarEnd::report_peers(FILE *to) const {
    // peers() observes once more, so the states printed are those at the time of the report.
    for (const PeerView &p : peers()) {
        fprintf(to, "call with %s: %s", p.address.c_str(), PeerStates::describe(p).c_str());
        if (p.has_stream)
            fprintf(to, "; as it reports: %s; %llu RTCP compounds, cname %s",
                    PeerStates::rtcp_text(p).c_str(),
                    static_cast<unsigned long long>(p.stream.rtcp.compounds),
                    p.stream.rtcp.cname.empty() ? "none" : p.stream.rtcp.cname.c_str());
        fputc('\n', to);
    }
    fprintf(to, "rtcp: cname %s, %llu compounds sent, %llu bytes\n", rtcp_.cname(),
            static_cast<unsigned long long>(sent_.rtcp), static_cast<unsigned long long>(sent_.rtcp_bytes));
}

namespace {

void stream_json(JsonWriter &w, const StreamReport &s, const std::string &peer) {
    w.begin_object();
    w.field("peer", peer);
    w.field("ssrc", static_cast<uint64_t>(s.ssrc));
    w.field("received", s.received);
    w.field("lost", s.lost);
    w.field("late", s.late);
    w.field("played", s.played);
    w.field("concealed", s.concealed);
    w.field("recovered_by_fec", s.recovered);
    w.field("inserted", s.inserted);
    w.field("skipped", s.skipped);
    w.field("shed", s.shed);
    w.field("starved", s.starved);
    w.field("decode_failed", s.decode_failed);
    w.field("jitter_ms", s.jitter_ms);
    w.field("playout_delay_ms", s.playout_ms);
    w.field("target_ms", s.target_ms);
    w.field("longest_off_target_ms", s.off_target_ms);
    w.end_object();
}

// The rtcp object is written for a peer without a stream too, then with the figures as they stand
// by default; "reported" tells whether there was a report.
void peer_json(JsonWriter &w, const PeerView &p) {
    w.begin_object();
    w.field("address", p.address);
    w.field("state", peer_state_name(p.state));
    w.field("message", PeerStates::describe(p));
    w.field("heard", p.heard);
    w.field("bad_tags", p.bad_tags);
    const RtcpFigures &r = p.stream.rtcp;
    w.begin_object("rtcp");
    w.field("compounds", r.compounds);
    w.field("reported", r.reported);
    // A negative round trip time means that none was measured, and null keeps it apart from a real
    // 0.
    if (r.reported && r.rtt_ms >= 0)
        w.field("rtt_ms", r.rtt_ms);
    else
        w.null_field("rtt_ms");
    w.field("fraction_lost", r.fraction_lost);
    // Written as a signed number: in RTCP the cumulative loss can fall below zero when duplicates
    // arrive.
    w.field("cumulative_lost", static_cast<int64_t>(r.cumulative_lost));
    w.field("jitter_ms", r.jitter_ms);
    w.field("bye", r.bye);
    w.field("cname", r.cname);
    w.end_object();
    w.end_object();
}

}  // namespace

// Writes its fields into an object the caller has opened and will close. The totals under "sent"
// are the same counters the text report prints.
void NetworkFarEnd::report_json(JsonWriter &w) const {
    w.begin_object("endpoint");
    w.field("address", local_);
    w.field("ssrc", static_cast<uint64_t>(ssrc_));
    w.field("codec", find_codec(settings_.codec.kind)->name);
    w.field("cname", rtcp_.cname());
    w.end_object();
    w.begin_object("sent");
    w.field("frames", sent_.frames);
    w.field("packets", sent_.packets);
    w.field("bytes", sent_.bytes);
    w.field("failed", sent_.failed);
    w.field("rtcp_compounds", sent_.rtcp);
    w.field("rtcp_bytes", sent_.rtcp_bytes);
    w.end_object();
    // The objects opened so far are closed by now, so leaving here keeps the JSON well formed;
    // peers, overloaded, streams and rejected are then absent.
    if (!receiver_) return;  // it never started
    w.begin_array("peers");
    for (const PeerView &p : peers()) peer_json(w, p);
    w.end_array();
    const std::vector<StreamReport> streams = receiver_->streams();
    w.field("overloaded", longest_off_target_ms(streams) >= kOverloadMs);
    w.begin_array("streams");
    for (const StreamReport &s : streams) stream_json(w, s, peer_name(s.peer));
    w.end_array();
    w.begin_array("rejected");
    const std::vector<RejectCounts> rejected = receiver_->rejected();
    // Each row is written, even one with a total of 0, so a reader finds every peer here; within
    // "causes" only those that occurred appear. The shift by one is the same as in the text
    // report.
    for (size_t row = 0; row < rejected.size(); ++row) {
        w.begin_object();
        w.field("from", peer_name(static_cast<int>(row) - 1));
        w.field("total", total(rejected[row]));
        w.begin_object("causes");
        for (int c = 0; c < kRejectCauses; ++c)
            if (rejected[row][static_cast<size_t>(c)])
                w.field(reject_name(static_cast<Reject>(c)), rejected[row][static_cast<size_t>(c)]);
        w.end_object();
        w.end_object();
    }
    w.end_array();
}
