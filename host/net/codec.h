// Voice codecs of the call: Opus (RFC 7587: a 48 kHz RTP clock whatever the
// coded bandwidth) or L16 (16-bit big-endian PCM at the network rate, RFC
// 3551). Frames are 20 ms of mono samples at the network rate.
#ifndef DRAVIK_HOST_NET_CODEC_H
#define DRAVIK_HOST_NET_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

enum class CodecKind { Opus, L16 };

struct CodecSettings {
    CodecKind kind = CodecKind::Opus;
    int rate = 16000;  // network rate: Opus takes 8, 12, 16, 24 or 48 kHz
    // The rate the encoder's choices of band and FEC see. Told to expect
    // 20 % loss, Opus 1.3 keeps wideband with in-band FEC only from about
    // 20 kbit/s; below that it codes mediumband (6 kHz) to make room for the
    // FEC.
    int opus_bitrate = 24000;     // bits per second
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

uint8_t payload_type_of(CodecKind kind);
bool is_known_payload_type(uint8_t type);
// RTP timestamp units of one 20 ms frame.
uint32_t timestamp_step(uint8_t payload_type, int rate);

// The largest payload of one frame.
constexpr size_t kMaxPayload = 4096;

class VoiceEncoder {
   public:
    virtual ~VoiceEncoder() = default;
    // Encodes one frame (rate / 50 samples); returns the payload length, 0 on failure.
    virtual size_t encode(const int16_t *frame, uint8_t *payload, size_t capacity) = 0;
};

class VoiceDecoder {
   public:
    virtual ~VoiceDecoder() = default;
    // Decodes a payload into one frame; false when it is not a valid frame.
    virtual bool decode(const uint8_t *payload, size_t length, int16_t *frame) = 0;
    // Fills a frame whose packet is missing.
    virtual void conceal(int16_t *frame) = 0;
    // Rebuilds a missing frame from the redundancy carried by the packet
    // that follows it; false when that packet carries none.
    virtual bool recover(const uint8_t *next_payload, size_t length, int16_t *frame) = 0;
};

std::unique_ptr<VoiceEncoder> make_encoder(const CodecSettings &settings, std::string *error);
// A decoder for streams of `payload_type`, writing frames at `rate`.
std::unique_ptr<VoiceDecoder> make_decoder(uint8_t payload_type, int rate);

#endif
