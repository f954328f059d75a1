#include "net/sframe.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include "net/hkdf.h"
#include "net/protect.h"

namespace {

constexpr size_t kSecretBytes = kHkdfPrkBytes;
constexpr size_t kRetired = 256;
const char kKeyLabel[] = "SFrame 1.0 Secret key ";
const char kSaltLabel[] = "SFrame 1.0 Secret salt ";
const char kBaseLabel[] = "dravik sframe base";

void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Bytes needed for `v` big-endian (1 at least).
size_t length_of(uint64_t v) {
    size_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

void put_bytes(uint8_t *p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

uint64_t get_bytes(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// label || KID (8) || suite (2)
size_t make_label(const char *label, uint64_t kid, uint8_t *out) {
    const size_t n = strlen(label);
    memcpy(out, label, n);
    put64(out + n, kid);
    out[n + 8] = static_cast<uint8_t>(kSframeSuite >> 8);
    out[n + 9] = static_cast<uint8_t>(kSframeSuite & 0xFF);
    return n + 10;
}

}  // namespace

size_t write_sframe_header(uint64_t kid, uint64_t ctr, uint8_t *out) {
    size_t n = 1;
    uint8_t config = 0;
    if (kid < 8) {
        config = static_cast<uint8_t>(kid << 4);
    } else {
        const size_t k = length_of(kid);
        config = static_cast<uint8_t>(0x80 | (k - 1) << 4);
        put_bytes(out + n, kid, k);
        n += k;
    }
    if (ctr < 8) {
        config |= static_cast<uint8_t>(ctr);
    } else {
        const size_t c = length_of(ctr);
        config |= static_cast<uint8_t>(0x08 | (c - 1));
        put_bytes(out + n, ctr, c);
        n += c;
    }
    out[0] = config;
    return n;
}

bool parse_sframe_header(const uint8_t *data, size_t length, SframeHeader *header, size_t *header_bytes) {
    if (length < 1) return false;
    const uint8_t config = data[0];
    const size_t kid_bytes = config & 0x80 ? ((config >> 4) & 7) + 1 : 0;
    const size_t ctr_bytes = config & 0x08 ? (config & 7) + 1 : 0;
    const size_t n = 1 + kid_bytes + ctr_bytes;
    if (length < n) return false;
    header->kid = kid_bytes ? get_bytes(data + 1, kid_bytes) : (config >> 4) & 7;
    header->ctr = ctr_bytes ? get_bytes(data + 1 + kid_bytes, ctr_bytes) : config & 7;
    *header_bytes = n;
    return true;
}

bool derive_sframe_key(const uint8_t *base_key, size_t base_key_length, uint64_t kid,
                       uint8_t key[kSframeKeyBytes], uint8_t salt[kSframeSaltBytes]) {
    uint8_t secret[kSecretBytes];
    uint8_t label[40];
    bool ok = hkdf_extract(nullptr, 0, base_key, base_key_length, secret);
    ok = ok &&
         hkdf_expand(secret, sizeof secret, label, make_label(kKeyLabel, kid, label), key, kSframeKeyBytes);
    ok = ok && hkdf_expand(secret, sizeof secret, label, make_label(kSaltLabel, kid, label), salt,
                           kSframeSaltBytes);
    OPENSSL_cleanse(secret, sizeof secret);
    return ok;
}

bool sframe_base_key(const KeySchedule &keys, uint64_t kid, uint8_t base_key[kSframeKeyBytes]) {
    uint8_t info[sizeof kBaseLabel - 1 + 8];
    memcpy(info, kBaseLabel, sizeof kBaseLabel - 1);
    put64(info + sizeof kBaseLabel - 1, kid);
    return keys.expand_info(info, sizeof info, base_key, kSframeKeyBytes);
}

SframeKey::SframeKey() : ctx_(EVP_CIPHER_CTX_new()) {}

SframeKey::~SframeKey() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(salt_, sizeof salt_);
}

bool SframeKey::start(const uint8_t *base_key, size_t base_key_length, uint64_t kid) {
    started_ = false;
    kid_ = kid;
    if (!ctx_ || !derive_sframe_key(base_key, base_key_length, kid, key_, salt_)) return false;
    started_ = EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_, nullptr, 1) == 1;
    return started_;
}

void SframeKey::nonce(uint64_t ctr, uint8_t *out) const {
    memcpy(out, salt_, kSframeSaltBytes);
    for (size_t i = 0; i < 8; ++i) out[kSframeSaltBytes - 1 - i] ^= static_cast<uint8_t>(ctr >> (8 * i));
}

size_t SframeKey::seal(uint64_t ctr, const uint8_t *metadata, size_t metadata_length, const uint8_t *plain,
                       size_t length, uint8_t *out, size_t capacity) {
    if (!started_ || length > static_cast<size_t>(INT32_MAX) || capacity < kSframeOverhead ||
        length > capacity - kSframeOverhead)
        return 0;
    const size_t header = write_sframe_header(kid_, ctr, out);
    uint8_t iv[kSframeSaltBytes];
    nonce(ctr, iv);
    int n = 0, tail = 0;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, 1) == 1 &&
              EVP_CipherUpdate(ctx_, nullptr, &n, out, static_cast<int>(header)) == 1 &&
              (metadata_length == 0 ||
               EVP_CipherUpdate(ctx_, nullptr, &n, metadata, static_cast<int>(metadata_length)) == 1) &&
              EVP_CipherUpdate(ctx_, out + header, &n, plain, static_cast<int>(length)) == 1 &&
              EVP_CipherFinal_ex(ctx_, out + header + n, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kSframeTagBytes, out + header + length) == 1;
    return ok ? header + length + kSframeTagBytes : 0;
}

bool SframeKey::open(const uint8_t *frame, size_t length, size_t header_bytes, uint64_t ctr,
                     const uint8_t *metadata, size_t metadata_length, uint8_t *out) {
    if (!started_ || length < header_bytes + kSframeTagBytes || length > static_cast<size_t>(INT32_MAX))
        return false;
    const size_t cipher = length - header_bytes - kSframeTagBytes;
    uint8_t iv[kSframeSaltBytes];
    nonce(ctr, iv);
    uint8_t tag[kSframeTagBytes];
    memcpy(tag, frame + header_bytes + cipher, kSframeTagBytes);
    int n = 0, tail = 0;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, 0) == 1 &&
           EVP_CipherUpdate(ctx_, nullptr, &n, frame, static_cast<int>(header_bytes)) == 1 &&
           (metadata_length == 0 ||
            EVP_CipherUpdate(ctx_, nullptr, &n, metadata, static_cast<int>(metadata_length)) == 1) &&
           EVP_CipherUpdate(ctx_, out, &n, frame + header_bytes, static_cast<int>(cipher)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kSframeTagBytes, tag) == 1 &&
           EVP_CipherFinal_ex(ctx_, out + n, &tail) == 1;
}

bool SframeSender::start(const KeySchedule &keys, uint64_t kid) {
    uint8_t base[kSframeKeyBytes];
    const bool ok = sframe_base_key(keys, kid, base) && key_.start(base, sizeof base, kid);
    OPENSSL_cleanse(base, sizeof base);
    ctr_ = 0;
    return ok;
}

size_t SframeSender::seal(const uint8_t *plain, size_t length, uint8_t *out, size_t capacity) {
    if (ctr_ == UINT64_MAX) return 0;  // never reuse a nonce
    const size_t n = key_.seal(ctr_, nullptr, 0, plain, length, out, capacity);
    if (n) ++ctr_;
    return n;
}

bool CounterWindow::fresh(uint64_t ctr) const {
    if (!any_ || ctr > highest_) return true;
    const uint64_t back = highest_ - ctr;
    return back < kSize && !(seen_ >> back & 1);
}

void CounterWindow::accept(uint64_t ctr) {
    if (!any_) {
        any_ = true;
        highest_ = ctr;
        seen_ = 1;
    } else if (ctr > highest_) {
        const uint64_t shift = ctr - highest_;
        seen_ = shift >= kSize ? 1 : (seen_ << shift) | 1;
        highest_ = ctr;
    } else {
        seen_ |= uint64_t{1} << (highest_ - ctr);
    }
}

struct SframeReceiver::Entry {
    SframeKey key;
    CounterWindow window;
    int64_t last_ns = 0;
    bool used = false;
};

SframeReceiver::SframeReceiver(const KeySchedule &keys, size_t capacity)
    : keys_(keys), candidate_(std::make_unique<Entry>()) {
    for (size_t i = 0; i < (capacity ? capacity : 1); ++i) entries_.push_back(std::make_unique<Entry>());
    retired_.reserve(kRetired);
}

SframeReceiver::~SframeReceiver() = default;

size_t SframeReceiver::kids() const {
    size_t n = 0;
    for (const auto &e : entries_) n += e->used;
    return n;
}

SframeReceiver::Entry *SframeReceiver::find(uint64_t kid) {
    for (auto &e : entries_)
        if (e->used && e->key.kid() == kid) return e.get();
    return nullptr;
}

bool SframeReceiver::retired(uint64_t kid) const {
    for (uint64_t r : retired_)
        if (r == kid) return true;
    return false;
}

// Swaps the candidate into a free slot, or into that of the KID silent
// longest (which is retired).
SframeReceiver::Entry *SframeReceiver::take_slot() {
    size_t slot = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i]->used) {
            slot = i;
            break;
        }
        if (entries_[i]->last_ns < entries_[slot]->last_ns) slot = i;
    }
    Entry &old = *entries_[slot];
    if (old.used) {
        if (retired_.size() < kRetired)
            retired_.push_back(old.key.kid());
        else
            retired_[retired_next_] = old.key.kid();
        retired_next_ = (retired_next_ + 1) % kRetired;
    }
    std::swap(entries_[slot], candidate_);
    Entry *e = entries_[slot].get();
    e->used = true;
    e->window = CounterWindow();
    candidate_->used = false;
    return e;
}

bool SframeReceiver::open(const uint8_t *frame, size_t length, int64_t now_ns, uint8_t *out,
                          size_t *out_length, uint64_t *kid, Reject *cause) {
    SframeHeader h;
    size_t header = 0;
    if (!parse_sframe_header(frame, length, &h, &header) || length < header + kSframeTagBytes) {
        *cause = Reject::SframeMalformed;
        return false;
    }
    Entry *e = find(h.kid);
    if (!e && retired(h.kid)) {
        *cause = Reject::SframeReplay;
        return false;
    }
    if (e && !e->window.fresh(h.ctr)) {
        *cause = Reject::SframeReplay;
        return false;
    }
    SframeKey *key = e ? &e->key : &candidate_->key;
    if (!e && (!key->started() || key->kid() != h.kid)) {
        uint8_t base[kSframeKeyBytes];
        const bool ok = sframe_base_key(keys_, h.kid, base) && key->start(base, sizeof base, h.kid);
        OPENSSL_cleanse(base, sizeof base);
        if (!ok) {
            *cause = Reject::SframeBadTag;
            return false;
        }
    }
    if (!key->open(frame, length, header, h.ctr, nullptr, 0, out)) {
        *cause = Reject::SframeBadTag;
        return false;
    }
    if (!e) e = take_slot();
    e->window.accept(h.ctr);
    e->last_ns = now_ns;
    *out_length = length - header - kSframeTagBytes;
    *kid = h.kid;
    return true;
}
