#include "net/rtp.h"

#include <initializer_list>

namespace {

constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint8_t kStampElementId = 1;
constexpr uint8_t kStagesElementId = 2;
constexpr size_t kStagesBytes = 10;

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Looks for the stamp element among the one-byte extension elements.
void read_stamp(const uint8_t *elements, size_t length, RtpHeader *header) {
    size_t i = 0;
    while (i < length) {
        const uint8_t id = elements[i] >> 4;
        if (id == 0) {  // padding byte
            ++i;
            continue;
        }
        if (id == 15) return;  // reserved: stop reading
        const size_t size = (elements[i] & 0x0F) + 1u;
        if (i + 1 + size > length) return;
        if (id == kStampElementId && size == 8) {
            uint64_t stamp = 0;
            for (size_t b = 0; b < 8; ++b) stamp = stamp << 8 | elements[i + 1 + b];
            header->has_stamp = true;
            header->stamp_ns = stamp;
        }
        if (id == kStagesElementId && size == kStagesBytes) {
            const uint8_t *e = elements + i + 1;
            StampStages &s = header->stages;
            for (uint16_t *field : {&s.capture, &s.framing, &s.processing, &s.onset_back, &s.next_frame}) {
                *field = get16(e);
                e += 2;
            }
            header->has_stages = true;
        }
        i += 1 + size;
    }
}

}  // namespace

const char *reject_name(Reject cause) {
    switch (cause) {
        case Reject::TooShort: return "too short";
        case Reject::TooLong: return "too long";
        case Reject::BadVersion: return "bad version";
        case Reject::Malformed: return "malformed";
        case Reject::UnknownPayloadType: return "unknown payload type";
        case Reject::BadTag: return "bad tag";
        case Reject::Replay: return "replay";
        case Reject::DecryptRejected: return "decrypt rejected";
        case Reject::DecodeFailed: return "decode failed";
        case Reject::StreamLimit: return "stream limit";
        case Reject::UnknownStream: return "unknown stream";
        case Reject::StaleHello: return "stale handshake";
        case Reject::SsrcCollision: return "ssrc collision";
        case Reject::NoKey: return "no key";
        case Reject::Unsupported: return "unsupported";
        case Reject::SframeMalformed: return "sframe malformed";
        case Reject::SframeBadTag: return "sframe bad tag";
        case Reject::SframeReplay: return "sframe replay";
        case Reject::SframeKidChanged: return "sframe kid changed";
        case Reject::Count: break;
    }
    return "?";
}

size_t write_rtp_header(const RtpHeader &header, uint8_t *out) {
    out[0] = static_cast<uint8_t>(2u << 6 | (header.has_stamp ? 0x10 : 0));
    out[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F));
    put16(out + 2, header.sequence);
    put32(out + 4, header.timestamp);
    put32(out + 8, header.ssrc);
    if (!header.has_stamp) return kRtpHeaderBytes;
    uint8_t *ext = out + kRtpHeaderBytes;
    put16(ext, kOneByteProfile);
    put16(ext + 2, header.has_stages ? 5 : 3);  // words of elements
    ext[4] = kStampElementId << 4 | (8 - 1);    // element id, length - 1
    for (int b = 0; b < 8; ++b) ext[5 + b] = static_cast<uint8_t>(header.stamp_ns >> (56 - 8 * b));
    if (!header.has_stages) {
        ext[13] = ext[14] = ext[15] = 0;
        return kRtpHeaderBytes + kStampExtensionBytes;
    }
    ext[13] = kStagesElementId << 4 | (kStagesBytes - 1);
    uint8_t *e = ext + 14;
    const StampStages &s = header.stages;
    for (uint16_t field : {s.capture, s.framing, s.processing, s.onset_back, s.next_frame}) {
        put16(e, field);
        e += 2;
    }
    return kRtpHeaderBytes + kStagesExtensionBytes;
}

bool parse_rtp_header(const uint8_t *data, size_t length, RtpHeader *header, size_t *header_bytes,
                      Reject *cause) {
    if (length < kRtpHeaderBytes) {
        *cause = Reject::TooShort;
        return false;
    }
    if (data[0] >> 6 != 2) {
        *cause = Reject::BadVersion;
        return false;
    }
    if (data[0] & 0x20) {  // RTP padding: never sent, the cipher pads
        *cause = Reject::Malformed;
        return false;
    }
    *header = RtpHeader{};
    header->marker = (data[1] & 0x80) != 0;
    header->payload_type = data[1] & 0x7F;
    header->sequence = get16(data + 2);
    header->timestamp = get32(data + 4);
    header->ssrc = get32(data + 8);
    size_t at = kRtpHeaderBytes + 4u * (data[0] & 0x0F);  // CSRC list, skipped
    if (data[0] & 0x10) {
        if (at + 4 > length) {
            *cause = Reject::Malformed;
            return false;
        }
        const uint16_t profile = get16(data + at);
        const size_t words = get16(data + at + 2);
        if (at + 4 + 4 * words > length) {
            *cause = Reject::Malformed;
            return false;
        }
        if (profile == kOneByteProfile) read_stamp(data + at + 4, 4 * words, header);
        at += 4 + 4 * words;
    }
    if (at > length) {
        *cause = Reject::Malformed;
        return false;
    }
    *header_bytes = at;
    return true;
}
