// Session descriptions (SDP, RFC 8866) of a call's audio stream, for
// offer/answer between files (RFC 3264): `--sdp-out` writes this endpoint's,
// `--sdp-in` takes the far side's. SRTP keys travel in a=crypto lines
// (SDES, RFC 4568): each side's line holds the key it sends with.
//
// What is written (one audio stream, the codec this endpoint sends; it
// takes either codec of the codec table, but some readers, ffmpeg among
// them, take one payload type per stream and one a=rtpmap line):
//   v=0, o=, s=, c=, t=0 0
//   m=audio <port> RTP/SAVP <pt>        (RTP/AVP under --protect none)
//   a=rtpmap:<pt> <name>/<clock>/<channels>, a=fmtp for Opus
//   a=ptime:20, a=ssrc:<ssrc> cname:<cname>, a=extmap:1 <stamp URI>,
//   a=rtcp-mux, a=crypto:1 <suite> inline:<base64 key||salt>
// What is read: the first m=audio section, its (or the session's) c= line,
// rtpmap, ptime, extmap and crypto lines; the rest is skipped. Bad input of
// any kind gets a reason, never a crash (the parser is fuzzed).
#ifndef DRAVIK_HOST_NET_SDP_H
#define DRAVIK_HOST_NET_SDP_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "net/codec.h"
#include "net/protection.h"

// The URI naming the sender's monotonic stamp extension (net/rtp.h).
extern const char kStampExtensionUri[];
// The extension element id the stamp is written under.
constexpr int kStampExtensionId = 1;
// The most text a description may hold.
constexpr size_t kMaxSdpBytes = 65536;

struct SdpCrypto {
    int tag = 0;
    SrtpSuite suite = SrtpSuite::AeadAes128Gcm;
    std::vector<uint8_t> key;  // master key || master salt, srtp_key_bytes(suite)
};

struct SdpPayload {
    uint8_t payload_type = 0;
    std::string encoding;  // as written, e.g. "opus", "L16"
    uint32_t clock = 0;
    int channels = 1;
};

struct SessionDescription {
    std::string address;  // c= (the media section's, else the session's)
    bool ipv6 = false;
    int port = 0;
    std::string proto;                 // e.g. "RTP/SAVP"
    std::vector<uint8_t> formats;      // the m= line's payload types
    std::vector<SdpPayload> payloads;  // rtpmap lines
    int ptime_ms = 0;                  // 0: not given
    int stamp_extension_id = 0;        // 0: not offered
    uint32_t ssrc = 0;
    std::string cname;
    bool rtcp_mux = false;
    std::vector<SdpCrypto> crypto;          // the lines whose suite is taken here, in order
    std::vector<std::string> other_suites;  // suites offered that are not taken here
};

// Parses `text`; false with the reason when it is no usable description.
bool parse_sdp(const std::string &text, SessionDescription *out, std::string *error);
// The most m=audio sections parse_sdp_sections takes.
constexpr size_t kMaxSdpSections = 64;
// Parses every m=audio section of `text` (with the session's lines), in
// order, as parse_sdp does the first; false with the reason when one is no
// usable description or there are more than kMaxSdpSections.
bool parse_sdp_sections(const std::string &text, std::vector<SessionDescription> *out, std::string *error);
// The description's text; `session_id` names the session in o=.
std::string format_sdp(const SessionDescription &d, uint64_t session_id);

// What the SDP files settle for a networked call.
struct MediaTerms {
    ProtectionKind protect = ProtectionKind::Dravik;
    bool protect_chosen = false;  // --protect given
    SrtpSuite suite = SrtpSuite::AeadAes128Gcm;
    bool suite_chosen = false;  // --srtp-suite given
    std::string sdp_out, sdp_in;
    // From --sdp-in: the far side's sending key (srtp) and the codec each of
    // its payload types carries (0: none); and the payload type this
    // endpoint sends its codec under.
    bool far_pending = false;  // --sdp-in is not there yet: it is taken once it is
    bool have_far_key = false;
    std::array<uint8_t, kMaxSrtpKeyBytes> far_key{};
    bool have_far_types = false;
    std::array<uint8_t, 128> codec_of{};
    uint8_t send_payload_type = 0;  // 0: the codec's own
    // --sdp-streams: the description of the further streams a forwarding
    // server relays here, one m=audio section each, taken with --sdp-in;
    // from it, each section's SRTP key (the server's, for that leg).
    std::string sdp_streams;
    std::vector<SrtpKey> stream_keys;
};

// Takes the SRTP key of every m=audio section of `text` into
// `terms->stream_keys`: each section's first a=crypto line in a suite taken
// here (any suite: a forwarding server's legs need not use this endpoint's).
// False with the reason when a section has none, is no SRTP stream, or
// `terms` does not protect with srtp.
bool take_stream_keys(const std::string &text, MediaTerms *terms, std::string *error);
// Reads --sdp-streams (when given) into `terms->stream_keys`; the file's
// text is wiped after.
bool read_stream_keys(MediaTerms *terms, std::string *error);
// Wipes the keys `terms` holds (the far side's and the streams').
void wipe_keys(MediaTerms *terms);

// Takes the far side's description `far` into `terms` for a call sending
// `codec` at the network rate `rate`: protection, suite, key, payload types.
// `peer` gets its address as "HOST:PORT" ("[HOST]:PORT" for IPv6). False
// with what differs when the codec, rate, frame length, protection or suite
// does not match.
bool take_far_description(const SessionDescription &far, CodecKind codec, int rate, MediaTerms *terms,
                          std::string *peer, std::string *error);

// This endpoint's description: listening on `address` (an IP literal) and
// `port`, sending `ssrc` with `cname` in `codec` at the network rate `rate`
// in frames of `frame_ms` (under the far side's payload type for it, when
// the terms have one), `send_key` (srtp_key_bytes of the terms' suite)
// under srtp.
SessionDescription own_description(const MediaTerms &terms, const std::string &address, int port,
                                   uint32_t ssrc, const std::string &cname, CodecKind codec, int rate,
                                   int frame_ms, const uint8_t *send_key);

// Reads a description file (at most kMaxSdpBytes).
bool read_sdp_file(const std::string &path, std::string *text, std::string *error);
// Writes `text` to `path` readable and writable by its owner only (0600),
// whole: it appears under its name only once complete.
bool write_sdp_file(const std::string &path, const std::string &text, std::string *error);

#endif
