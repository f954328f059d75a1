/* Rijndael block cipher: 128-, 192- or 256-bit blocks with 128-, 192- or
 * 256-bit keys, chosen independently; with 128-bit blocks it is FIPS-197 AES.
 * ECB and CBC (all-zero initial vector, nothing carried between calls).
 *
 * C++ only; C hosts use the packet functions of crypt.h.
 *
 * Timing: the table rounds (all block lengths; 128-bit blocks on processors
 * without AES instructions) index tables with key- and data-dependent bytes
 * and are NOT constant-time: they leak through cache timing. On x86 processors
 * with AES instructions (detected at run time), 128-bit blocks run on those
 * instructions, which are constant-time. Both give identical bytes.
 *
 * Bytes of keys and blocks are packed into 32-bit words least significant
 * byte first, on every processor. */
#ifndef DRAVIKCLIENT_AES_H
#define DRAVIKCLIENT_AES_H

#ifdef __cplusplus

#include <stdint.h>

#include "../dravik_export.h"

/* A plain record: no base, no virtual functions, nothing to release; delete it
 * with plain deallocation. Calling order: construct, SetParameters, then
 * StartEncryption or StartDecryption, then any number of block calls. A Start
 * call replaces key and direction; the object does not record the direction,
 * so encrypting with a decryption schedule yields meaningless bytes. Block
 * calls only read the object: one keyed object may serve several threads. */
class AES {
   public:
    enum BlockMode : int32_t { ECB = 0, CBC = 1 };

    /* Builds the process-wide tables on first use (safe against concurrent
     * first use). Throws a `const char *` "Tables failed to initialize" if
     * they cannot be built; a later construction tries again. Leaves the
     * object without parameters (all fields zero). */
    DRAVIK_EXPORT AES();

    /* Lengths in bits: 128, 192 or 256 each. Any other value (byte counts such
     * as 16 are rejected too) leaves Nb = Nk = Nr = 0 and blockSize as it
     * was; such an object encrypts and decrypts nothing. The key schedule must
     * be set again afterwards. */
    DRAVIK_EXPORT void SetParameters(int32_t keyBits, int32_t blockBits);

    /* Expands the 4*Nk key bytes into roundKeys for encryption. Needs accepted
     * parameters (debug assertion "Nk > 0"; release builds write nothing). */
    DRAVIK_EXPORT void KeyExpansion(const uint8_t *key);
    /* Same as KeyExpansion. */
    DRAVIK_EXPORT void StartEncryption(const uint8_t *key);
    /* Key schedule of the equivalent inverse cipher, for decryption; same
     * precondition as KeyExpansion. */
    DRAVIK_EXPORT void StartDecryption(const uint8_t *key);

    /* One block of blockSize bytes; `output` may equal `input`. */
    DRAVIK_EXPORT void EncryptBlock(const uint8_t *input, uint8_t *output) const;
    DRAVIK_EXPORT void DecryptBlock(const uint8_t *input, uint8_t *output) const;

    /* blockCount blocks of blockSize bytes. `output` may equal `input` (both
     * modes, both directions); partly overlapping buffers are not allowed. A
     * blockCount of 0 does nothing whatever the mode; another mode than ECB or
     * CBC is a programming error (debug assertion "Unknown mode!"; release
     * builds write nothing). No length is checked. */
    DRAVIK_EXPORT void Encrypt(const uint8_t *input, uint8_t *output, uint32_t blockCount,
                               BlockMode mode) const;
    DRAVIK_EXPORT void Decrypt(const uint8_t *input, uint8_t *output, uint32_t blockCount,
                               BlockMode mode) const;

    int32_t blockSize; /* bytes per block: 16, 24 or 32 */
    int32_t Nb;        /* words per block: 4, 6 or 8; 0 without parameters */
    int32_t Nk;        /* words per key: 4, 6 or 8; 0 without parameters */
    int32_t Nr;        /* rounds: 10, 12 or 14; 0 without parameters */
    /* Nb*(Nr+1) words in use: round key r at r*Nb; reversed and passed through
     * InvMixColumn (rounds 1..Nr-1) after StartDecryption. */
    uint32_t roundKeys[120];
};

#endif /* __cplusplus */

#endif
