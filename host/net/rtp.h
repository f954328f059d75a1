// RTP framing of voice packets (RFC 3550 fixed header, written and read by
// hand) and the reasons a received datagram is dropped.
//
// A packet on the wire:
//   RTP header   12 bytes: V=2, P=0, X, CC=0, M, PT, sequence, timestamp, SSRC
//   [extension]  16 bytes, only when X is set: RFC 8285 one-byte header
//                (0xBEDE, 3 words) with element 1 = the sender's CLOCK_MONOTONIC
//                stamp in nanoseconds (8 bytes, big-endian), then 3 bytes of 0;
//                or 24 bytes (5 words) with element 2 after element 1: the
//                sender's stages of the stamped click (StampStages, 5 x 16 bits)
//   ciphertext   the codec payload under the packet cipher (as long as it)
//   tag          10 bytes: HMAC-SHA-256 over header, ciphertext and the
//                packet's roll-over counter, truncated (net/protect.h)
// Multi-byte fields are big-endian (network order).
#ifndef DRAVIK_HOST_NET_RTP_H
#define DRAVIK_HOST_NET_RTP_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kRtpHeaderBytes = 12;
constexpr size_t kStampExtensionBytes = 16;
constexpr size_t kStagesExtensionBytes = 24;  // the stamp and its stages
constexpr size_t kTagBytes = 10;
constexpr size_t kCipherBlock = 16;
// A payload holds less than 4096 bytes; the largest datagram accepted
// leaves room for a header with CSRCs and extensions.
constexpr size_t kMaxCiphertext = 4096;
constexpr size_t kMaxDatagram = 4400;
constexpr size_t kMinDatagram = kRtpHeaderBytes + 1 + kTagBytes;

// Dynamic payload types (RFC 3551 section 3): the codec of a stream.
constexpr uint8_t kPayloadOpus = 111;
constexpr uint8_t kPayloadL16 = 112;

// Where the stamped click went on its way out (the latency probe's stage
// table, call/probe.h). Times in units of 10 us, from the click's onset at
// the microphone; positions in samples of the network rate.
struct StampStages {
    uint16_t capture = 0;     // until its device period was delivered
    uint16_t framing = 0;     // until its frame was taken for processing
    uint16_t processing = 0;  // until it was handed to the encoder
    // Samples from the onset, as handed to the encoder, to this packet's
    // RTP timestamp; and the time from the send of the frame holding the
    // onset to the send of the frame after it.
    uint16_t onset_back = 0;
    uint16_t next_frame = 0;
};

// The latency probe's stamp for a packet: the click's onset (low bits its
// code, call/probe.h; 0: no stamp) and, when known, its sender's stages.
struct ProbeStamp {
    uint64_t ns = 0;
    bool has_stages = false;
    StampStages stages;
};

struct RtpHeader {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool has_stamp = false;  // carries the sender's monotonic stamp (latency probes)
    uint64_t stamp_ns = 0;
    bool has_stages = false;  // with the stamp only
    StampStages stages;
};

// Why a datagram was dropped. Every datagram that is not played is counted
// under exactly one of these.
enum class Reject : int {
    TooShort,
    TooLong,
    BadVersion,
    Malformed,  // padding bit, or CSRC list / extension running past the end
    UnknownPayloadType,
    BadTag,
    Replay,
    DecryptRejected,
    DecodeFailed,
    StreamLimit,    // a new, authentic stream beyond the number tracked
    UnknownStream,  // an SSRC whose keys this call never announced (another call's packet)
    StaleHello,     // an authentic handshake message that answers another call
    SsrcCollision,  // a stream announced with an SSRC another stream already has
    NoKey,          // SRTP with no key for the far side's streams (no --sdp-in), or a key used up
    Unsupported,    // a packet kind the protection does not carry (RTCP under dravik)
    // End-to-end frames (net/sframe.h): too short for header and tag; a tag
    // that does not verify under the KID's key; a CTR the KID used already,
    // or a KID gone; a KID other than its stream's.
    SframeMalformed,
    SframeBadTag,
    SframeReplay,
    SframeKidChanged,
    Count
};
constexpr int kRejectCauses = static_cast<int>(Reject::Count);
const char *reject_name(Reject cause);

// Writes the header (12 bytes, 28 with the stamp extension, 36 with the
// stamp and its stages) to `out`, which must hold 36 bytes. Returns the number of bytes written.
size_t write_rtp_header(const RtpHeader &header, uint8_t *out);

// Reads the header of a datagram of `length` bytes. On success returns true
// and sets `header` and `header_bytes` (where the payload starts); otherwise
// sets `cause`. Checks only the header: lengths of the payload and tag are
// the caller's.
bool parse_rtp_header(const uint8_t *data, size_t length, RtpHeader *header, size_t *header_bytes,
                      Reject *cause);

#endif
