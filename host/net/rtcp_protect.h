// Protection of RTCP under the dravik protection: authenticated, encrypted
// and replay-checked like the stream's RTP (net/protect.h), in a layout
// close to SRTCP's (RFC 3711 section 3.4), so that no one without the key
// file can forge a report or a BYE (which would hang a peer up).
//
// Keys of a stream (HKDF-SHA-256 from the key file, as the RTP keys):
//   RTCP cipher key  32 bytes, info "rtcp cipher" || SSRC || nonce
//   RTCP MAC key     32 bytes, info "rtcp mac" || SSRC || nonce
// (SSRC and nonce those of the sending stream, from the handshake.)
//
// Datagram:
//   0-7         the compound's first 8 bytes in clear: the header of its SR
//               or RR and the sender's SSRC (which names the keys)
//   8..n-1      the rest of the compound, AES-256 in counter mode: block j of
//               the compound with index i is
//               AES(RTCP cipher key, SSRC (4) || 0 (2) || i (6) || j (4))
//   n..n+3      E (1 bit: encrypted, always 1) || index (31 bits)
//   n+4..n+13   tag: HMAC-SHA-256 with the RTCP MAC key over bytes 0..n+3,
//               truncated to 10 bytes
// The index counts a stream's compounds from 0 and is never used twice
// under one key: a sender stops at 2^31 - 1. The receiver keeps a window
// of the 64 below the highest authentic index; a compound older than that,
// or one received already, is a replay.
#ifndef DRAVIK_HOST_NET_RTCP_PROTECT_H
#define DRAVIK_HOST_NET_RTCP_PROTECT_H

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "net/protect.h"
#include "net/rtcp.h"
#include "net/rtp.h"

constexpr size_t kRtcpClearBytes = 8;
constexpr size_t kRtcpIndexBytes = 4;
constexpr size_t kRtcpTrailerBytes = kRtcpIndexBytes + kTagBytes;
constexpr size_t kMaxProtectedRtcp = kMaxRtcpBytes + kRtcpTrailerBytes;

// The RTCP keys of one stream, on either side: the sender's next index, or
// the receiver's replay window. One thread at a time; allocates nothing
// once started.
class RtcpKeys {
   public:
    RtcpKeys() = default;
    RtcpKeys(const RtcpKeys &) = delete;
    RtcpKeys &operator=(const RtcpKeys &) = delete;
    ~RtcpKeys();

    // Derives the keys of stream `ssrc` with `nonce` (kNonceBytes) and
    // starts the index at 0 (or the window empty).
    bool start(const KeySchedule &keys, uint32_t ssrc, const uint8_t *nonce);
    bool started() const { return cipher_ != 0; }
    uint32_t ssrc() const { return ssrc_; }

   private:
    friend size_t protect_rtcp(RtcpKeys &, uint8_t *, size_t, size_t);
    friend std::optional<Reject> unprotect_rtcp(RtcpKeys &, uint8_t *, size_t, size_t *);
    bool crypt(uint32_t index, uint8_t *data, size_t length);

    PacketTagger tagger_;
    int64_t cipher_ = 0;
    uint32_t ssrc_ = 0;
    uint32_t next_index_ = 0;  // sending side
    ReplayWindow window_;      // receiving side
    uint8_t counters_[kMaxRtcpBytes + kCipherBlock];
    uint8_t stream_[kMaxRtcpBytes + 2 * kCipherBlock];
};

// Protects the compound of `length` bytes (8 to kMaxRtcpBytes) at `packet`
// in place, under the sender's keys (their SSRC must be the compound's);
// `capacity` must leave kRtcpTrailerBytes of room after it. Returns the
// protected length, 0 when it cannot (no room, no key, or the index is spent).
size_t protect_rtcp(RtcpKeys &keys, uint8_t *packet, size_t length, size_t capacity);

// Checks and decrypts, in place, a protected compound of `length` bytes
// that names `keys`' SSRC: nothing when it is authentic and fresh
// (`plain_length` gets the compound's length and its index is marked as
// received), else why it is refused (TooShort, TooLong, BadTag, Replay,
// Malformed for the E bit clear), leaving the window as it was.
std::optional<Reject> unprotect_rtcp(RtcpKeys &keys, uint8_t *packet, size_t length, size_t *plain_length);

#endif
