#include "net/handshake.h"

#include <openssl/crypto.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>

namespace {

constexpr size_t kHelloTagAt = 72;
constexpr size_t kHelloTagBytes = 16;
constexpr uint8_t kFlagCollision = 1;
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
    out[2] = hello.collision ? kFlagCollision : 0;
    out[3] = 0;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(hello.ssrc >> (24 - 8 * i));
    memcpy(out + 8, hello.nonce, kNonceBytes);
    memcpy(out + 24, hello.challenge, kNonceBytes);
    memcpy(out + 40, hello.echo, kNonceBytes);
    memcpy(out + 56, hello.about, kNonceBytes);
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
    if ((datagram[2] & ~kFlagCollision) || datagram[3]) {
        *cause = Reject::Malformed;
        return false;
    }
    if (!tagger.verify(datagram, kHelloTagAt, nullptr, 0, datagram + kHelloTagAt, kHelloTagBytes)) {
        *cause = Reject::BadTag;
        return false;
    }
    out->collision = datagram[2] & kFlagCollision;
    out->ssrc = static_cast<uint32_t>(datagram[4]) << 24 | static_cast<uint32_t>(datagram[5]) << 16 |
                static_cast<uint32_t>(datagram[6]) << 8 | datagram[7];
    memcpy(out->nonce, datagram + 8, kNonceBytes);
    memcpy(out->challenge, datagram + 24, kNonceBytes);
    memcpy(out->echo, datagram + 40, kNonceBytes);
    memcpy(out->about, datagram + 56, kNonceBytes);
    return true;
}

bool CallHandshake::start(const KeySchedule &keys, size_t peers, bool seeded, uint64_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    seeded_ = seeded;
    random_ = Pcg32(seed, 0x4e5);
    peers_.assign(peers, Peer{});
    holding_ = std::make_unique<std::atomic<bool>[]>(peers);
    peer_count_ = peers;
    for (Peer &p : peers_) {
        fill(p.challenge, sizeof p.challenge);
        p.budget_ns = kAnswerBurst * kAnswerNs;
    }
    draw();
    rekey_ = false;
    return keys.ready() && tagger_.start(keys.hello_key());
}

void CallHandshake::draw() {
    fill(&ssrc_, sizeof ssrc_);
    fill(nonce_, sizeof nonce_);
    for (size_t i = 0; i < peers_.size(); ++i) {
        peers_[i].holds_us = false;
        peers_[i].sent = false;
        holding_[i].store(false, std::memory_order_relaxed);
    }
}

void CallHandshake::fill(void *out, size_t length) {
    if (!seeded_) {
        fill_random(out, length);
        return;
    }
    uint8_t *p = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(random_.next());
}

uint32_t CallHandshake::ssrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssrc_;
}

void CallHandshake::nonce(uint8_t *out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    memcpy(out, nonce_, kNonceBytes);
}

void CallHandshake::challenge(size_t peer, uint8_t *out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer < peers_.size()) memcpy(out, peers_[peer].challenge, kNonceBytes);
}

size_t CallHandshake::build(Peer &p, const uint8_t *echo, int64_t now_ns, uint8_t *out) {
    Hello hello;
    hello.ssrc = ssrc_;
    memcpy(hello.nonce, nonce_, kNonceBytes);
    memcpy(hello.challenge, p.challenge, kNonceBytes);
    if (echo) memcpy(hello.echo, echo, kNonceBytes);
    if (p.has_about) memcpy(hello.about, p.about, kNonceBytes);
    hello.collision = p.has_about && p.collided;
    if (!write_hello(hello, tagger_, out)) return 0;
    p.last_sent_ns = now_ns;
    p.sent = true;
    return kHelloBytes;
}

size_t CallHandshake::due_hello(size_t peer, int64_t now_ns, uint8_t *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer >= peers_.size()) return 0;
    Peer &p = peers_[peer];
    const bool settled = p.holds_us && p.has_about && !p.collided;
    if (p.sent && now_ns - p.last_sent_ns < (settled ? kSlowNs : kFastNs)) return 0;
    const uint8_t *echo = p.has_verified ? p.verified : p.has_latest ? p.latest : nullptr;
    return build(p, echo, now_ns, out);
}

size_t CallHandshake::answer(size_t peer, const uint8_t *echo, int64_t now_ns, uint8_t *out) {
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

int CallHandshake::peer_challenged(const uint8_t *echo) const {
    for (size_t i = 0; i < peers_.size(); ++i)
        if (same(echo, peers_[i].challenge)) return static_cast<int>(i);
    return -1;
}

bool CallHandshake::receive(const uint8_t *datagram, size_t length, int from, HelloOutcome *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = HelloOutcome{};
    if (!read_hello(datagram, length, tagger_, &out->hello, &out->cause)) return false;
    const Hello &h = out->hello;
    const bool listed = from >= 0 && static_cast<size_t>(from) < peers_.size();
    const int peer = peer_challenged(h.echo);
    if (peer < 0) {
        // Not (yet) an answer to this call's challenge: a peer that has not
        // seen it, or a HELLO of an earlier call. Only a listed address gets
        // an answer, echoing the challenge the HELLO carries.
        if (listed) {
            Peer &p = peers_[static_cast<size_t>(from)];
            if (!p.has_verified || !same(p.verified, h.challenge)) {
                memcpy(p.latest, h.challenge, kNonceBytes);
                p.has_latest = true;
            }
            out->answer_to = from;
        }
        out->counted = !listed || !zero(h.echo);
        return true;
    }
    Peer &p = peers_[static_cast<size_t>(peer)];
    const bool holds_us = same(h.about, nonce_) && !h.collision;
    const bool news = !p.has_verified || !same(p.verified, h.challenge) || p.holds_us != holds_us;
    memcpy(p.verified, h.challenge, kNonceBytes);
    memcpy(p.latest, h.challenge, kNonceBytes);
    p.has_verified = p.has_latest = true;
    p.holds_us = holds_us;
    holding_[static_cast<size_t>(peer)].store(holds_us, std::memory_order_relaxed);
    if (h.collision && same(h.about, nonce_)) rekey_ = true;
    out->peer = peer;
    if (news) out->answer_to = peer;
    return true;
}

void CallHandshake::held(size_t peer, const uint8_t *nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer >= peers_.size()) return;
    memcpy(peers_[peer].about, nonce, kNonceBytes);
    peers_[peer].has_about = true;
    peers_[peer].collided = false;
}

void CallHandshake::collided(size_t peer, const uint8_t *nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peer >= peers_.size()) return;
    memcpy(peers_[peer].about, nonce, kNonceBytes);
    peers_[peer].has_about = true;
    peers_[peer].collided = true;
}

bool CallHandshake::holds_us(size_t peer) const {
    return peer < peer_count_ && holding_[peer].load(std::memory_order_relaxed);
}

void CallHandshake::request_rekey() {
    std::lock_guard<std::mutex> lock(mutex_);
    rekey_ = true;
}

bool CallHandshake::take_rekey() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rekey_) return false;
    rekey_ = false;
    draw();
    return true;
}
