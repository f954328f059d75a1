// The codec table: one row per codec, each defined beside its codec in codecs/.
#include <algorithm>
#include <iterator>

#include "net/codec.h"

const CodecRow &opus_codec();
const CodecRow &l16_codec();

const std::vector<const CodecRow *> &codec_table() {
    static const std::vector<const CodecRow *> rows = {&opus_codec(), &l16_codec()};
    return rows;
}

namespace {

template <typename Match>
const CodecRow *find_row(Match match) {
    for (const CodecRow *row : codec_table())
        if (match(*row)) return row;
    return nullptr;
}

bool takes_rate(const CodecRow &codec, long rate) {
    return codec.rates.empty() || std::count(codec.rates.begin(), codec.rates.end(), rate) > 0;
}

}  // namespace

const CodecRow *find_codec(CodecKind kind) {
    return find_row([kind](const CodecRow &row) { return row.kind == kind; });
}

const CodecRow *find_codec(uint8_t payload_type) {
    return find_row([payload_type](const CodecRow &row) { return row.payload_type == payload_type; });
}

const CodecRow *find_codec(const std::string &name) {
    return find_row([&name](const CodecRow &row) { return name == row.name; });
}

std::string check_codec_rate(const CodecRow &codec, long rate) {
    if (takes_rate(codec, rate)) return "";
    std::string list;
    for (size_t i = 0; i < codec.rates.size(); ++i) {
        if (i > 0) list += i + 1 == codec.rates.size() ? " or " : ", ";
        list += std::to_string(codec.rates[i]);
    }
    return std::string(codec.title) + " needs a network rate of " + list + " Hz";
}

uint8_t payload_type_of(CodecKind kind) { return find_codec(kind)->payload_type; }

bool is_known_payload_type(uint8_t type) { return find_codec(type) != nullptr; }

uint32_t rtp_clock(uint8_t payload_type, int rate) {
    const CodecRow *codec = find_codec(payload_type);
    return codec && codec->rtp_clock ? codec->rtp_clock : static_cast<uint32_t>(rate);
}

uint32_t timestamp_step(uint8_t payload_type, int rate, int frame_ms) {
    return static_cast<uint32_t>(frame_samples_at(static_cast<int>(rtp_clock(payload_type, rate)), frame_ms));
}

bool is_frame_ms(long frame_ms) {
    return std::count(std::begin(kFrameMsChoices), std::end(kFrameMsChoices), frame_ms) > 0;
}

std::unique_ptr<VoiceEncoder> make_encoder(const CodecSettings &settings, std::string *error) {
    const CodecRow *codec = find_codec(settings.kind);
    if (!codec) {
        *error = "no such codec";
        return nullptr;
    }
    const std::string wrong_rate = check_codec_rate(*codec, settings.rate);
    if (!wrong_rate.empty()) {
        *error = wrong_rate;
        return nullptr;
    }
    return codec->make_encoder(settings, error);
}

std::unique_ptr<VoiceDecoder> make_decoder(uint8_t payload_type, int rate, int frame_samples) {
    const CodecRow *codec = find_codec(payload_type);
    if (!codec || !takes_rate(*codec, rate)) return nullptr;
    return codec->make_decoder(rate,
                               frame_samples > 0 ? frame_samples : frame_samples_at(rate, kDefaultFrameMs));
}

int payload_samples(uint8_t payload_type, const uint8_t *payload, size_t length, int rate) {
    const CodecRow *codec = find_codec(payload_type);
    if (!codec || !takes_rate(*codec, rate) || length == 0) return 0;
    return codec->payload_samples(payload, length, rate);
}
