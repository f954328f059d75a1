#include "net/session.h"

#include <openssl/crypto.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>

namespace {

constexpr size_t kHelloTagAt = 40;
constexpr size_t kHelloTagBytes = 16;
constexpr uint8_t kFlagHolding = 1;
constexpr uint8_t kFlagCollision = 2;
constexpr int64_t kAnswerNs = 20'000'000;
constexpr int64_t kAnswerBurst = 10;

void fill_random(void *out, size_t length) {
    uint8_t *p = static_cast<uint8_t *>(out);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(p + done, length - done, 0);
        if (n > 0) done += static_cast<size_t>(n);
    }
}

bool same(const uint8_t *a, const uint8_t *b) { return CRYPTO_memcmp(a, b, kNonceBytes) == 0; }

bool zero(const uint8_t *a) {
    uint8_t any = 0;
    for (size_t i = 0; i < kNonceBytes; ++i) any |= a[i];
    return any == 0;
}

}  // namespace

bool write_hello(const Hello &hello, PacketTagger &tagger, uint8_t *out) {
    out[0] = kHelloMark;
    out[1] = kHelloVersion;
    out[2] =
        static_cast<uint8_t>((hello.holding ? kFlagHolding : 0) | (hello.collision ? kFlagCollision : 0));
    out[3] = 0;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(hello.ssrc >> (24 - 8 * i));
    memcpy(out + 8, hello.nonce, kNonceBytes);
    memcpy(out + 24, hello.echo, kNonceBytes);
    return tagger.tag(out, kHelloTagAt, nullptr, 0, out + kHelloTagAt, kHelloTagBytes);
}

bool read_hello(const uint8_t *datagram, size_t length, PacketTagger &tagger, Hello *out, Reject *cause) {
    if (length != kHelloBytes) {
        *cause = length < kHelloBytes ? Reject::TooShort : Reject::TooLong;
        return false;
    }
    if (datagram[0] != kHelloMark || datagram[1] != kHelloVersion) {
        *cause = Reject::BadVersion;
        return false;
    }
    if ((datagram[2] & ~(kFlagHolding | kFlagCollision)) || datagram[3]) {
        *cause = Reject::Malformed;
        return false;
    }
    if (!tagger.verify(datagram, kHelloTagAt, nullptr, 0, datagram + kHelloTagAt, kHelloTagBytes)) {
        *cause = Reject::BadTag;
        return false;
    }
    out->holding = datagram[2] & kFlagHolding;
    out->collision = datagram[2] & kFlagCollision;
    out->ssrc = static_cast<uint32_t>(datagram[4]) << 24 | static_cast<uint32_t>(datagram[5]) << 16 |
                static_cast<uint32_t>(datagram[6]) << 8 | datagram[7];
    memcpy(out->nonce, datagram + 8, kNonceBytes);
    memcpy(out->echo, datagram + 24, kNonceBytes);
    return true;
}

bool CallSession::start(const KeySchedule &keys, size_t peers) {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.assign(peers, Peer{});
    holding_ = std::make_unique<std::atomic<bool>[]>(peers);
    peer_count_ = peers;
    for (Peer &p : peers_) p.budget_ns = kAnswerBurst * kAnswerNs;
    draw();
    rekey_ = false;
    return keys.ready() && tagger_.start(keys.hello_key());
}

void CallSession::draw() {
    fill_random(&ssrc_, sizeof ssrc_);
    fill_random(nonce_, sizeof nonce_);
    for (Peer &p : peers_) {
        p.holds_us = false;
        p.sent = false;
    }
    for (size_t i = 0; i < peers_.size(); ++i) holding_[i].store(false, std::memory_order_relaxed);
}

uint32_t CallSession::ssrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssrc_;
}

void CallSession::nonce(uint8_t *out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    memcpy(out, nonce_, kNonceBytes);
}

size_t CallSession::build(Peer &p, const uint8_t *echo, int64_t now_ns, uint8_t *out) {
    Hello hello;
    hello.ssrc = ssrc_;
    memcpy(hello.nonce, nonce_, kNonceBytes);
    if (echo) memcpy(hello.echo, echo, kNonceBytes);
    hello.holding = echo && p.has_held && same(echo, p.held);
    hello.collision = echo && p.has_collided && same(echo, p.collided);
    if (!write_hello(hello, tagger_, out)) return 0;
    p.last_sent_ns = now_ns;
    p.sent = true;
    return kHelloBytes;
}

size_t CallSession::due_hello(size_t peer, int64_t now_ns, uint8_t *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer >= peers_.size()) return 0;
    Peer &p = peers_[peer];
    const bool settled = p.holds_us && p.has_held && p.has_verified && same(p.held, p.verified);
    if (p.sent && now_ns - p.last_sent_ns < (settled ? kSlowNs : kFastNs)) return 0;
    const uint8_t *echo = p.has_verified ? p.verified : p.has_latest ? p.latest : nullptr;
    return build(p, echo, now_ns, out);
}

size_t CallSession::answer(size_t peer, const uint8_t *echo, int64_t now_ns, uint8_t *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer >= peers_.size()) return 0;
    Peer &p = peers_[peer];
    // A budget refilled over time bounds the answers that replayed HELLOs
    // can draw; the periodic HELLO covers one left out.
    p.budget_ns =
        std::min(kAnswerBurst * kAnswerNs, p.budget_ns + std::max<int64_t>(0, now_ns - p.budget_at_ns));
    p.budget_at_ns = now_ns;
    if (p.budget_ns < kAnswerNs) return 0;
    p.budget_ns -= kAnswerNs;
    return build(p, echo, now_ns, out);
}

bool CallSession::receive(const uint8_t *datagram, size_t length, int peer, HelloOutcome *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = HelloOutcome{};
    if (!read_hello(datagram, length, tagger_, &out->hello, &out->cause)) return false;
    const Hello &h = out->hello;
    const bool fresh = same(h.echo, nonce_);
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) {
        // Another address: only a HELLO of this call announces a stream; no
        // answer goes to an address that is not listed.
        out->announce = fresh;
        out->counted = !fresh;
        return true;
    }
    Peer &p = peers_[static_cast<size_t>(peer)];
    if (!fresh) {
        // The peer has not seen this call's nonce yet (or the HELLO is of an
        // earlier call): answer with ours, echoing the nonce it carries.
        if (!p.has_verified || !same(p.verified, h.nonce)) {
            memcpy(p.latest, h.nonce, kNonceBytes);
            p.has_latest = true;
        }
        out->reply = true;
        out->counted = !zero(h.echo);
        return true;
    }
    const bool news = !p.has_verified || !same(p.verified, h.nonce) || p.holds_us != h.holding;
    memcpy(p.verified, h.nonce, kNonceBytes);
    memcpy(p.latest, h.nonce, kNonceBytes);
    p.has_verified = p.has_latest = true;
    p.holds_us = h.holding;
    holding_[static_cast<size_t>(peer)].store(h.holding, std::memory_order_relaxed);
    if (h.collision) rekey_ = true;
    out->announce = true;
    out->reply = news;
    return true;
}

void CallSession::held(size_t peer, const uint8_t *nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer >= peers_.size()) return;
    memcpy(peers_[peer].held, nonce, kNonceBytes);
    peers_[peer].has_held = true;
}

void CallSession::collided(size_t peer, const uint8_t *nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer >= peers_.size()) return;
    memcpy(peers_[peer].collided, nonce, kNonceBytes);
    peers_[peer].has_collided = true;
}

bool CallSession::holds_us(size_t peer) const {
    return peer < peer_count_ && holding_[peer].load(std::memory_order_relaxed);
}

void CallSession::request_rekey() {
    std::lock_guard<std::mutex> lock(mutex_);
    rekey_ = true;
}

bool CallSession::take_rekey() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rekey_) return false;
    rekey_ = false;
    draw();
    return true;
}
