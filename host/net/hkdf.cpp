#include "net/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace {

bool derive(int mode, const uint8_t *salt, size_t salt_length, const uint8_t *key, size_t key_length,
            const uint8_t *info, size_t info_length, uint8_t *out, size_t out_length) {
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
    if (salt_length > 0)
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), salt_length);
    if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY)
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info), info_length);
    params[n] = OSSL_PARAM_construct_end();
    const bool ok = EVP_KDF_derive(ctx, out, out_length, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

}  // namespace

bool hkdf_extract(const uint8_t *salt, size_t salt_length, const uint8_t *key, size_t key_length,
                  uint8_t prk[kHkdfPrkBytes]) {
    return derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, salt_length, key, key_length, nullptr, 0, prk,
                  kHkdfPrkBytes);
}

bool hkdf_expand(const uint8_t *prk, size_t prk_length, const uint8_t *info, size_t info_length, uint8_t *out,
                 size_t out_length) {
    return derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, nullptr, 0, prk, prk_length, info, info_length, out,
                  out_length);
}
