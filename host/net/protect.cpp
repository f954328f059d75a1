#include "net/protect.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "dravikclient.h"

namespace {

const char kSalt[] = "dravik rtp v2";

// Expands `label` || [SSRC || nonce] into a kKeyBytes key.
bool expand(const uint8_t *prk, const char *label, uint32_t ssrc, const uint8_t *nonce, uint8_t *out) {
    uint8_t info[32];
    const size_t label_length = strlen(label);
    memcpy(info, label, label_length);
    size_t n = label_length;
    if (nonce) {
        for (int b = 0; b < 4; ++b) info[n++] = static_cast<uint8_t>(ssrc >> (24 - 8 * b));
        memcpy(info + n, nonce, kNonceBytes);
        n += kNonceBytes;
    }
    return hkdf_expand(prk, kKeyBytes, info, n, out, kKeyBytes);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

int hex_value(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = tolower(ch);
    return ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
}

// Opens `path` for reading without blocking on a FIFO and checks what it is;
// the descriptor, or -1 with the reason in `error`.
int open_key_file(const std::string &path, bool allow_shared, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot read the key file '" + path + "': " + strerror(errno);
        return -1;
    }
    struct stat st {};
    std::string problem;
    if (fstat(fd, &st) != 0) {
        problem = "cannot read the key file '" + path + "'";
    } else if (S_ISDIR(st.st_mode)) {
        problem = "the key file '" + path + "' is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        problem = "the key file '" + path + "' is not a regular file (a FIFO, device or socket)";
    } else if ((st.st_mode & 066) && !allow_shared) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        problem = "the key file '" + path + "' is open to its group or to others (mode " + mode +
                  "); make it private with: chmod 600 '" + path + "', or pass --allow-shared-key-file";
    }
    if (problem.empty()) return fd;
    close(fd);
    *error = problem;
    return -1;
}

}  // namespace

bool check_key_file(const std::string &path, bool allow_shared, std::string *error) {
    const int fd = open_key_file(path, allow_shared, error);
    if (fd < 0) return false;
    close(fd);
    return true;
}

KeySchedule::~KeySchedule() { wipe(); }

void KeySchedule::wipe() {
    OPENSSL_cleanse(prk_, sizeof prk_);
    OPENSSL_cleanse(hello_key_, sizeof hello_key_);
    ready_ = false;
}

bool KeySchedule::load(const std::string &path, bool allow_shared, std::string *error) {
    const int fd = open_key_file(path, allow_shared, error);
    if (fd < 0) return false;
    uint8_t text[160];
    ssize_t got = 0;
    size_t length = 0;
    // A key file is short; anything beyond 160 bytes makes it invalid.
    while (length < sizeof text && (got = read(fd, text + length, sizeof text - length)) > 0)
        length += static_cast<size_t>(got);
    close(fd);
    uint8_t secret[32] = {};
    size_t digits = 0;
    bool hex = got >= 0 && length < sizeof text;
    for (size_t i = 0; hex && i < length; ++i) {
        if (isspace(text[i])) continue;
        const int v = hex_value(text[i]);
        if (v < 0 || digits >= 64) {
            hex = false;
            break;
        }
        secret[digits / 2] = static_cast<uint8_t>(secret[digits / 2] << 4 | v);
        ++digits;
    }
    OPENSSL_cleanse(text, sizeof text);
    bool ok = hex && (digits == 32 || digits == 48 || digits == 64);
    if (ok) ok = derive(secret, digits / 2);
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) *error = "the key file must hold 32, 48 or 64 hex digits (a 128-, 192- or 256-bit key)";
    return ok;
}

bool KeySchedule::derive(const uint8_t *secret, size_t length) {
    wipe();
    if (!secret || length == 0 || length > 64) return false;
    ready_ = hkdf_extract(reinterpret_cast<const uint8_t *>(kSalt), sizeof kSalt - 1, secret, length, prk_) &&
             expand(prk_, "hello", 0, nullptr, hello_key_);
    if (!ready_) wipe();
    return ready_;
}

bool KeySchedule::stream_mac_key(uint32_t ssrc, const uint8_t *nonce, uint8_t *key) const {
    return ready_ && expand(prk_, "mac", ssrc, nonce, key);
}

bool KeySchedule::expand_info(const uint8_t *info, size_t info_length, uint8_t *out,
                              size_t out_length) const {
    return ready_ && hkdf_expand(prk_, sizeof prk_, info, info_length, out, out_length);
}

bool KeySchedule::stream_key(const char *label, uint32_t ssrc, const uint8_t *nonce, uint8_t *key) const {
    return ready_ && nonce && strlen(label) <= 11 && expand(prk_, label, ssrc, nonce, key);
}

int64_t KeySchedule::stream_cipher(uint32_t ssrc, const uint8_t *nonce, bool encrypt) const {
    if (!ready_) return 0;
    uint8_t key[kKeyBytes];
    if (!expand(prk_, "cipher", ssrc, nonce, key)) return 0;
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

bool PacketTagger::start(const uint8_t *key) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    if (!ctx_) return false;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, key, kKeyBytes, params) != 1) {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
        return false;
    }
    return true;
}

bool PacketTagger::tag(const uint8_t *data, size_t length, const uint8_t *suffix, size_t suffix_length,
                       uint8_t *tag, size_t tag_bytes) {
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t full_length = 0;
    // A NULL key restarts the MAC with the key already set.
    const bool ok = ctx_ && tag_bytes <= 32 && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
                    EVP_MAC_update(ctx_, data, length) == 1 &&
                    (suffix_length == 0 || EVP_MAC_update(ctx_, suffix, suffix_length) == 1) &&
                    EVP_MAC_final(ctx_, full, &full_length, sizeof full) == 1 && full_length >= tag_bytes;
    if (ok) memcpy(tag, full, tag_bytes);
    OPENSSL_cleanse(full, sizeof full);
    return ok;
}

bool PacketTagger::verify(const uint8_t *data, size_t length, const uint8_t *suffix, size_t suffix_length,
                          const uint8_t *tag, size_t tag_bytes) {
    uint8_t expected[32];
    return tag_bytes <= sizeof expected &&
           this->tag(data, length, suffix, suffix_length, expected, tag_bytes) &&
           CRYPTO_memcmp(expected, tag, tag_bytes) == 0;
}

StreamProtection::~StreamProtection() {
    if (cipher_) crypt_aes_destroy(cipher_);
}

bool StreamProtection::start(const KeySchedule &keys, uint32_t ssrc, const uint8_t *nonce) {
    if (cipher_) crypt_aes_destroy(cipher_);
    ssrc_ = ssrc;
    cipher_ = keys.stream_cipher(ssrc, nonce, true);
    uint8_t mac_key[kKeyBytes];
    const bool ok = cipher_ && keys.stream_mac_key(ssrc, nonce, mac_key) && tagger_.start(mac_key);
    OPENSSL_cleanse(mac_key, sizeof mac_key);
    return ok;
}

bool StreamProtection::verify(const uint8_t *datagram, size_t length, uint32_t roc) {
    if (length < kTagBytes) return false;
    uint8_t suffix[4];
    put32(suffix, roc);
    return tagger_.verify(datagram, length - kTagBytes, suffix, sizeof suffix, datagram + length - kTagBytes);
}

bool StreamProtection::crypt(int64_t index, const uint8_t *in, size_t length, uint8_t *out,
                             KeystreamScratch *scratch) {
    if (!cipher_ || length >= kMaxCiphertext) return false;
    uint32_t block = 0;
    for (size_t done = 0; done < length;) {
        const size_t chunk = std::min(length - done, kKeystreamChunk);
        const size_t blocks = (chunk + kCipherBlock - 1) / kCipherBlock;
        for (size_t b = 0; b < blocks; ++b, ++block) {
            uint8_t *counter = scratch->counters + b * kCipherBlock;
            put32(counter, ssrc_);
            counter[4] = counter[5] = 0;
            for (int i = 0; i < 6; ++i) counter[6 + i] = static_cast<uint8_t>(index >> (40 - 8 * i));
            put32(counter + 12, block);
        }
        if (crypt_aes_encrypt(cipher_, scratch->counters, scratch->stream,
                              static_cast<int32_t>(blocks * kCipherBlock)) != 0)
            return false;
        for (size_t i = 0; i < chunk; ++i) out[done + i] = in[done + i] ^ scratch->stream[i];
        done += chunk;
    }
    return true;
}

bool PacketSealer::start(const KeySchedule &keys, uint32_t ssrc, const uint8_t *nonce) {
    return keys_.start(keys, ssrc, nonce);
}

size_t PacketSealer::seal(const RtpHeader &header, int64_t index, const uint8_t *payload, size_t length,
                          uint8_t *out) {
    if (length == 0 || length >= kMaxCiphertext) return 0;
    const size_t header_bytes = write_rtp_header(header, out);
    if (!keys_.crypt(index, payload, length, out + header_bytes, &scratch_)) return 0;
    const size_t tagged = header_bytes + length;
    uint8_t suffix[4];
    put32(suffix, roc_of(index));
    if (!keys_.tagger().tag(out, tagged, suffix, sizeof suffix, out + tagged)) return 0;
    return tagged + kTagBytes;
}

bool parse_packet(const uint8_t *datagram, size_t length, bool (*known_type)(uint8_t), OpenedPacket *out,
                  Reject *cause) {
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
    if (header_bytes + 1 + kTagBytes > length) {
        *cause = Reject::TooShort;
        return false;
    }
    if (length - header_bytes - kTagBytes >= kMaxCiphertext) {
        *cause = Reject::TooLong;
        return false;
    }
    if (!known_type(out->header.payload_type)) {
        *cause = Reject::UnknownPayloadType;
        return false;
    }
    out->ciphertext = datagram + header_bytes;
    out->ciphertext_bytes = length - header_bytes - kTagBytes;
    return true;
}

int64_t ReplayWindow::estimate(uint16_t sequence) const {
    if (highest_ < 0) return sequence;
    const int64_t roc = highest_ >> 16;
    int64_t best = -1;
    int64_t best_distance = 0;
    for (int64_t r = roc - 1; r <= roc + 1; ++r) {
        const int64_t index = r * 65536 + sequence;
        const int64_t distance = index > highest_ ? index - highest_ : highest_ - index;
        if (index >= 0 && index < (int64_t{1} << 48) && (best < 0 || distance < best_distance)) {
            best = index;
            best_distance = distance;
        }
    }
    return best;
}

bool ReplayWindow::fresh(int64_t index) const {
    if (index < 0) return false;
    if (index > highest_) return true;
    const int64_t age = highest_ - index;
    return age < kSize && !(seen_ >> age & 1);
}

void ReplayWindow::accept(int64_t index) {
    if (!fresh(index)) return;
    if (index > highest_) {
        const int64_t shift = highest_ < 0 ? kSize : index - highest_;
        seen_ = shift >= kSize ? 0 : seen_ << shift;
        seen_ |= 1;
        highest_ = index;
        return;
    }
    seen_ |= uint64_t{1} << (highest_ - index);
}

bool authenticate_packet(StreamProtection &keys, const ReplayWindow &window, uint16_t sequence,
                         const uint8_t *datagram, size_t length, int64_t *index, Reject *cause) {
    const int64_t estimate = window.estimate(sequence);
    const bool fresh = window.fresh(estimate);
    if (keys.verify(datagram, length, roc_of(estimate))) {
        if (!fresh) {
            *cause = Reject::Replay;
            return false;
        }
        *index = estimate;
        return true;
    }
    // Authentic in the roll-over period next to the estimate instead: older
    // (a replay) when the estimate looked new, or the sender moved on by more
    // than half a period when it looked old.
    const int64_t other = fresh ? estimate - 65536 : estimate + 65536;
    if (other >= 0 && other < (int64_t{1} << 48) && keys.verify(datagram, length, roc_of(other))) {
        if (fresh || !window.fresh(other)) {
            *cause = Reject::Replay;
            return false;
        }
        *index = other;
        return true;
    }
    *cause = Reject::BadTag;
    return false;
}
