// End-to-end protection of media frames with SFrame (RFC 9605), cipher
// suite AES_128_GCM_SHA256_128 (0x0004): each encoded frame becomes
// header || AES-128-GCM ciphertext || 16-byte tag, so a forwarding server
// that rewrites RTP headers (sequence numbers, SSRCs) neither reads the
// voice nor breaks its authentication.
//
// Header (RFC 9605 section 4.3): a config byte X|KKK|Y|CCC, then the KID
// bytes, then the CTR bytes, all big-endian. X=0: KKK is the KID (0..7);
// X=1: KKK+1 bytes of KID follow. Y and CCC the same for the CTR.
//
// Keys (RFC 9605 section 4.4.2), from a base key:
//   sframe_secret = HKDF-Extract("", base_key)
//   sframe_key    = HKDF-Expand(sframe_secret, "SFrame 1.0 Secret key " || KID (8) || suite (2), 16)
//   sframe_salt   = HKDF-Expand(sframe_secret, "SFrame 1.0 Secret salt " || KID (8) || suite (2), 12)
//   nonce         = sframe_salt XOR CTR (left-padded to 12 bytes)
//   AAD           = header || metadata
//
// A sender's base key in a call (16 bytes): HKDF-Expand of the call's key
// schedule (net/protect.h) with info "dravik sframe base" || KID (8 bytes).
// Every sender draws a fresh random 64-bit KID when it starts and counts
// its CTR from 0, so a (key, nonce) pair never repeats within a call, and
// across calls only if two streams ever drew the same KID from the key
// file's life (chance about n^2 / 2^65 for n streams). Any receiver with
// the key file derives a sender's key from the KID alone: no signalling
// passes through the forwarding server.
//
// Threads: a sender and a receiver each belong to one thread. Sealing and
// opening allocate nothing; a receiver derives a new KID's key on its
// first frame (HKDF, not on the per-frame path of a known KID).
#ifndef DRAVIK_HOST_NET_SFRAME_H
#define DRAVIK_HOST_NET_SFRAME_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "net/rtp.h"

struct evp_cipher_ctx_st;
class KeySchedule;

constexpr uint16_t kSframeSuite = 0x0004;  // AES_128_GCM_SHA256_128
constexpr size_t kSframeKeyBytes = 16;
constexpr size_t kSframeSaltBytes = 12;
constexpr size_t kSframeTagBytes = 16;
constexpr size_t kSframeMaxHeader = 17;
// The most a frame grows by: the longest header and the tag.
constexpr size_t kSframeOverhead = kSframeMaxHeader + kSframeTagBytes;

struct SframeHeader {
    uint64_t kid = 0;
    uint64_t ctr = 0;
};

// Writes the shortest header for `kid` and `ctr` to `out` (kSframeMaxHeader
// bytes); returns its length (1 to 17).
size_t write_sframe_header(uint64_t kid, uint64_t ctr, uint8_t *out);
// Reads the header at the start of `length` bytes; false when they end
// inside it. Sets `header` and `header_bytes`.
bool parse_sframe_header(const uint8_t *data, size_t length, SframeHeader *header, size_t *header_bytes);

// sframe_key and sframe_salt of `kid` from `base_key_length` bytes of base key.
bool derive_sframe_key(const uint8_t *base_key, size_t base_key_length, uint64_t kid,
                       uint8_t key[kSframeKeyBytes], uint8_t salt[kSframeSaltBytes]);
// The call's base key (kSframeKeyBytes) of sender `kid`.
bool sframe_base_key(const KeySchedule &keys, uint64_t kid, uint8_t base_key[kSframeKeyBytes]);

// The AEAD of one KID, for sealing and opening. Keys wiped on destruction.
class SframeKey {
   public:
    SframeKey();
    SframeKey(const SframeKey &) = delete;
    SframeKey &operator=(const SframeKey &) = delete;
    ~SframeKey();

    bool start(const uint8_t *base_key, size_t base_key_length, uint64_t kid);
    bool started() const { return started_; }
    uint64_t kid() const { return kid_; }

    // Writes header || ciphertext || tag of `length` bytes of `plain` under
    // `ctr` to `out` (`capacity` bytes). `metadata` (may be empty) is
    // authenticated, not sent. Returns the frame's length, 0 on failure.
    size_t seal(uint64_t ctr, const uint8_t *metadata, size_t metadata_length, const uint8_t *plain,
                size_t length, uint8_t *out, size_t capacity);
    // Decrypts the frame of `length` bytes whose header (`header_bytes`,
    // with `ctr`) was parsed, to `out` (length - header_bytes - tag bytes).
    // False when the tag does not verify.
    bool open(const uint8_t *frame, size_t length, size_t header_bytes, uint64_t ctr, const uint8_t *metadata,
              size_t metadata_length, uint8_t *out);

   private:
    void nonce(uint64_t ctr, uint8_t *out) const;

    evp_cipher_ctx_st *ctx_ = nullptr;
    bool started_ = false;
    uint64_t kid_ = 0;
    uint8_t key_[kSframeKeyBytes] = {};
    uint8_t salt_[kSframeSaltBytes] = {};
};

// This endpoint's sending side: its KID and counter.
class SframeSender {
   public:
    // `kid`: drawn fresh for the call (net/far_end.cpp).
    bool start(const KeySchedule &keys, uint64_t kid);
    uint64_t kid() const { return key_.kid(); }
    // Seals `length` bytes of `plain` to `out` (`capacity` bytes) under the
    // next CTR; 0 when it does not fit or the counter ran out.
    size_t seal(const uint8_t *plain, size_t length, uint8_t *out, size_t capacity);

   private:
    SframeKey key_;
    uint64_t ctr_ = 0;
};

// The CTRs taken of one KID: a sliding window of the 64 below the highest.
class CounterWindow {
   public:
    static constexpr uint64_t kSize = 64;
    bool fresh(uint64_t ctr) const;
    void accept(uint64_t ctr);

   private:
    bool any_ = false;
    uint64_t highest_ = 0;
    uint64_t seen_ = 0;  // bit i: highest_ - i was taken
};

// Every KID seen in the call, up to `capacity` at once; the one silent
// longest makes room for a new one, and its KID is never taken again (its
// counter window is gone).
class SframeReceiver {
   public:
    SframeReceiver(const KeySchedule &keys, size_t capacity);
    ~SframeReceiver();

    // Authenticates and decrypts `length` bytes of frame at `now_ns` to
    // `out` (length bytes); sets the plaintext length and its KID. False
    // with `cause` (SframeMalformed, SframeBadTag, SframeReplay).
    bool open(const uint8_t *frame, size_t length, int64_t now_ns, uint8_t *out, size_t *out_length,
              uint64_t *kid, Reject *cause);
    size_t kids() const;

   private:
    struct Entry;
    Entry *find(uint64_t kid);
    Entry *take_slot();
    bool retired(uint64_t kid) const;

    const KeySchedule &keys_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::unique_ptr<Entry> candidate_;  // a new KID's key, tried before it takes a slot
    std::vector<uint64_t> retired_;     // a ring of kRetired
    size_t retired_next_ = 0;
};

#endif
