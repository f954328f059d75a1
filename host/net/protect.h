// Protection of voice packets: keys derived from the shared key file, the
// packet cipher over the payload, a truncated HMAC tag over header and
// ciphertext, and a replay window per stream.
//
// Keys (HKDF-SHA-256, RFC 5869, salt "dravik rtp v1", input the key file's
// bytes):
//   MAC key     32 bytes, info "mac"; one for the call, so a datagram can be
//               authenticated before any per-stream state is made for it.
//   cipher key  32 bytes, info "cipher" || SSRC (4 bytes, big-endian); one per
//               sending stream, so two streams never share an ECB codebook.
// Every endpoint holding the key file derives every stream's keys.
//
// The payload cipher is ECB: equal 16-byte plaintext blocks of one stream
// give equal ciphertext blocks. The tag gives integrity and authenticity, not
// confidentiality against that.
#ifndef DRAVIK_HOST_NET_PROTECT_H
#define DRAVIK_HOST_NET_PROTECT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "net/rtp.h"

struct evp_mac_ctx_st;

// The call's key material. The input key and the derived keys are wiped when
// no longer needed; what stays (the HKDF pseudorandom key and the MAC key)
// is wiped on destruction. Never printed.
class KeySchedule {
   public:
    KeySchedule() = default;
    KeySchedule(const KeySchedule &) = delete;
    KeySchedule &operator=(const KeySchedule &) = delete;
    ~KeySchedule();

    // Reads 32, 48 or 64 hex digits (whitespace ignored) from `path`.
    bool load(const std::string &path, std::string *error);
    // Derives from `length` bytes of secret (1..64).
    bool derive(const uint8_t *secret, size_t length);
    bool ready() const { return ready_; }

    // A packet cipher handle keyed for stream `ssrc`, for encryption or
    // decryption; 0 on failure. The caller destroys it (crypt_aes_destroy).
    int64_t stream_cipher(uint32_t ssrc, bool encrypt) const;
    const uint8_t *mac_key() const { return mac_key_; }

   private:
    void wipe();

    bool ready_ = false;
    uint8_t prk_[32] = {};
    uint8_t mac_key_[32] = {};
};

// A warning when the key file `path` may be read by its group or by others
// (as ssh warns of a private key file); empty when only its owner may.
std::string key_file_exposure(const std::string &path);

// HMAC-SHA-256 with the call's MAC key, truncated to kTagBytes. One per
// thread: tag and verify reuse one OpenSSL context and allocate nothing.
class PacketTagger {
   public:
    PacketTagger() = default;
    PacketTagger(const PacketTagger &) = delete;
    PacketTagger &operator=(const PacketTagger &) = delete;
    ~PacketTagger();

    bool start(const KeySchedule &keys);
    // Writes the tag of `length` bytes at `data` to `tag`.
    bool tag(const uint8_t *data, size_t length, uint8_t *tag);
    // Whether the last kTagBytes of the datagram tag the bytes before them
    // (compared in constant time).
    bool verify(const uint8_t *datagram, size_t length);

   private:
    evp_mac_ctx_st *ctx_ = nullptr;
};

// Builds the datagrams of one sending stream.
class PacketSealer {
   public:
    PacketSealer() = default;
    PacketSealer(const PacketSealer &) = delete;
    PacketSealer &operator=(const PacketSealer &) = delete;
    ~PacketSealer();

    bool start(const KeySchedule &keys, uint32_t ssrc);
    // Writes header, ciphertext of `length` payload bytes and tag to `out`
    // (kMaxDatagram bytes). Returns the datagram length, 0 when the payload
    // does not fit (at most 4095 bytes).
    size_t seal(const RtpHeader &header, const uint8_t *payload, size_t length, uint8_t *out);

   private:
    PacketTagger tagger_;
    int64_t cipher_ = 0;
};

// What the receiver learns from a datagram before it has any stream state:
// its header, where the ciphertext lies, and whether the tag is authentic.
struct OpenedPacket {
    RtpHeader header;
    const uint8_t *ciphertext = nullptr;
    size_t ciphertext_bytes = 0;
};

// Checks length, header, payload type and tag, in that order. `known_type`
// says which payload types the receiver decodes.
bool open_packet(PacketTagger &tagger, const uint8_t *datagram, size_t length, bool (*known_type)(uint8_t),
                 OpenedPacket *out, Reject *cause);

// Sliding window of the last 64 sequence numbers of one stream (RFC 3711
// section 3.3.2 style), over 16-bit RTP sequence numbers extended with a
// roll-over count.
class ReplayWindow {
   public:
    // The extended index of `sequence`, or -1 when it was seen already or is
    // older than the window. Changes nothing.
    int64_t check(uint16_t sequence) const;
    // Marks an index returned by check as received.
    void accept(int64_t index);
    int64_t highest() const { return highest_; }

   private:
    int64_t highest_ = -1;  // -1: nothing received yet
    uint64_t seen_ = 0;     // bit i: highest_ - i was received
};

#endif
