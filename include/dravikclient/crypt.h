/* Packet cipher: AES in ECB over packets padded to whole blocks.
 *
 * A ciphertext is the plaintext followed by p pad bytes of value p
 * (1 <= p <= 16; PKCS#7), enciphered as whole 16-byte blocks, each on its own.
 * Nothing is carried between packets: equal plaintexts under one key give
 * equal ciphertexts. Packets hold at most 4095 plaintext bytes (4096 bytes of
 * ciphertext). The packet calls allocate nothing and take no lock.
 *
 * Timing: on x86 processors with AES instructions the block rounds run on
 * them and are constant-time; elsewhere they use lookup tables, which are NOT
 * constant-time (cache timing). See AES.h.
 *
 * Handles are signed 64-bit integers holding the cipher's address; 0 means "no
 * cipher", and every call given 0 does nothing. A handle serves one direction
 * at a time, set by its last key call; encrypt and decrypt calls on a keyed
 * handle may run on several threads at once, but key calls and destroy must
 * not overlap any other call on that handle. */
#ifndef DRAVIKCLIENT_CRYPT_H
#define DRAVIKCLIENT_CRYPT_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a cipher for `keyBits` (128, 192 or 256) and `blockBits` (128 for
 * the packet format). Other lengths still give a handle, on which every key
 * and packet call does nothing. Returns 0 when memory is exhausted or the
 * cipher tables cannot be built. */
DRAVIK_EXPORT int64_t crypt_aes_create(int32_t keyBits, int32_t blockBits);

/* Wipes the key schedule and releases the cipher; the handle is invalid
 * afterwards (destroying it again is a double free, which the C library's
 * allocator may stop the process for). */
DRAVIK_EXPORT void crypt_aes_destroy(int64_t handle);

/* Keys the handle for encryption (or, below, decryption) with keyBits/8 bytes
 * at `key`, replacing any earlier key and direction. A handle refuses every
 * packet until its first key call. */
DRAVIK_EXPORT void crypt_aes_setEncryptKey(int64_t handle, const uint8_t *key);
DRAVIK_EXPORT void crypt_aes_setDecryptKey(int64_t handle, const uint8_t *key);

/* Pads the `length` bytes at `input` and writes the ciphertext, 16*(length/16
 * + 1) bytes, to `output`; `output` may be `input` if it holds that many
 * bytes. Returns 0, or -1 writing nothing when `length` is negative or above
 * 4095, or the handle is 0, has no accepted lengths or has not been keyed. A handle created with
 * a 192- or 256-bit block pads to its own block length B (1 <= p <= B) and
 * takes plaintexts whose padded length is at most 4096 bytes. */
DRAVIK_EXPORT int32_t crypt_aes_encrypt(int64_t handle, const uint8_t *input, uint8_t *output,
                                        int32_t length);

/* Deciphers the `length` bytes at `input` and writes the plaintext to
 * `output` (`length` bytes of room suffice; it may be `input`). Returns the
 * plaintext length, or 0 writing nothing when the packet is rejected:
 * `length` not a positive multiple of the block length (16) or above 4096, a
 * last pad byte of 0 or above the block length, or an empty plaintext. Only
 * the last pad byte is examined. A 0 handle, one without accepted lengths
 * and one not yet keyed return 0. */
DRAVIK_EXPORT int32_t crypt_aes_decrypt(int64_t handle, const uint8_t *input, uint8_t *output,
                                        int32_t length);

#ifdef __cplusplus
}
#endif

#endif
