// Session descriptions and the receiving path without a handshake. The first
// input byte picks what the rest is:
//   0  an SDP text: parsed, taken as the far side's description (both
//      codecs, each protection), and this endpoint's answer written and
//      parsed back; taken as a forwarding server's offer of streams, whose
//      keys then open the text as a packet
//   1  a raw datagram to a receiver under SRTP (AEAD_AES_128_GCM)
//   2  an RTP packet, header and payload from the input, protected with the
//      receiver's key: authentic, so that what follows authentication (the
//      header after decryption, payload types, the index estimate, the
//      decoders) meets any content; one of four SSRCs
//   3  the same under --protect none
//   4  frames played
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "net/protection.h"
#include "net/receiver.h"
#include "net/sdp.h"

namespace {

constexpr int64_t kFrameNs = 20'000'000;
const uint8_t kKey[kMaxSrtpKeyBytes] = {0x11, 0x22, 0x33};

struct Fixture {
    Fixture() {
        std::string error;
        srtp_in = make_srtp_protection(SrtpSuite::AeadAes128Gcm, kKey, false, &error);
        srtp_out = make_srtp_protection(SrtpSuite::AeadAes128Gcm, kKey, true, &error);
        plain = make_plain_protection();
        srtp = std::make_unique<Receiver>(srtp_in.get(), 16000, 1, 3, 2'000'000'000);
        none = std::make_unique<Receiver>(plain.get(), 16000, 1, 3, 2'000'000'000);
        std::array<uint8_t, 128> types{};
        types[96] = kPayloadOpus;
        types[97] = kPayloadL16;
        types[111] = kPayloadOpus;
        srtp->set_payload_types(types);
    }
    std::unique_ptr<Protection> srtp_in, srtp_out, plain;
    std::unique_ptr<Receiver> srtp, none;
    int64_t now = 0;
};

// The keys of every stream section, each an inbound leg; the text itself as
// a packet under them.
void stream_sections(const std::string &text) {
    MediaTerms terms;
    terms.protect = ProtectionKind::Srtp;
    std::string error;
    if (!take_stream_keys(text, &terms, &error)) return;
    std::unique_ptr<Protection> legs =
        make_srtp_inbound(terms.stream_keys.data(), terms.stream_keys.size(), &error);
    if (!legs) __builtin_trap();
    std::vector<uint8_t> packet(text.begin(), text.begin() + std::min(text.size(), kMaxDatagram));
    size_t n = packet.size();
    Reject cause;
    legs->unprotect_rtp(packet.data(), &n, &cause);
    wipe_keys(&terms);
}

void description(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    stream_sections(text);
    SessionDescription far;
    std::string error;
    if (!parse_sdp(text, &far, &error)) return;
    for (ProtectionKind kind : {ProtectionKind::Srtp, ProtectionKind::None}) {
        for (CodecKind codec : {CodecKind::Opus, CodecKind::L16}) {
            MediaTerms terms;
            terms.protect = kind;
            std::string peer;
            if (!take_far_description(far, codec, 16000, &terms, &peer, &error)) continue;
            for (int frame_ms : {10, 20}) {
                const SessionDescription own = own_description(terms, "127.0.0.1", 4000, 1, "fuzz", codec,
                                                               16000, frame_ms, terms.far_key.data());
                SessionDescription again;
                if (!parse_sdp(format_sdp(own, 1), &again, &error)) __builtin_trap();
            }
        }
    }
}

void authentic(Fixture *f, Receiver &receiver, Protection &out, const uint8_t *data, size_t size) {
    std::vector<uint8_t> packet(kMaxDatagram);
    size_t n = std::min(size, kMaxDatagram - kMaxProtectionOverhead - 200);
    memcpy(packet.data(), data, n);
    if (n >= 1) packet[0] = static_cast<uint8_t>(0x80 | (packet[0] & 0x1F));  // version 2, no padding
    // One of four SSRCs: libsrtp2 keeps a context for every SSRC it protects.
    if (n >= 12) {
        memset(packet.data() + 8, 0, 3);
        packet[11] &= 3;
    }
    if (!out.protect_rtp(packet.data(), &n, packet.size())) return;
    receiver.accept(packet.data(), n, -1, f->now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *f = new Fixture;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    f->now += kFrameNs;
    switch (mode % 5) {
        case 0: description(data, size); break;
        case 1: f->srtp->accept(data, size, -1, f->now); break;
        case 2: authentic(f, *f->srtp, *f->srtp_out, data, size); break;
        case 3: authentic(f, *f->none, *f->plain, data, size); break;
        default:
            for (int i = 0; i < (size ? data[0] & 7 : 1); ++i) {
                f->srtp->play(f->now + i * kFrameNs, [](uint32_t, const int16_t *) {});
                f->none->play(f->now + i * kFrameNs, [](uint32_t, const int16_t *) {});
            }
            f->srtp->rejected();
    }
    return 0;
}
