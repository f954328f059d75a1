#include "packet.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "common/secure_wipe.h"
#include "dravikclient.h"

namespace {

constexpr size_t kHeaderBytes = 6;
constexpr size_t kMaxPlaintext = 4095;

bool read_hex_key(const std::string &path, std::vector<uint8_t> *key, std::string *error) {
    FILE *file = fopen(path.c_str(), "r");
    if (!file) {
        *error = "cannot read the key file '" + path + "'";
        return false;
    }
    std::string digits;
    int ch;
    while ((ch = fgetc(file)) != EOF && digits.size() <= 64)
        if (!isspace(ch)) digits.push_back(static_cast<char>(ch));
    fclose(file);
    const bool hex =
        !digits.empty() && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex || (digits.size() != 32 && digits.size() != 48 && digits.size() != 64)) {
        *error = "the key file must hold 32, 48 or 64 hex digits (a 128-, 192- or 256-bit key)";
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2)
        key->push_back(static_cast<uint8_t>(stoul(digits.substr(i, 2), nullptr, 16)));
    dravik::secure_wipe(&digits[0], digits.size());
    return true;
}

}  // namespace

PacketCipher::~PacketCipher() {
    for (int64_t h : {send_, receive_, far_send_, far_receive_})
        if (h) crypt_aes_destroy(h);
}

bool PacketCipher::start(const std::string &key_file, std::string *error) {
    std::vector<uint8_t> key;
    if (key_file.empty()) {
        key.resize(16);
        if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
            *error = "cannot make a random key";
            return false;
        }
    } else if (!read_hex_key(key_file, &key, error)) {
        return false;
    }
    const int bits = static_cast<int>(key.size() * 8);
    send_ = crypt_aes_create(bits, 128);
    receive_ = crypt_aes_create(bits, 128);
    far_send_ = crypt_aes_create(bits, 128);
    far_receive_ = crypt_aes_create(bits, 128);
    const bool made = send_ && receive_ && far_send_ && far_receive_;
    if (made) {
        crypt_aes_setEncryptKey(send_, key.data());
        crypt_aes_setEncryptKey(far_send_, key.data());
        crypt_aes_setDecryptKey(receive_, key.data());
        crypt_aes_setDecryptKey(far_receive_, key.data());
    }
    dravik::secure_wipe(key.data(), key.size());
    if (!made) *error = "cannot create the packet cipher";
    return made;
}

bool PacketCipher::seal_with(int64_t cipher, uint16_t speaker, uint32_t seq, const int16_t *samples,
                             int count, std::vector<uint8_t> *packet) {
    const size_t plain_bytes = kHeaderBytes + 2 * static_cast<size_t>(count);
    if (count < 0 || plain_bytes > kMaxPlaintext) return false;
    uint8_t plain[kMaxPlaintext];
    plain[0] = static_cast<uint8_t>(speaker);
    plain[1] = static_cast<uint8_t>(speaker >> 8);
    for (int b = 0; b < 4; ++b) plain[2 + b] = static_cast<uint8_t>(seq >> (8 * b));
    for (int i = 0; i < count; ++i) {
        const uint16_t v = static_cast<uint16_t>(samples[i]);
        plain[kHeaderBytes + 2 * i] = static_cast<uint8_t>(v);
        plain[kHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    // The cipher pads to whole 16-byte blocks, always adding 1 to 16 bytes.
    packet->assign((plain_bytes / 16 + 1) * 16, 0);
    return crypt_aes_encrypt(cipher, plain, packet->data(), static_cast<int32_t>(plain_bytes)) == 0;
}

bool PacketCipher::unseal_with(int64_t cipher, const std::vector<uint8_t> &packet, Frame *frame) {
    if (packet.empty() || packet.size() > kMaxPlaintext + 1) return false;
    uint8_t plain[kMaxPlaintext + 1];
    const int32_t length =
        crypt_aes_decrypt(cipher, packet.data(), plain, static_cast<int32_t>(packet.size()));
    if (length < static_cast<int32_t>(kHeaderBytes) || (length - kHeaderBytes) % 2) return false;
    frame->speaker = static_cast<uint16_t>(plain[0] | plain[1] << 8);
    frame->seq = 0;
    for (int b = 0; b < 4; ++b) frame->seq |= static_cast<uint32_t>(plain[2 + b]) << (8 * b);
    const size_t count = (static_cast<size_t>(length) - kHeaderBytes) / 2;
    frame->samples.resize(count);
    for (size_t i = 0; i < count; ++i)
        frame->samples[i] =
            static_cast<int16_t>(plain[kHeaderBytes + 2 * i] | plain[kHeaderBytes + 2 * i + 1] << 8);
    return true;
}
