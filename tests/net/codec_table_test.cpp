// The codec table: each codec found by its kind, name and payload type, its
// RTP clock and rates as the streams use them, and the encoder and decoder
// refusing a rate their codec does not take.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "net/codec.h"
#include "net/rtp.h"

namespace {

TEST(CodecTable, EveryRowIsFoundByItsKindNameAndPayloadType) {
    std::set<std::string> names;
    std::set<int> types;
    ASSERT_FALSE(codec_table().empty());
    EXPECT_EQ(codec_table().front()->kind, CodecKind::Opus);  // the default first
    for (const CodecRow *row : codec_table()) {
        SCOPED_TRACE(row->name);
        EXPECT_TRUE(names.insert(row->name).second);
        EXPECT_TRUE(types.insert(row->payload_type).second);
        EXPECT_EQ(find_codec(row->kind), row);
        EXPECT_EQ(find_codec(std::string(row->name)), row);
        EXPECT_EQ(find_codec(row->payload_type), row);
        EXPECT_TRUE(is_known_payload_type(row->payload_type));
        EXPECT_NE(row->make_encoder, nullptr);
        EXPECT_NE(row->make_decoder, nullptr);
    }
    EXPECT_EQ(find_codec(std::string("g711")), nullptr);
    EXPECT_EQ(find_codec(static_cast<uint8_t>(0)), nullptr);
    EXPECT_FALSE(is_known_payload_type(0));
}

// Clocks, steps and factories per codec, rate and frame length; a frame
// encoded at either length tells its length from its payload, and only a
// decoder of that length takes it.
TEST(CodecTable, ClocksRatesAndFactoriesFollowTheRows) {
    struct Case {
        CodecKind kind;
        uint8_t payload_type;
        int rate, frame_ms;
        uint32_t clock, step;
        std::string rate_error;  // empty: the codec takes the rate
    };
    const std::string opus_rates = "Opus needs a network rate of 8000, 12000, 16000, 24000 or 48000 Hz";
    const Case cases[] = {
        {CodecKind::Opus, kPayloadOpus, 16000, 20, 48000, 960, ""},
        {CodecKind::Opus, kPayloadOpus, 16000, 10, 48000, 480, ""},
        {CodecKind::Opus, kPayloadOpus, 8000, 20, 48000, 960, ""},
        {CodecKind::Opus, kPayloadOpus, 48000, 10, 48000, 480, ""},
        {CodecKind::Opus, kPayloadOpus, 32000, 20, 48000, 960, opus_rates},
        {CodecKind::L16, kPayloadL16, 16000, 20, 16000, 320, ""},
        {CodecKind::L16, kPayloadL16, 16000, 10, 16000, 160, ""},
        {CodecKind::L16, kPayloadL16, 32000, 20, 32000, 640, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.payload_type) + " at " + std::to_string(c.rate) + ", " +
                     std::to_string(c.frame_ms) + " ms");
        EXPECT_EQ(payload_type_of(c.kind), c.payload_type);
        EXPECT_EQ(rtp_clock(c.payload_type, c.rate), c.clock);
        EXPECT_EQ(timestamp_step(c.payload_type, c.rate, c.frame_ms), c.step);
        EXPECT_EQ(check_codec_rate(*find_codec(c.kind), c.rate), c.rate_error);
        CodecSettings settings;
        settings.kind = c.kind;
        settings.rate = c.rate;
        settings.frame_ms = c.frame_ms;
        std::string error;
        const bool takes = c.rate_error.empty();
        const std::unique_ptr<VoiceEncoder> encoder = make_encoder(settings, &error);
        EXPECT_EQ(encoder != nullptr, takes);
        EXPECT_EQ(error, c.rate_error);
        const int samples = frame_samples_at(c.rate, c.frame_ms);
        EXPECT_EQ(make_decoder(c.payload_type, c.rate, samples) != nullptr, takes);
        if (!takes) continue;
        const std::vector<int16_t> frame(static_cast<size_t>(samples), 100);
        std::vector<uint8_t> payload(kMaxPayload);
        payload.resize(encoder->encode(frame.data(), payload.data(), payload.size()));
        ASSERT_FALSE(payload.empty());
        EXPECT_EQ(payload_samples(c.payload_type, payload.data(), payload.size(), c.rate), samples);
        std::vector<int16_t> decoded(static_cast<size_t>(2 * samples));
        EXPECT_TRUE(make_decoder(c.payload_type, c.rate, samples)
                        ->decode(payload.data(), payload.size(), decoded.data()));
        const int other = frame_samples_at(c.rate, c.frame_ms == 10 ? 20 : 10);
        EXPECT_FALSE(make_decoder(c.payload_type, c.rate, other)
                         ->decode(payload.data(), payload.size(), decoded.data()));
    }
    const uint8_t odd[3] = {1, 2, 3};
    EXPECT_EQ(payload_samples(kPayloadL16, odd, sizeof odd, 16000), 0);
}

}  // namespace
