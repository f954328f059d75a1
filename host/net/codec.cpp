/*
 * Converts 20 ms mono frames to RTP payloads and back, either through libopus or as plain
 * big-endian samples. The two factories check the rate, create the codec state and hand it to a
 * wrapper object that owns it until destruction. An Opus wrapper carries state from one frame to
 * the next, so each stream needs its own decoder, and its frames must be produced in playing
 * order. For each frame the caller uses one of decode, recover or conceal, and each success yields
 * exactly rate / 50 samples.
 */
#include "net/codec.h"

#include <opus/opus.h>
#include <string.h>

#include <algorithm>

#include "net/rtp.h"

namespace {

// Opus packet durations are measured on this clock whatever the output rate, so a 20 ms packet is
// 960 units even when it decodes to 320 samples at 16 kHz.
constexpr int kOpusClock = 48000;

class OpusVoiceEncoder final : public VoiceEncoder {
   public:
    OpusVoiceEncoder(OpusEncoder *encoder, int frame, size_t max_payload)
        : encoder_(encoder), frame_(frame), max_payload_(max_payload) {}
    ~OpusVoiceEncoder() override { opus_encoder_destroy(encoder_); }
    size_t encode(const int16_t *frame, uint8_t *payload, size_t capacity) override {
        // opus_encode codes the frame into at most the space it is given.
        const size_t space = max_payload_ ? std::min(capacity, max_payload_) : capacity;
        // The size limit holds even with a large buffer: capacity 4096 and a cap of 47 leave 47
        // bytes. Negative libopus error codes become 0, the interface's failure value.
        const opus_int32 n = opus_encode(encoder_, frame, frame_, payload, static_cast<opus_int32>(space));
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

   private:
    OpusEncoder *encoder_;
    int frame_;
    size_t max_payload_;
};

class OpusVoiceDecoder final : public VoiceDecoder {
   public:
    OpusVoiceDecoder(OpusDecoder *decoder, int frame) : decoder_(decoder), frame_(frame) {}
    ~OpusVoiceDecoder() override { opus_decoder_destroy(decoder_); }
    // An empty payload has to be refused up front, because opus_decode takes length 0 as a lost
    // packet and would return concealment as if it were decoded speech.
    bool decode(const uint8_t *payload, size_t length, int16_t *frame) override {
        // A payload must hold exactly one 20 ms frame.
        if (length == 0 || opus_packet_get_nb_samples(payload, static_cast<opus_int32>(length), kOpusClock) !=
                               kOpusClock / 50)
            return false;
        return opus_decode(decoder_, payload, static_cast<opus_int32>(length), frame, frame_, 0) == frame_;
    }
    void conceal(int16_t *frame) override {
        // A null packet asks libopus to extrapolate from its state. If that does not fill the
        // whole frame, silence does, so the caller never plays stale samples.
        if (opus_decode(decoder_, nullptr, 0, frame, frame_, 0) != frame_) memset(frame, 0, 2u * frame_);
    }
    // Call this before decoding next_payload itself, since the missing frame comes first in the
    // decoder's state. The redundancy test is needed because libopus falls back to concealment
    // when there is none and still returns a full frame, which would look like a recovery.
    bool recover(const uint8_t *next_payload, size_t length, int16_t *frame) override {
        if (length == 0 || opus_packet_get_nb_samples(next_payload, static_cast<opus_int32>(length),
                                                      kOpusClock) != kOpusClock / 50)
            return false;
        // Opus keeps no flag for "the packet held redundancy"; a packet with
        // LBRR data has it set in its SILK header, which the decoder reads.
        if (!has_redundancy(next_payload, length)) return false;
        // The final 1 selects the redundant copy of the previous frame instead of the packet's own
        // frame.
        return opus_decode(decoder_, next_payload, static_cast<opus_int32>(length), frame, frame_, 1) ==
               frame_;
    }

   private:
    // Whether a one-frame SILK or hybrid packet carries redundancy for the
    // frame before it: the LBRR flag, the bit after the VAD flag at the start
    // of the frame's range-coded data (RFC 6716 section 4.2.3), which for
    // these bits lie in the frame's first byte.
    static bool has_redundancy(const uint8_t *payload, size_t length) {
        // The top five bits of the first byte are the configuration, and 16 and up are CELT only.
        // A first byte of 0x48 gives 9, SILK wideband, and goes on; 0x80 gives 16 and stops here.
        if ((payload[0] >> 3) >= 16) return false;  // CELT only: no redundancy
        // An Opus packet holds at most 48 frames, so the parser cannot run past these arrays.
        const unsigned char *frames[48];
        opus_int16 sizes[48];
        const int count =
            opus_packet_parse(payload, static_cast<opus_int32>(length), nullptr, frames, sizes, nullptr);
        // Two 10 ms frames also make 20 ms and pass the duration test, but they are turned away
        // here because the flag position assumes a single frame.
        return count == 1 && sizes[0] > 0 && (frames[0][0] & 0x40) != 0;
    }

    OpusDecoder *decoder_;
    int frame_;
};

class L16Encoder final : public VoiceEncoder {
   public:
    explicit L16Encoder(int frame) : frame_(frame) {}
    size_t encode(const int16_t *frame, uint8_t *payload, size_t capacity) override {
        const size_t bytes = 2u * static_cast<size_t>(frame_);
        // A frame is written whole or not at all: at 16 kHz it needs 640 bytes.
        if (bytes > capacity) return 0;
        for (int i = 0; i < frame_; ++i) {
            // Going through unsigned keeps the two's complement bits for the shift: -2 becomes
            // 0xFFFE and is sent as FF, FE.
            const uint16_t v = static_cast<uint16_t>(frame[i]);
            payload[2 * i] = static_cast<uint8_t>(v >> 8);
            payload[2 * i + 1] = static_cast<uint8_t>(v);
        }
        return bytes;
    }

   private:
    int frame_;
};

class L16Decoder final : public VoiceDecoder {
   public:
    explicit L16Decoder(int frame) : frame_(frame) {}
    bool decode(const uint8_t *payload, size_t length, int16_t *frame) override {
        // The exact length is the only check raw samples allow. It catches a sender at another
        // rate: an 8 kHz frame has 320 bytes where a 16 kHz decoder expects 640.
        if (length != 2u * static_cast<size_t>(frame_)) return false;
        for (int i = 0; i < frame_; ++i)
            frame[i] = static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] << 8 | payload[2 * i + 1]));
        return true;
    }
    void conceal(int16_t *frame) override { memset(frame, 0, 2u * static_cast<size_t>(frame_)); }
    bool recover(const uint8_t *, size_t, int16_t *) override { return false; }

   private:
    int frame_;
};

}  // namespace

uint8_t payload_type_of(CodecKind kind) { return kind == CodecKind::Opus ? kPayloadOpus : kPayloadL16; }

bool is_known_payload_type(uint8_t type) { return type == kPayloadOpus || type == kPayloadL16; }

uint32_t timestamp_step(uint8_t payload_type, int rate) {
    // Opus steps by 960 at any network rate; L16 counts real samples, 320 at 16 kHz.
    return payload_type == kPayloadOpus ? kOpusClock / 50 : static_cast<uint32_t>(rate / 50);
}

std::unique_ptr<VoiceEncoder> make_encoder(const CodecSettings &s, std::string *error) {
    const int frame = s.rate / 50;
    // L16 is settled before the rate test because that restriction belongs to Opus alone.
    if (s.kind == CodecKind::L16) return std::make_unique<L16Encoder>(frame);
    if (!opus_takes_rate(s.rate)) {
        *error = "Opus needs a network rate of 8000, 12000, 16000, 24000 or 48000 Hz";
        return nullptr;
    }
    int status = 0;
    OpusEncoder *encoder = opus_encoder_create(s.rate, 1, OPUS_APPLICATION_VOIP, &status);
    if (!encoder || status != OPUS_OK) {
        *error = "cannot create the Opus encoder";
        return nullptr;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(s.opus_bitrate));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(s.opus_complexity));
    // Caps the coded audio at wideband even when the network rate is 24 or 48 kHz, so no bits go
    // to higher bands.
    opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    // In-band FEC needs this as well as the switch above: with an expected loss of 0, libopus adds
    // no redundancy.
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(s.opus_expected_loss));
    return std::make_unique<OpusVoiceEncoder>(encoder, frame, static_cast<size_t>(s.opus_max_payload));
}

std::unique_ptr<VoiceDecoder> make_decoder(uint8_t payload_type, int rate) {
    const int frame = rate / 50;
    if (payload_type == kPayloadL16) return std::make_unique<L16Decoder>(frame);
    // An unknown payload type or an unsuitable rate yields null, so callers must test the result.
    if (payload_type != kPayloadOpus || !opus_takes_rate(rate)) return nullptr;
    int status = 0;
    OpusDecoder *decoder = opus_decoder_create(rate, 1, &status);
    if (!decoder || status != OPUS_OK) return nullptr;
    return std::make_unique<OpusVoiceDecoder>(decoder, frame);
}

bool opus_takes_rate(int rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}
