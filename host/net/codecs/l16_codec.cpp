// L16 (RFC 3551): 16-bit big-endian PCM at the network rate, exact.
#include <string.h>

#include "net/codec.h"
#include "net/rtp.h"

namespace {

class L16Encoder final : public VoiceEncoder {
   public:
    explicit L16Encoder(int frame) : frame_(frame) {}
    size_t encode(const int16_t *frame, uint8_t *payload, size_t capacity) override {
        const size_t bytes = 2u * static_cast<size_t>(frame_);
        if (bytes > capacity) return 0;
        for (int i = 0; i < frame_; ++i) {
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

std::unique_ptr<VoiceEncoder> make_l16_encoder(const CodecSettings &s, std::string *) {
    return std::make_unique<L16Encoder>(frame_samples_at(s.rate, s.frame_ms));
}

std::unique_ptr<VoiceDecoder> make_l16_decoder(int, int frame) { return std::make_unique<L16Decoder>(frame); }

// Two bytes a sample: one frame of 10 or 20 ms.
int l16_payload_samples(const uint8_t *, size_t length, int rate) {
    for (int ms : kFrameMsChoices)
        if (length == 2u * static_cast<size_t>(frame_samples_at(rate, ms))) return frame_samples_at(rate, ms);
    return 0;
}

}  // namespace

const CodecRow &l16_codec() {
    static const CodecRow row{"l16", "L16", "exact PCM",      CodecKind::L16,   kPayloadL16,
                              0,     {},    make_l16_encoder, make_l16_decoder, l16_payload_samples,
                              "L16", 1,     nullptr};
    return row;
}
