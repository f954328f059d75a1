#include "net/rtcp_protect.h"

#include <openssl/crypto.h>
#include <string.h>

#include "dravikclient.h"

namespace {

constexpr uint32_t kEncrypted = 0x80000000u;
constexpr uint32_t kIndexMask = 0x7FFFFFFFu;

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

RtcpKeys::~RtcpKeys() {
    if (cipher_) crypt_aes_destroy(cipher_);
    OPENSSL_cleanse(stream_, sizeof stream_);
}

bool RtcpKeys::start(const KeySchedule &keys, uint32_t ssrc, const uint8_t *nonce) {
    if (cipher_) crypt_aes_destroy(cipher_);
    cipher_ = 0;
    ssrc_ = ssrc;
    next_index_ = 0;
    window_ = ReplayWindow();
    uint8_t key[kKeyBytes];
    bool ok = keys.stream_key("rtcp cipher", ssrc, nonce, key);
    if (ok) {
        cipher_ = crypt_aes_create(256, 128);
        if (cipher_) crypt_aes_setEncryptKey(cipher_, key);
    }
    ok = ok && cipher_ && keys.stream_key("rtcp mac", ssrc, nonce, key) && tagger_.start(key);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok && cipher_) {
        crypt_aes_destroy(cipher_);
        cipher_ = 0;
    }
    return ok;
}

// Counter mode: the keystream of compound `index` XORed over `length` bytes.
bool RtcpKeys::crypt(uint32_t index, uint8_t *data, size_t length) {
    if (length == 0) return true;
    const size_t blocks = (length + kCipherBlock - 1) / kCipherBlock;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t *counter = counters_ + b * kCipherBlock;
        put32(counter, ssrc_);
        counter[4] = counter[5] = counter[6] = counter[7] = 0;
        put32(counter + 8, index);
        put32(counter + 12, static_cast<uint32_t>(b));
    }
    if (crypt_aes_encrypt(cipher_, counters_, stream_, static_cast<int32_t>(blocks * kCipherBlock)) != 0)
        return false;
    for (size_t i = 0; i < length; ++i) data[i] ^= stream_[i];
    return true;
}

size_t protect_rtcp(RtcpKeys &keys, uint8_t *packet, size_t length, size_t capacity) {
    if (!keys.started() || length < kRtcpClearBytes || length > kMaxRtcpBytes ||
        capacity < length + kRtcpTrailerBytes || keys.next_index_ > kIndexMask)
        return 0;
    const uint32_t index = keys.next_index_;
    if (!keys.crypt(index, packet + kRtcpClearBytes, length - kRtcpClearBytes)) return 0;
    put32(packet + length, kEncrypted | index);
    const size_t tagged = length + kRtcpIndexBytes;
    if (!keys.tagger_.tag(packet, tagged, nullptr, 0, packet + tagged)) return 0;
    ++keys.next_index_;
    return tagged + kTagBytes;
}

std::optional<Reject> unprotect_rtcp(RtcpKeys &keys, uint8_t *packet, size_t length, size_t *plain_length) {
    if (length < kRtcpClearBytes + kRtcpTrailerBytes) return Reject::TooShort;
    if (length > kMaxProtectedRtcp) return Reject::TooLong;
    if (!keys.started() || get32(packet + 4) != keys.ssrc_) return Reject::UnknownStream;
    const size_t tagged = length - kTagBytes;
    if (!keys.tagger_.verify(packet, tagged, nullptr, 0, packet + tagged)) return Reject::BadTag;
    const uint32_t word = get32(packet + tagged - kRtcpIndexBytes);
    if (!(word & kEncrypted)) return Reject::Malformed;
    const uint32_t index = word & kIndexMask;
    if (!keys.window_.fresh(index)) return Reject::Replay;
    const size_t plain = tagged - kRtcpIndexBytes;
    if (!keys.crypt(index, packet + kRtcpClearBytes, plain - kRtcpClearBytes)) return Reject::DecryptRejected;
    keys.window_.accept(index);
    *plain_length = plain;
    return std::nullopt;
}
