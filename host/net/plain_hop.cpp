#include "net/plain_hop.h"

#include <string.h>

size_t write_plain_packet(const RtpHeader &header, const uint8_t *payload, size_t length, uint8_t *out) {
    if (length == 0 || length >= kMaxCiphertext) return 0;
    const size_t n = write_rtp_header(header, out);
    memcpy(out + n, payload, length);
    return n + length;
}

bool parse_plain_packet(const uint8_t *datagram, size_t length, bool (*known_type)(uint8_t), PlainPacket *out,
                        Reject *cause) {
    if (length < kRtpHeaderBytes + 1) {
        *cause = Reject::TooShort;
        return false;
    }
    if (length > kMaxDatagram) {
        *cause = Reject::TooLong;
        return false;
    }
    size_t header_bytes = 0;
    if (!parse_rtp_header(datagram, length, &out->header, &header_bytes, cause)) return false;
    if (header_bytes >= length) {
        *cause = Reject::TooShort;
        return false;
    }
    if (length - header_bytes >= kMaxCiphertext) {
        *cause = Reject::TooLong;
        return false;
    }
    if (!known_type(out->header.payload_type)) {
        *cause = Reject::UnknownPayloadType;
        return false;
    }
    out->payload = datagram + header_bytes;
    out->payload_bytes = length - header_bytes;
    return true;
}
