// `--protect none`: no protection on the hop, for calls through a server
// that rewrites RTP headers (sequence numbers, SSRCs). A datagram is the
// RTP header (net/rtp.h) and the payload as it is, with no tag; such a call
// carries its voice only under end-to-end protection (net/sframe.h), which
// authenticates every frame, so nothing unauthenticated is ever played.
// Nothing binds a datagram to its header or to this call's hop: a server on
// the path may reorder, drop, delay or renumber frames, never forge or
// replay one within the call.
#ifndef DRAVIK_HOST_NET_PLAIN_HOP_H
#define DRAVIK_HOST_NET_PLAIN_HOP_H

#include <stddef.h>
#include <stdint.h>

#include "net/rtp.h"

struct PlainPacket {
    RtpHeader header;
    const uint8_t *payload = nullptr;
    size_t payload_bytes = 0;
};

// Writes header and `length` payload bytes (1 to kMaxCiphertext - 1) to
// `out` (kMaxDatagram bytes); returns the datagram's length, 0 when the
// payload does not fit.
size_t write_plain_packet(const RtpHeader &header, const uint8_t *payload, size_t length, uint8_t *out);

// Checks length, header and payload type, in that order; `known_type` says
// which payload types the receiver decodes.
bool parse_plain_packet(const uint8_t *datagram, size_t length, bool (*known_type)(uint8_t), PlainPacket *out,
                        Reject *cause);

#endif
