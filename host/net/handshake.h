// The handshake that binds every stream of a call to that call.
//
// Each endpoint draws, when the call starts, its stream's SSRC and a 16-byte
// random nonce; the stream's keys derive from the key file, SSRC and nonce
// (net/protect.h). It also draws a 16-byte challenge for each listed peer.
// An endpoint tells each listed peer its SSRC and nonce in a HELLO that
// carries its challenge to that peer and echoes the peer's challenge to it.
// A receiver takes a sender's stream only from a HELLO that echoes one of
// the receiver's own challenges of this call, and takes it as the stream of
// the peer that challenge went to, whatever address the HELLO came from: the
// freshness is the receiver's own contribution, so a HELLO captured in an
// earlier call (echoing an earlier challenge) announces nothing and that
// call's packets have no keys here, and a HELLO replayed within the call,
// from any address, announces what the peer it was for holds already.
//
// HELLO datagram, 88 bytes (the first byte is never that of an RTP packet):
//   0      0x44 ('D')
//   1      2 (the wire format's version)
//   2      flags: 1 = the stream named in `about` collides with another's
//                 SSRC: its sender draws a new SSRC and nonce (RFC 3550 8.2)
//   3      0
//   4-7    SSRC of the sender's stream (big-endian)
//   8-23   the sender's nonce
//   24-39  the sender's challenge to the recipient
//   40-55  echo: the recipient's challenge to the sender as last seen (0: none)
//   56-71  about: the nonce of the recipient's stream that the sender holds
//          (or, with flag 1, refuses), 0: none
//   72-87  HMAC-SHA-256 with the hello key over bytes 0-71, truncated
//
// An endpoint sends a HELLO to a listed peer every 100 ms until each holds
// the other's stream, then every 2 s; and answers a HELLO at once when it
// carries news (a challenge not yet confirmed, a stream just taken). Media
// goes only to peers that hold this endpoint's current stream.
//
// Threads: the call thread builds the periodic HELLOs and takes rekeys, the
// receiving thread reads HELLOs and answers them; one mutex guards the
// state (neither is a per-sample path). start runs before both threads.
#ifndef DRAVIK_HOST_NET_HANDSHAKE_H
#define DRAVIK_HOST_NET_HANDSHAKE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "net/protect.h"
#include "net/rtp.h"
#include "net/seeded_random.h"

constexpr size_t kHelloBytes = 88;
constexpr uint8_t kHelloMark = 0x44;
constexpr uint8_t kHelloVersion = 2;

// Whether a datagram is a handshake message rather than an RTP packet.
inline bool is_hello(const uint8_t *datagram, size_t length) {
    return length > 0 && datagram[0] == kHelloMark;
}

struct Hello {
    uint32_t ssrc = 0;
    uint8_t nonce[kNonceBytes] = {};
    uint8_t challenge[kNonceBytes] = {};
    uint8_t echo[kNonceBytes] = {};
    uint8_t about[kNonceBytes] = {};
    bool collision = false;
};

// What a received HELLO asks of the call.
struct HelloOutcome {
    Hello hello;
    int peer = -1;         // the listed peer whose challenge it echoes: admit its stream; -1: none
    int answer_to = -1;    // answer this listed peer now, echoing hello.challenge; -1: none
    bool counted = false;  // the datagram counts as rejected, under `cause`
    Reject cause = Reject::StaleHello;
};

class CallHandshake {
   public:
    static constexpr int64_t kFastNs = 100'000'000;
    static constexpr int64_t kSlowNs = 2'000'000'000;

    // Draws this endpoint's SSRC and nonce, for `peers` listed peers. The
    // SSRCs, nonces and challenges come from the system's CSPRNG, or with
    // `seeded` from a generator of `seed`: only for a simulation in virtual
    // time that must repeat, never on a real network (they are guessable).
    bool start(const KeySchedule &keys, size_t peers, bool seeded = false, uint64_t seed = 0);

    uint32_t ssrc() const;
    // Copies this endpoint's nonce (kNonceBytes) to `out`.
    void nonce(uint8_t *out) const;
    // Copies this endpoint's challenge to listed peer `peer` to `out`.
    void challenge(size_t peer, uint8_t *out) const;

    // Call thread: a HELLO to listed peer `peer` into `out` (kHelloBytes)
    // when one is due at `now_ns`; returns its length, 0 when none is due.
    size_t due_hello(size_t peer, int64_t now_ns, uint8_t *out);
    // A HELLO to listed peer `peer` echoing `echo`, now (the answer to
    // one); 0 when the answers' budget is spent.
    size_t answer(size_t peer, const uint8_t *echo, int64_t now_ns, uint8_t *out);

    // Receiving thread: reads a HELLO that came from the address of listed
    // peer `from` (-1: another address). False when it is not an authentic
    // HELLO (cause set).
    bool receive(const uint8_t *datagram, size_t length, int from, HelloOutcome *out);
    // After the receiver took the stream announced with `nonce` by `peer`.
    void held(size_t peer, const uint8_t *nonce);
    // After the receiver refused it for its SSRC: the answer says so.
    void collided(size_t peer, const uint8_t *nonce);

    // Whether listed peer `peer` holds this endpoint's current stream. Any
    // thread, without the lock (the call thread asks it every frame).
    bool holds_us(size_t peer) const;
    // Asks for a new SSRC and nonce (this endpoint's SSRC is taken).
    void request_rekey();
    // Call thread: when a new SSRC and nonce were asked for, draws them and
    // returns true; every peer must then take the new stream.
    bool take_rekey();

   private:
    struct Peer {
        uint8_t challenge[kNonceBytes] = {};  // this endpoint's challenge to the peer
        uint8_t latest[kNonceBytes] = {};     // the peer's challenge last seen from its address
        uint8_t verified[kNonceBytes] = {};   // ... seen in a HELLO that echoed ours
        uint8_t about[kNonceBytes] = {};      // the peer's stream held or refused here
        bool has_latest = false, has_verified = false, has_about = false, collided = false;
        bool holds_us = false;
        int64_t last_sent_ns = 0;
        bool sent = false;
        int64_t budget_ns = 0;  // answers are limited to one per 20 ms on average
        int64_t budget_at_ns = 0;
    };
    void draw();
    void fill(void *out, size_t length);
    size_t build(Peer &p, const uint8_t *echo, int64_t now_ns, uint8_t *out);
    int peer_challenged(const uint8_t *echo) const;

    mutable std::mutex mutex_;
    PacketTagger tagger_;  // guarded by mutex_
    uint32_t ssrc_ = 0;    // guarded by mutex_
    uint8_t nonce_[kNonceBytes] = {};
    std::vector<Peer> peers_;
    bool rekey_ = false;
    bool seeded_ = false;
    Pcg32 random_;  // the draws when seeded_
    // Peer::holds_us of each peer, written under mutex_; set up by start.
    std::unique_ptr<std::atomic<bool>[]> holding_;
    size_t peer_count_ = 0;
};

// Writes a HELLO (kHelloBytes) tagged with `tagger` (the hello key).
bool write_hello(const Hello &hello, PacketTagger &tagger, uint8_t *out);
// Reads a HELLO: false with the cause when it is malformed or its tag is bad.
bool read_hello(const uint8_t *datagram, size_t length, PacketTagger &tagger, Hello *out, Reject *cause);

#endif
