// Protection of a call's packets behind one interface, chosen with
// `--protect`:
//   dravik  the call's own format (net/protect.h): keys from the key file and
//           each stream's fresh nonce, told in the handshake (net/handshake.h)
//   srtp    SRTP (RFC 3711) and SRTCP through libsrtp2, AEAD_AES_128_GCM
//           (RFC 7714) or AES_CM_128_HMAC_SHA1_80, keys from the SDP files'
//           a=crypto lines (net/sdp.h)
//   none    plain RTP and RTCP, for mixers and tools that take no protection;
//           anyone on the path can read and forge the call
//
// One object protects one direction of the call: an outbound one is used by
// the sending thread only, an inbound one by the receiving thread only.
// Packets are changed in place; a call allocates nothing once the object has
// seen a stream's first packet.
#ifndef DRAVIK_HOST_NET_PROTECTION_H
#define DRAVIK_HOST_NET_PROTECTION_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <string>

#include "net/rtp.h"

class KeySchedule;

enum class ProtectionKind { Dravik, Srtp, None };
const char *protection_name(ProtectionKind kind);

// The SRTP crypto suites offered (RFC 4568 and RFC 7714 names).
enum class SrtpSuite { AeadAes128Gcm, AesCm128HmacSha1_80 };
const char *srtp_suite_name(SrtpSuite suite);
// False when `name` is no suite taken here.
bool find_srtp_suite(const std::string &name, SrtpSuite *suite);
// Bytes of master key and master salt together: 28 for GCM, 30 for AES-CM.
size_t srtp_key_bytes(SrtpSuite suite);
constexpr size_t kMaxSrtpKeyBytes = 30;

// One SRTP key with its suite: master key then master salt.
struct SrtpKey {
    SrtpSuite suite = SrtpSuite::AeadAes128Gcm;
    std::array<uint8_t, kMaxSrtpKeyBytes> bytes{};
};

// The most bytes protection adds to a packet (SRTP: the tag; SRTCP: the tag
// and the index word; dravik: its tag).
constexpr size_t kMaxProtectionOverhead = 20;

class Protection {
   public:
    virtual ~Protection() = default;
    virtual ProtectionKind kind() const = 0;

    // Protects the plain RTP packet of `*length` bytes at `packet`, which
    // has room for `capacity` bytes, and sets `*length` to the protected
    // packet's length. False when it does not fit or cannot be protected.
    virtual bool protect_rtp(uint8_t *packet, size_t *length, size_t capacity) = 0;
    // Verifies and decrypts the received packet of `*length` bytes and sets
    // `*length` to the plain packet's; false with the cause when it is not
    // authentic, not new, or cannot be read.
    virtual bool unprotect_rtp(uint8_t *packet, size_t *length, Reject *cause) = 0;
    // The same for an RTCP compound packet.
    virtual bool protect_rtcp(uint8_t *packet, size_t *length, size_t capacity) = 0;
    virtual bool unprotect_rtcp(uint8_t *packet, size_t *length, Reject *cause) = 0;
};

// SRTP with `key` (srtp_key_bytes(suite): master key then master salt) for
// every stream of one direction: outbound protects this endpoint's streams,
// inbound takes any SSRC the far side sends under that key, each with its
// own replay window (128 packets) and roll-over counter. Null with the
// reason when libsrtp2 refuses the suite or key.
std::unique_ptr<Protection> make_srtp_protection(SrtpSuite suite, const uint8_t *key, bool outbound,
                                                 std::string *error);
// Inbound SRTP under several keys, for the legs a forwarding server sends
// on, each under its own key (at most kMaxInboundSrtpKeys): a packet from a
// known SSRC is tried under the key that last opened one of that SSRC's
// (RTP and RTCP apart), then under the others; an SSRC's first packet under
// each until one authenticates it. A packet that fails keeps its bytes (each
// trial runs on a copy). Each key's streams keep their own replay windows
// and roll-over counters. Binds at most kMaxInboundSrtpSsrcs SSRCs; past
// that, packets of new SSRCs are still tried under every key. Null with the
// reason when libsrtp2 refuses a suite or key, or `count` is 0 or too many.
constexpr size_t kMaxInboundSrtpKeys = 64;
constexpr size_t kMaxInboundSrtpSsrcs = 256;
std::unique_ptr<Protection> make_srtp_inbound(const SrtpKey *keys, size_t count, std::string *error);
// Plain RTP and RTCP: protect adds nothing, unprotect takes every packet.
std::unique_ptr<Protection> make_plain_protection();
// The dravik format for the one stream `ssrc` whose nonce is `nonce`
// (kNonceBytes), under `keys` (which must outlive it): outbound it tags and
// encrypts the stream's packets, inbound it verifies them, estimates their
// roll-over counter and refuses replays. Its RTCP is the stream's under
// the RTCP keys of net/rtcp_protect.h: a sender's compounds must name
// `ssrc`, and inbound only compounds from `ssrc` are taken.
std::unique_ptr<Protection> make_dravik_protection(const KeySchedule &keys, uint32_t ssrc,
                                                   const uint8_t *nonce);

#endif
