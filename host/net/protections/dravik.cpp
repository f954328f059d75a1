// The dravik format (net/protect.h) for one stream behind the protection
// interface: AES-256-CTR over the payload and a truncated HMAC-SHA-256 tag
// over header, ciphertext and roll-over counter; its RTCP under the
// stream's RTCP keys (net/rtcp_protect.h).
#include <string.h>

#include "net/protect.h"
#include "net/protection.h"
#include "net/rtcp_protect.h"

namespace {

class DravikProtection final : public Protection {
   public:
    bool start(const KeySchedule &keys, uint32_t ssrc, const uint8_t *nonce) {
        return keys_.start(keys, ssrc, nonce) && rtcp_.start(keys, ssrc, nonce);
    }

    ProtectionKind kind() const override { return ProtectionKind::Dravik; }

    bool protect_rtp(uint8_t *packet, size_t *length, size_t capacity) override {
        RtpHeader header;
        size_t header_bytes = 0;
        Reject cause = Reject::Malformed;
        if (!parse_rtp_header(packet, *length, &header, &header_bytes, &cause)) return false;
        const size_t payload = *length - header_bytes;
        if (payload == 0 || payload >= kMaxCiphertext || *length + kTagBytes > capacity) return false;
        // Packets go out in order: the index follows from the last one's.
        const int64_t index = sent_.estimate(header.sequence);
        sent_.accept(index);
        if (!keys_.crypt(index, packet + header_bytes, payload, packet + header_bytes, &scratch_))
            return false;
        uint8_t suffix[4];
        put_roc(roc_of(index), suffix);
        if (!keys_.tagger().tag(packet, *length, suffix, sizeof suffix, packet + *length)) return false;
        *length += kTagBytes;
        return true;
    }

    bool unprotect_rtp(uint8_t *packet, size_t *length, Reject *cause) override {
        OpenedPacket opened;
        if (!parse_packet(packet, *length, any_type, &opened, cause)) return false;
        int64_t index = -1;
        if (!authenticate_packet(keys_, received_, opened.header.sequence, packet, *length, &index, cause))
            return false;
        uint8_t *payload = packet + (opened.ciphertext - packet);
        if (!keys_.crypt(index, payload, opened.ciphertext_bytes, payload, &scratch_)) {
            *cause = Reject::DecryptRejected;
            return false;
        }
        received_.accept(index);
        *length -= kTagBytes;
        return true;
    }

    bool protect_rtcp(uint8_t *packet, size_t *length, size_t capacity) override {
        const size_t n = ::protect_rtcp(rtcp_, packet, *length, capacity);
        if (n == 0) return false;
        *length = n;
        return true;
    }

    bool unprotect_rtcp(uint8_t *packet, size_t *length, Reject *cause) override {
        size_t plain = 0;
        const std::optional<Reject> refused = ::unprotect_rtcp(rtcp_, packet, *length, &plain);
        if (refused) {
            *cause = *refused;
            return false;
        }
        *length = plain;
        return true;
    }

   private:
    static bool any_type(uint8_t) { return true; }
    static void put_roc(uint32_t roc, uint8_t *out) {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(roc >> (24 - 8 * i));
    }

    StreamProtection keys_;
    RtcpKeys rtcp_;
    ReplayWindow sent_, received_;
    KeystreamScratch scratch_;
};

}  // namespace

std::unique_ptr<Protection> make_dravik_protection(const KeySchedule &keys, uint32_t ssrc,
                                                   const uint8_t *nonce) {
    auto p = std::make_unique<DravikProtection>();
    if (!p->start(keys, ssrc, nonce)) return nullptr;
    return p;
}
