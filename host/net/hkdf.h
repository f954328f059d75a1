// HKDF-SHA-256 (RFC 5869) through OpenSSL, in its two steps.
#ifndef DRAVIK_HOST_NET_HKDF_H
#define DRAVIK_HOST_NET_HKDF_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kHkdfPrkBytes = 32;  // SHA-256

// The pseudorandom key of `key` under `salt` (none: salt_length 0).
bool hkdf_extract(const uint8_t *salt, size_t salt_length, const uint8_t *key, size_t key_length,
                  uint8_t prk[kHkdfPrkBytes]);
// `out_length` bytes of key from `prk` for `info`.
bool hkdf_expand(const uint8_t *prk, size_t prk_length, const uint8_t *info, size_t info_length, uint8_t *out,
                 size_t out_length);

#endif
