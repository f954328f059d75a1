// Opus (RFC 7587): a 48 kHz RTP clock whatever the coded bandwidth; one
// 10 or 20 ms frame per packet. In the VoIP application the packets carry
// in-band FEC the receiver can rebuild a lost frame from; in the restricted
// low-delay application (CELT only) they carry none.
#include <opus/opus.h>
#include <string.h>

#include <algorithm>

#include "net/codec.h"
#include "net/rtp.h"

namespace {

constexpr int kOpusClock = 48000;

class OpusVoiceEncoder final : public VoiceEncoder {
   public:
    OpusVoiceEncoder(OpusEncoder *encoder, int frame, size_t max_payload)
        : encoder_(encoder), frame_(frame), max_payload_(max_payload) {}
    ~OpusVoiceEncoder() override { opus_encoder_destroy(encoder_); }
    size_t encode(const int16_t *frame, uint8_t *payload, size_t capacity) override {
        // opus_encode codes the frame into at most the space it is given.
        const size_t space = max_payload_ ? std::min(capacity, max_payload_) : capacity;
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
    OpusVoiceDecoder(OpusDecoder *decoder, int rate, int frame)
        : decoder_(decoder), rate_(rate), frame_(frame) {}
    ~OpusVoiceDecoder() override { opus_decoder_destroy(decoder_); }
    bool decode(const uint8_t *payload, size_t length, int16_t *frame) override {
        // A payload must hold exactly one frame of this decoder's length.
        if (length == 0 ||
            opus_packet_get_nb_samples(payload, static_cast<opus_int32>(length), rate_) != frame_)
            return false;
        return opus_decode(decoder_, payload, static_cast<opus_int32>(length), frame, frame_, 0) == frame_;
    }
    void conceal(int16_t *frame) override {
        if (opus_decode(decoder_, nullptr, 0, frame, frame_, 0) != frame_) memset(frame, 0, 2u * frame_);
    }
    bool recover(const uint8_t *next_payload, size_t length, int16_t *frame) override {
        if (length == 0 ||
            opus_packet_get_nb_samples(next_payload, static_cast<opus_int32>(length), rate_) != frame_)
            return false;
        // Opus keeps no flag for "the packet held redundancy"; a packet with
        // LBRR data has it set in its SILK header, which the decoder reads.
        if (!has_redundancy(next_payload, length)) return false;
        return opus_decode(decoder_, next_payload, static_cast<opus_int32>(length), frame, frame_, 1) ==
               frame_;
    }

    bool carries_redundancy(const uint8_t *payload, size_t length) const override {
        return length > 0 && has_redundancy(payload, length);
    }

   private:
    // Whether a one-frame SILK or hybrid packet carries redundancy for the
    // frame before it: the LBRR flag, the bit after the VAD flag at the start
    // of the frame's range-coded data (RFC 6716 section 4.2.3), which for
    // these bits lie in the frame's first byte.
    static bool has_redundancy(const uint8_t *payload, size_t length) {
        if ((payload[0] >> 3) >= 16) return false;  // CELT only: no redundancy
        const unsigned char *frames[48];
        opus_int16 sizes[48];
        const int count =
            opus_packet_parse(payload, static_cast<opus_int32>(length), nullptr, frames, sizes, nullptr);
        return count == 1 && sizes[0] > 0 && (frames[0][0] & 0x40) != 0;
    }

    OpusDecoder *decoder_;
    int rate_;
    int frame_;
};

int opus_application(const CodecSettings &s) {
    switch (s.opus_application) {
        case OpusApplication::kVoip: return OPUS_APPLICATION_VOIP;
        case OpusApplication::kLowDelay: return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
        case OpusApplication::kAuto: break;
    }
    return s.frame_ms < 20 ? OPUS_APPLICATION_RESTRICTED_LOWDELAY : OPUS_APPLICATION_VOIP;
}

std::unique_ptr<VoiceEncoder> make_opus_encoder(const CodecSettings &s, std::string *error) {
    const int frame = frame_samples_at(s.rate, s.frame_ms);
    int status = 0;
    OpusEncoder *encoder = opus_encoder_create(s.rate, 1, opus_application(s), &status);
    if (!encoder || status != OPUS_OK) {
        *error = "cannot create the Opus encoder";
        return nullptr;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(opus_bits_per_second(s)));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(s.opus_complexity));
    opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(s.opus_expected_loss));
    return std::make_unique<OpusVoiceEncoder>(encoder, frame, static_cast<size_t>(s.opus_max_payload));
}

std::unique_ptr<VoiceDecoder> make_opus_decoder(int rate, int frame) {
    int status = 0;
    OpusDecoder *decoder = opus_decoder_create(rate, 1, &status);
    if (!decoder || status != OPUS_OK) return nullptr;
    return std::make_unique<OpusVoiceDecoder>(decoder, rate, frame);
}

// One frame of 10 or 20 ms.
int opus_payload_samples(const uint8_t *payload, size_t length, int rate) {
    const int samples = opus_packet_get_nb_samples(payload, static_cast<opus_int32>(length), rate);
    for (int ms : kFrameMsChoices)
        if (samples == frame_samples_at(rate, ms) &&
            opus_packet_get_nb_frames(payload, static_cast<opus_int32>(length)) == 1)
            return samples;
    return 0;
}

}  // namespace

int opus_bits_per_second(const CodecSettings &s) {
    if (s.opus_bitrate > 0) return s.opus_bitrate;
    return opus_application(s) == OPUS_APPLICATION_RESTRICTED_LOWDELAY ? 16000 : 24000;
}

const CodecRow &opus_codec() {
    static const CodecRow row{"opus",
                              "Opus",
                              "wideband; in-band FEC with 20 ms frames",
                              CodecKind::Opus,
                              kPayloadOpus,
                              kOpusClock,
                              {8000, 12000, 16000, 24000, 48000},
                              make_opus_encoder,
                              make_opus_decoder,
                              opus_payload_samples,
                              "opus",
                              2,
                              "useinbandfec=1;minptime=10"};
    return row;
}
