#include "net/protect.h"

#include <ctype.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "dravikclient.h"

namespace {

const char kSalt[] = "dravik rtp v1";
constexpr size_t kKeyBytes = 32;

// HKDF-SHA-256 in one of its modes: `key` is the input key (extract, both)
// or the pseudorandom key (expand only).
bool hkdf(int mode, const uint8_t *key, size_t key_length, const uint8_t *info, size_t info_length,
          uint8_t *out, size_t out_length) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx) return false;
    char digest[] = "SHA256";
    OSSL_PARAM params[6];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key), key_length);
    if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(kSalt),
                                                        sizeof kSalt - 1);
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info), info_length);
    params[n] = OSSL_PARAM_construct_end();
    const bool ok = EVP_KDF_derive(ctx, out, out_length, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

bool expand(const uint8_t *prk, const char *label, uint32_t ssrc, bool with_ssrc, uint8_t *out) {
    uint8_t info[32];
    const size_t label_length = strlen(label);
    memcpy(info, label, label_length);
    size_t n = label_length;
    if (with_ssrc)
        for (int b = 0; b < 4; ++b) info[n++] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, kKeyBytes, info, n, out, kKeyBytes);
}

int hex_value(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = tolower(ch);
    return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

}  // namespace

KeySchedule::~KeySchedule() { wipe(); }

void KeySchedule::wipe() {
    OPENSSL_cleanse(prk_, sizeof prk_);
    OPENSSL_cleanse(mac_key_, sizeof mac_key_);
    ready_ = false;
}

std::string key_file_exposure(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return "";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the key file '" + path + "' is open to its group or to others (mode " + mode +
           "); make it private with: chmod 600 '" + path + "'";
}

bool KeySchedule::load(const std::string &path, std::string *error) {
    FILE *file = fopen(path.c_str(), "r");
    if (!file) {
        *error = "cannot read the key file '" + path + "'";
        return false;
    }
    uint8_t secret[32] = {};
    size_t digits = 0;
    bool hex = true;
    int ch;
    while ((ch = fgetc(file)) != EOF) {
        if (isspace(ch)) continue;
        const int v = hex_value(ch);
        if (v < 0 || digits >= 64) {
            hex = false;
            break;
        }
        secret[digits / 2] = static_cast<uint8_t>(secret[digits / 2] << 4 | v);
        ++digits;
    }
    fclose(file);
    bool ok = hex && (digits == 32 || digits == 48 || digits == 64);
    if (ok) ok = derive(secret, digits / 2);
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) *error = "the key file must hold 32, 48 or 64 hex digits (a 128-, 192- or 256-bit key)";
    return ok;
}

bool KeySchedule::derive(const uint8_t *secret, size_t length) {
    wipe();
    if (!secret || length == 0 || length > 64) return false;
    ready_ = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, secret, length, nullptr, 0, prk_, sizeof prk_) &&
             expand(prk_, "mac", 0, false, mac_key_);
    if (!ready_) wipe();
    return ready_;
}

int64_t KeySchedule::stream_cipher(uint32_t ssrc, bool encrypt) const {
    if (!ready_) return 0;
    uint8_t key[kKeyBytes];
    if (!expand(prk_, "cipher", ssrc, true, key)) return 0;
    const int64_t cipher = crypt_aes_create(256, 128);
    if (cipher) {
        if (encrypt)
            crypt_aes_setEncryptKey(cipher, key);
        else
            crypt_aes_setDecryptKey(cipher, key);
    }
    OPENSSL_cleanse(key, sizeof key);
    return cipher;
}

PacketTagger::~PacketTagger() { EVP_MAC_CTX_free(ctx_); }

bool PacketTagger::start(const KeySchedule &keys) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    if (!keys.ready()) return false;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    if (!ctx_) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, keys.mac_key(), kKeyBytes, params) != 1) {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
        return false;
    }
    return true;
}

bool PacketTagger::tag(const uint8_t *data, size_t length, uint8_t *tag) {
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t full_length = 0;
    // A NULL key restarts the MAC with the key already set.
    const bool ok = ctx_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
                    EVP_MAC_update(ctx_, data, length) == 1 &&
                    EVP_MAC_final(ctx_, full, &full_length, sizeof full) == 1 && full_length >= kTagBytes;
    if (ok) memcpy(tag, full, kTagBytes);
    OPENSSL_cleanse(full, sizeof full);
    return ok;
}

bool PacketTagger::verify(const uint8_t *datagram, size_t length) {
    if (length < kTagBytes) return false;
    uint8_t expected[kTagBytes];
    return tag(datagram, length - kTagBytes, expected) &&
           CRYPTO_memcmp(expected, datagram + length - kTagBytes, kTagBytes) == 0;
}

PacketSealer::~PacketSealer() {
    if (cipher_) crypt_aes_destroy(cipher_);
}

bool PacketSealer::start(const KeySchedule &keys, uint32_t ssrc) {
    if (cipher_) crypt_aes_destroy(cipher_);
    cipher_ = keys.stream_cipher(ssrc, true);
    return cipher_ && tagger_.start(keys);
}

size_t PacketSealer::seal(const RtpHeader &header, const uint8_t *payload, size_t length, uint8_t *out) {
    if (!cipher_ || length >= kMaxCiphertext) return 0;
    const size_t header_bytes = write_rtp_header(header, out);
    const size_t cipher_bytes = (length / kCipherBlock + 1) * kCipherBlock;
    if (crypt_aes_encrypt(cipher_, payload, out + header_bytes, static_cast<int32_t>(length)) != 0) return 0;
    const size_t tagged = header_bytes + cipher_bytes;
    if (!tagger_.tag(out, tagged, out + tagged)) return 0;
    return tagged + kTagBytes;
}

bool open_packet(PacketTagger &tagger, const uint8_t *datagram, size_t length, bool (*known_type)(uint8_t),
                 OpenedPacket *out, Reject *cause) {
    if (length < kMinDatagram) {
        *cause = Reject::TooShort;
        return false;
    }
    if (length > kMaxDatagram) {
        *cause = Reject::TooLong;
        return false;
    }
    size_t header_bytes = 0;
    if (!parse_rtp_header(datagram, length, &out->header, &header_bytes, cause)) return false;
    if (header_bytes + kCipherBlock + kTagBytes > length) {
        *cause = Reject::TooShort;
        return false;
    }
    if (!known_type(out->header.payload_type)) {
        *cause = Reject::UnknownPayloadType;
        return false;
    }
    if (!tagger.verify(datagram, length)) {
        *cause = Reject::BadTag;
        return false;
    }
    out->ciphertext = datagram + header_bytes;
    out->ciphertext_bytes = length - header_bytes - kTagBytes;
    return true;
}

int64_t ReplayWindow::check(uint16_t sequence) const {
    if (highest_ < 0) return sequence;
    // Of the candidates in the roll-over periods around the highest index,
    // the one closest to it.
    const int64_t roc = highest_ >> 16;
    int64_t best = -1;
    int64_t best_distance = 0;
    for (int64_t r = roc - 1; r <= roc + 1; ++r) {
        const int64_t index = r * 65536 + sequence;
        const int64_t distance = index > highest_ ? index - highest_ : highest_ - index;
        if (index >= 0 && (best < 0 || distance < best_distance)) {
            best = index;
            best_distance = distance;
        }
    }
    if (best < 0) return -1;
    if (best > highest_) return best;
    const int64_t age = highest_ - best;
    if (age >= 64 || (seen_ >> age & 1)) return -1;
    return best;
}

void ReplayWindow::accept(int64_t index) {
    if (index < 0) return;
    if (index > highest_) {
        const int64_t shift = highest_ < 0 ? 64 : index - highest_;
        seen_ = shift >= 64 ? 0 : seen_ << shift;
        seen_ |= 1;
        highest_ = index;
        return;
    }
    const int64_t age = highest_ - index;
    if (age < 64) seen_ |= uint64_t{1} << age;
}
