// Protection of voice packets (`--protect dravik`, wire format version 2):
// keys derived from the shared key file and each sending stream's fresh
// nonce, the packet cipher over the payload, a truncated HMAC tag over
// header, ciphertext and roll-over counter, and a replay window per stream.
//
// Keys (HKDF-SHA-256, RFC 5869, salt "dravik rtp v2", input the key file's
// bytes):
//   hello key   32 bytes, info "hello"; authenticates the handshake
//               (net/handshake.h), which tells every receiver the SSRC and
//               nonce of a sender's stream.
//   cipher key  32 bytes, info "cipher" || SSRC || nonce
//   MAC key     32 bytes, info "mac" || SSRC || nonce
// (SSRC 4 bytes big-endian, nonce 16 random bytes drawn by the sender for
// this stream.) A stream's keys exist only in the call that drew its nonce,
// so packets of an earlier call with the same key file never verify.
//
// Tag: HMAC-SHA-256 with the stream's MAC key over header || ciphertext ||
// ROC (4 bytes, big-endian), truncated to 10 bytes. The ROC (roll-over
// counter: packet index = ROC * 65536 + sequence, 48 bits) is not sent; the
// receiver estimates it and the tag verifies only for the sender's own, so a
// packet replayed a roll-over period later cannot pass as new (RFC 3711
// section 3.3.1).
//
// Payload cipher: AES-256 in counter mode (encrypt then MAC), its keystream
// made by the library's packet cipher: block j of the packet with index i
// is AES(cipher key, SSRC (4) || 0 (2) || i (6) || j (4)), all big-endian;
// the ciphertext is as long as the payload. An index is never used twice
// under one key, so no two packets share keystream and equal payloads do
// not give equal ciphertext.
#ifndef DRAVIK_HOST_NET_PROTECT_H
#define DRAVIK_HOST_NET_PROTECT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "net/hkdf.h"
#include "net/rtp.h"

struct evp_mac_ctx_st;

constexpr size_t kNonceBytes = 16;
constexpr size_t kKeyBytes = 32;

// Checks that `path` names a key file fit to hold a call's secret: a regular
// file (a FIFO, device or directory is refused without blocking), neither
// readable nor writable by its group or others unless `allow_shared`. False
// with the reason in `error`.
bool check_key_file(const std::string &path, bool allow_shared, std::string *error);

// The call's key material. The input key and the derived keys are wiped when
// no longer needed; what stays (the HKDF pseudorandom key and the hello key)
// is wiped on destruction. Never printed.
class KeySchedule {
   public:
    KeySchedule() = default;
    KeySchedule(const KeySchedule &) = delete;
    KeySchedule &operator=(const KeySchedule &) = delete;
    ~KeySchedule();

    // Reads 32, 48 or 64 hex digits (whitespace ignored) from `path`, which
    // check_key_file must accept.
    bool load(const std::string &path, bool allow_shared, std::string *error);
    // Derives from `length` bytes of secret (1..64).
    bool derive(const uint8_t *secret, size_t length);
    bool ready() const { return ready_; }

    // The MAC key (kKeyBytes) of stream `ssrc` with `nonce` (kNonceBytes).
    bool stream_mac_key(uint32_t ssrc, const uint8_t *nonce, uint8_t *key) const;
    // A packet cipher handle keyed for that stream, for encryption or
    // decryption; 0 on failure. The caller destroys it (crypt_aes_destroy).
    int64_t stream_cipher(uint32_t ssrc, const uint8_t *nonce, bool encrypt) const;
    const uint8_t *hello_key() const { return hello_key_; }
    // HKDF-Expand of the key file's pseudorandom key with `info` (a label of
    // its own for each use) into `out_length` bytes (at most 255 * 32).
    bool expand_info(const uint8_t *info, size_t info_length, uint8_t *out, size_t out_length) const;
    // Another key (kKeyBytes) of stream `ssrc` with `nonce`: HKDF info
    // `label` (at most 11 characters) || SSRC || nonce.
    bool stream_key(const char *label, uint32_t ssrc, const uint8_t *nonce, uint8_t *key) const;

   private:
    void wipe();

    bool ready_ = false;
    uint8_t prk_[kHkdfPrkBytes] = {};
    uint8_t hello_key_[32] = {};
};

// HMAC-SHA-256 truncated, with one key. Tag and verify reuse one OpenSSL
// context and allocate nothing; one thread at a time.
class PacketTagger {
   public:
    PacketTagger() = default;
    PacketTagger(const PacketTagger &) = delete;
    PacketTagger &operator=(const PacketTagger &) = delete;
    ~PacketTagger();

    // `key`: kKeyBytes, copied into the context.
    bool start(const uint8_t *key);
    bool started() const { return ctx_ != nullptr; }
    // Writes the first `tag_bytes` (at most 32) of the HMAC of `data`
    // followed by `suffix` (may be empty) to `tag`.
    bool tag(const uint8_t *data, size_t length, const uint8_t *suffix, size_t suffix_length, uint8_t *tag,
             size_t tag_bytes = kTagBytes);
    // Whether `tag` (tag_bytes) is that tag (compared in constant time).
    bool verify(const uint8_t *data, size_t length, const uint8_t *suffix, size_t suffix_length,
                const uint8_t *tag, size_t tag_bytes = kTagBytes);

   private:
    evp_mac_ctx_st *ctx_ = nullptr;
};

// The 48-bit index of a packet: roll-over counter and sequence number.
inline uint32_t roc_of(int64_t index) { return static_cast<uint32_t>(index >> 16); }

// Room for the counter blocks of a packet and their keystream, made in
// chunks of kKeystreamChunk bytes (the packet cipher pads what it encrypts
// with one block more).
constexpr size_t kKeystreamChunk = 2048;
struct KeystreamScratch {
    uint8_t counters[kKeystreamChunk];
    uint8_t stream[kKeystreamChunk + kCipherBlock];
};

// The keys of one stream, on one side: the cipher handle (an encryption
// handle on both sides: counter mode only encrypts) and the tagger.
class StreamProtection {
   public:
    StreamProtection() = default;
    StreamProtection(const StreamProtection &) = delete;
    StreamProtection &operator=(const StreamProtection &) = delete;
    ~StreamProtection();

    bool start(const KeySchedule &keys, uint32_t ssrc, const uint8_t *nonce);
    // Whether the last kTagBytes of `datagram` tag the rest under `roc`.
    bool verify(const uint8_t *datagram, size_t length, uint32_t roc);
    // Encrypts or decrypts (the same in counter mode) `length` bytes
    // (below kMaxCiphertext) of packet `index` from `in` to `out` (may be
    // the same); `scratch` holds the counter blocks and the keystream.
    bool crypt(int64_t index, const uint8_t *in, size_t length, uint8_t *out, KeystreamScratch *scratch);
    PacketTagger &tagger() { return tagger_; }

   private:
    PacketTagger tagger_;
    int64_t cipher_ = 0;
    uint32_t ssrc_ = 0;
};

// Builds the datagrams of one sending stream.
class PacketSealer {
   public:
    bool start(const KeySchedule &keys, uint32_t ssrc, const uint8_t *nonce);
    // Writes header, ciphertext of `length` payload bytes and the tag of
    // packet `index` (48 bits; its low 16 bits are the header's sequence) to
    // `out` (kMaxDatagram bytes). Returns the datagram length, 0 when the
    // payload does not fit (1 to 4095 bytes).
    size_t seal(const RtpHeader &header, int64_t index, const uint8_t *payload, size_t length, uint8_t *out);

   private:
    StreamProtection keys_;
    KeystreamScratch scratch_;
};

// What the receiver learns from a datagram before it looks up its stream:
// its header and where the ciphertext lies. Not yet authenticated.
struct OpenedPacket {
    RtpHeader header;
    const uint8_t *ciphertext = nullptr;
    size_t ciphertext_bytes = 0;
};

// Checks length, header and payload type, in that order. `known_type` says
// which payload types the receiver decodes.
bool parse_packet(const uint8_t *datagram, size_t length, bool (*known_type)(uint8_t), OpenedPacket *out,
                  Reject *cause);

// The received indices of one stream: a sliding window of the last 64 below
// the highest authentic index (RFC 3711 section 3.3.2); anything older is
// not new.
class ReplayWindow {
   public:
    static constexpr int64_t kSize = 64;

    // The index `sequence` most likely has: of the candidates in the
    // roll-over periods around the highest index, the closest to it
    // (RFC 3711 appendix A). Before the first packet, ROC 0.
    int64_t estimate(uint16_t sequence) const;
    // Whether `index` is new: not older than the window, not received
    // already.
    bool fresh(int64_t index) const;
    // Marks an authentic, fresh index as received.
    void accept(int64_t index);
    int64_t highest() const { return highest_; }

   private:
    int64_t highest_ = -1;  // -1: nothing received yet
    uint64_t seen_ = 0;     // bit i: highest_ - i was received
};

// Verifies the datagram of `length` bytes whose header has `sequence`
// against `keys` under the roll-over counter `window` estimates (or the one
// next to it) and sets `index` when it is authentic and new; otherwise
// `cause` is BadTag or Replay. The window is not changed.
bool authenticate_packet(StreamProtection &keys, const ReplayWindow &window, uint16_t sequence,
                         const uint8_t *datagram, size_t length, int64_t *index, Reject *cause);

#endif
