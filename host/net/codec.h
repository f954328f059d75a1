// Voice codecs of the call, one row each in a table (codec_table.cpp; each
// codec in its own file under codecs/): Opus and L16. Frames are 10 or 20 ms
// of mono samples at the network rate, one frame per packet.
#ifndef DRAVIK_HOST_NET_CODEC_H
#define DRAVIK_HOST_NET_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

enum class CodecKind { Opus, L16 };

// The frame lengths a call takes, in milliseconds.
constexpr int kFrameMsChoices[] = {10, 20};
constexpr int kDefaultFrameMs = 20;

// Samples in a frame of `frame_ms` at `rate` Hz (whole with a rate that is
// a multiple of 1000 / frame_ms).
constexpr int frame_samples_at(int rate, int frame_ms) {
    return static_cast<int>(static_cast<long>(rate) * frame_ms / 1000);
}

// Which Opus application the encoder runs: VoIP (its own speech processing,
// SILK with in-band FEC, 6.5 ms of look-ahead) or restricted low delay
// (CELT only: 2.5 ms of look-ahead, no in-band FEC). The call's canceller and
// suppressor already ran before the encoder; kAuto takes low delay with
// 10 ms frames and VoIP with 20 ms.
enum class OpusApplication { kAuto, kVoip, kLowDelay };

struct CodecSettings {
    CodecKind kind = CodecKind::Opus;
    int rate = 16000;                // network rate, one the codec's row takes
    int frame_ms = kDefaultFrameMs;  // one of kFrameMsChoices
    OpusApplication opus_application = OpusApplication::kAuto;
    // The rate the encoder's choices of band and FEC see. Told to expect
    // 20 % loss, Opus 1.3 keeps wideband with in-band FEC only from about
    // 20 kbit/s; below that it codes mediumband (6 kHz) to make room for the
    // FEC. 0: by the application (opus_bits_per_second).
    int opus_bitrate = 0;         // bits per second
    int opus_expected_loss = 20;  // percent; sizes the in-band FEC
    // The most one frame's payload may take (0: no cap). Speech fills it, so
    // it, not the bit rate, sets the stream's rate while someone talks: 47
    // bytes make a 97-byte IPv4 datagram with the RTP header and the tag,
    // 38.8 kbit/s at 50 packets a second.
    int opus_max_payload = 47;  // bytes
    // 0..10. For speech at 16 kHz, 3 takes three quarters of 5's encoding
    // time (a third of 10's) with an SNR within half a dB of both; at 1 and
    // below Opus 1.3 narrows the band.
    int opus_complexity = 3;
};

// The Opus bit rate of `s`: its opus_bitrate, or by default 24000 for the
// VoIP application (wideband with in-band FEC needs about 20 kbit/s) and
// 16000 for the restricted low-delay one (CELT, no FEC), which 10 ms frames
// take: a stream of 10 ms packets then stays under 56 kbit/s with its IP,
// UDP and RTP headers and tag (40 kbit/s of them at 100 packets a second).
int opus_bits_per_second(const CodecSettings &s);

// The largest payload of one frame.
constexpr size_t kMaxPayload = 4096;

class VoiceEncoder {
   public:
    virtual ~VoiceEncoder() = default;
    // Encodes one frame (CodecSettings::frame_ms of samples); returns the
    // payload length, 0 on failure.
    virtual size_t encode(const int16_t *frame, uint8_t *payload, size_t capacity) = 0;
};

class VoiceDecoder {
   public:
    virtual ~VoiceDecoder() = default;
    // Decodes a payload into one frame (the decoder's frame length); false
    // when it is not a valid frame of that length.
    virtual bool decode(const uint8_t *payload, size_t length, int16_t *frame) = 0;
    // Fills a frame whose packet is missing.
    virtual void conceal(int16_t *frame) = 0;
    // Rebuilds a missing frame from the redundancy carried by the packet
    // that follows it; false when that packet carries none.
    virtual bool recover(const uint8_t *next_payload, size_t length, int16_t *frame) = 0;
    // Whether a payload carries redundancy for the frame before it.
    virtual bool carries_redundancy(const uint8_t *, size_t) const { return false; }
};

// One codec: everything the call knows of it.
struct CodecRow {
    const char *name;     // as the command line names it
    const char *title;    // as messages name it
    const char *summary;  // what it does, for the help
    CodecKind kind;
    uint8_t payload_type;    // dynamic RTP payload type (RFC 3551 section 3)
    uint32_t rtp_clock;      // RTP timestamp units per second; 0: the network rate
    std::vector<int> rates;  // network rates it takes, in Hz; empty: any
    // Factories; the settings' rate and the decoder's are ones it takes.
    std::unique_ptr<VoiceEncoder> (*make_encoder)(const CodecSettings &settings, std::string *error);
    std::unique_ptr<VoiceDecoder> (*make_decoder)(int rate, int frame_samples);
    // Samples at the network rate `rate` that a payload holds; 0 when it is
    // not one frame of a length the codec sends.
    int (*payload_samples)(const uint8_t *payload, size_t length, int rate);
    // As SDP names it (a=rtpmap:<pt> <sdp_name>/<clock>/<channels>) and its
    // a=fmtp parameters (null: none).
    const char *sdp_name;
    int sdp_channels;
    const char *sdp_fmtp;
};

// Every codec, the default first.
const std::vector<const CodecRow *> &codec_table();
// The row of a codec; null when there is none.
const CodecRow *find_codec(CodecKind kind);
const CodecRow *find_codec(uint8_t payload_type);
const CodecRow *find_codec(const std::string &name);
// Empty when `codec` takes the network rate `rate`; else what it needs.
std::string check_codec_rate(const CodecRow &codec, long rate);

uint8_t payload_type_of(CodecKind kind);
bool is_known_payload_type(uint8_t type);
// RTP timestamp units per second, and of one frame of `frame_ms`, for a
// stream of `payload_type` at the network rate `rate`.
uint32_t rtp_clock(uint8_t payload_type, int rate);
uint32_t timestamp_step(uint8_t payload_type, int rate, int frame_ms = kDefaultFrameMs);
// Whether a call takes frames of `frame_ms` (kFrameMsChoices).
bool is_frame_ms(long frame_ms);

// Null, with the reason, when the codec does not take the settings' rate or
// cannot be set up.
std::unique_ptr<VoiceEncoder> make_encoder(const CodecSettings &settings, std::string *error);
// A decoder for streams of `payload_type`, writing frames of
// `frame_samples` at `rate` (default: 20 ms); null when the type is unknown
// or its codec does not take the rate.
std::unique_ptr<VoiceDecoder> make_decoder(uint8_t payload_type, int rate, int frame_samples = 0);
// Samples at `rate` in a payload of `payload_type`: the sender's frame
// length; 0 when the type is unknown or the payload is not one frame of a
// length the codec sends.
int payload_samples(uint8_t payload_type, const uint8_t *payload, size_t length, int rate);

#endif
