// Rijndael (FIPS-197 AES for 128-bit blocks), table-driven.
//
// Every table is derived at run time from GF(2^8) arithmetic modulo
// x^8 + x^4 + x^3 + x + 1, once per process, on the first construction:
//   T0[x] = S[x].[02, 01, 01, 03]   T1..T3: T0 rotated left by 8, 16, 24 bits
//   T4..T7[x] = S[x] in byte 0..3   (last round: no masking or shifting)
//   I0[x] = Si[x].[0e, 09, 0d, 0b]  I1..I3, I4..I7 likewise for decryption
// Byte k of a word is bits 8k..8k+7, so the tables hold the same values on
// every processor; blocks and keys are packed least significant byte first.
//
// Decryption runs the equivalent inverse cipher (FIPS-197 5.3.5) on a
// schedule reversed and passed through InvMixColumn. On x86 processors with
// AES instructions, 128-bit blocks run on those instructions instead
// (AES_hw.cpp), on the same schedules; the table rounds stay the reference.

#include "dravikclient/AES.h"

#include <assert.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "cipher/AES_internal.h"

namespace {

// All tables are zero at load, filled once by CreateAESTables and read-only
// afterwards.
alignas(64) uint8_t gf2_8_inv[256];
alignas(64) uint8_t byte_sub[256];
alignas(64) uint8_t inv_byte_sub[256];
uint32_t Rcon[60];
// The sixteen round tables share one record so that a single base register
// reaches all of them in position-independent code.
struct RoundTables {
    uint32_t T0[256], T1[256], T2[256], T3[256];  // inner encryption rounds
    uint32_t T4[256], T5[256], T6[256], T7[256];  // last encryption round
    uint32_t I0[256], I1[256], I2[256], I3[256];  // inner decryption rounds
    uint32_t I4[256], I5[256], I6[256], I7[256];  // last decryption round
};
alignas(64) RoundTables tables;

// Nonzero once the tables are built. Written under tablesMutex, so that
// concurrent first constructions build them exactly once.
std::atomic<int32_t> tablesInitialized{0};
std::mutex tablesMutex;

// Bit-serial product in GF(2^8).
uint8_t GF2_8_mult(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        a = (a & 0x80) ? static_cast<uint8_t>(((a << 1) & 0xFE) ^ 0x1B)
                       : static_cast<uint8_t>((a << 1) & 0xFE);
        b >>= 1;
    }
    return p;
}

// Parity of the byte: 0 or 1.
int BitSum(uint8_t b) {
    int v = (b & 0x0F) ^ (b >> 4);
    v = (v >> 2) ^ (v & 3);
    return (v >> 1) ^ (v & 1);
}

bool CheckInverses() {
    // The assertion texts are fixed, spacing included.
    // clang-format off
    assert(GF2_8_mult(0x57,0x13) == 0xFE);
    assert(GF2_8_mult(0x01,0x01) == 0x01);
    assert(GF2_8_mult(0xFF,0x55) == 0xF8);
    // clang-format on
    gf2_8_inv[0] = 0;
    for (int x = 1; x < 256; ++x) {
        int y = 1;
        while (GF2_8_mult(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) != 1) ++y;
        gf2_8_inv[x] = static_cast<uint8_t>(y);
    }
    return true;
}

// The S-box: bit i of the affine transform is the parity of bits i, i+4,
// i+5, i+6 and i+7 (mod 8) of the inverse, then XOR 0x63.
bool CheckByteSub() {
    if (!CheckInverses()) return false;
    static const uint8_t masks[8] = {0xF1, 0xE3, 0xC7, 0x8F, 0x1F, 0x3E, 0x7C, 0xF8};
    for (int x = 0; x < 256; ++x) {
        int s = 0;
        for (int i = 0; i < 8; ++i) s |= BitSum(static_cast<uint8_t>(gf2_8_inv[x] & masks[i])) << i;
        byte_sub[x] = static_cast<uint8_t>(s ^ 0x63);
    }
    return true;
}

void BuildInverseByteSub() {
    for (int v = 0; v < 256; ++v) {
        int y = 0;
        while (byte_sub[y] != v) ++y;
        inv_byte_sub[v] = static_cast<uint8_t>(y);
    }
}

// Entries 0 to 58; entry 59 stays 0.
void BuildRcon() {
    Rcon[0] = 0;
    Rcon[1] = 1;
    for (int i = 2; i <= 58; ++i) Rcon[i] = GF2_8_mult(static_cast<uint8_t>(Rcon[i - 1]), 2);
}

uint32_t rotl8(uint32_t w) { return (w << 8) | (w >> 24); }
uint32_t rotr8(uint32_t w) { return (w >> 8) | (w << 24); }

uint32_t bytes_to_word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 | static_cast<uint32_t>(b2) << 16 |
           static_cast<uint32_t>(b3) << 24;
}

void BuildRoundTables() {
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = byte_sub[x];
        const uint8_t s2 = GF2_8_mult(s, 2);
        const uint8_t s3 = static_cast<uint8_t>(s2 ^ s);
        tables.T0[x] = bytes_to_word(s2, s, s, s3);
        tables.T1[x] = rotl8(tables.T0[x]);
        tables.T2[x] = rotl8(tables.T1[x]);
        tables.T3[x] = rotl8(tables.T2[x]);
        tables.T4[x] = s;
        tables.T5[x] = static_cast<uint32_t>(s) << 8;
        tables.T6[x] = static_cast<uint32_t>(s) << 16;
        tables.T7[x] = static_cast<uint32_t>(s) << 24;

        const uint8_t t = inv_byte_sub[x];
        tables.I0[x] =
            bytes_to_word(GF2_8_mult(t, 0x0e), GF2_8_mult(t, 0x09), GF2_8_mult(t, 0x0d), GF2_8_mult(t, 0x0b));
        tables.I1[x] = rotl8(tables.I0[x]);
        tables.I2[x] = rotl8(tables.I1[x]);
        tables.I3[x] = rotl8(tables.I2[x]);
        tables.I4[x] = t;
        tables.I5[x] = static_cast<uint32_t>(t) << 8;
        tables.I6[x] = static_cast<uint32_t>(t) << 16;
        tables.I7[x] = static_cast<uint32_t>(t) << 24;
    }
}

bool CreateAESTables() {
    bool result = CheckInverses();
    result = CheckByteSub() && result;
    BuildInverseByteSub();
    BuildRcon();
    BuildRoundTables();
    return result;
}

void EnsureTables() {
    if (tablesInitialized.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(tablesMutex);
    if (tablesInitialized.load(std::memory_order_relaxed)) return;
    if (!CreateAESTables()) throw "Tables failed to initialize";
    tablesInitialized.store(1, std::memory_order_release);
}

uint32_t SubByte(uint32_t w) {
    return bytes_to_word(byte_sub[w & 0xFF], byte_sub[(w >> 8) & 0xFF], byte_sub[(w >> 16) & 0xFF],
                         byte_sub[w >> 24]);
}

uint32_t InvMixColumn(uint32_t w) {
    const uint8_t b0 = static_cast<uint8_t>(w), b1 = static_cast<uint8_t>(w >> 8);
    const uint8_t b2 = static_cast<uint8_t>(w >> 16), b3 = static_cast<uint8_t>(w >> 24);
    auto m = GF2_8_mult;
    return bytes_to_word(static_cast<uint8_t>(m(0x0e, b0) ^ m(0x0b, b1) ^ m(0x0d, b2) ^ m(0x09, b3)),
                         static_cast<uint8_t>(m(0x09, b0) ^ m(0x0e, b1) ^ m(0x0b, b2) ^ m(0x0d, b3)),
                         static_cast<uint8_t>(m(0x0d, b0) ^ m(0x09, b1) ^ m(0x0e, b2) ^ m(0x0b, b3)),
                         static_cast<uint8_t>(m(0x0b, b0) ^ m(0x0d, b1) ^ m(0x09, b2) ^ m(0x0e, b3)));
}

inline uint32_t load_word(const uint8_t *p) { return bytes_to_word(p[0], p[1], p[2], p[3]); }

inline void store_word(uint8_t *p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

// Table indices, unsigned and word-sized so they need no extension.
inline size_t byte0(uint32_t w) { return w & 0xFF; }
inline size_t byte1(uint32_t w) { return (w >> 8) & 0xFF; }
inline size_t byte2(uint32_t w) { return (w >> 16) & 0xFF; }
inline size_t byte3(uint32_t w) { return w >> 24; }

// ShiftRows offsets of rows 1, 2 and 3.
template <int Nb>
struct Shifts {
    static constexpr int C1 = 1, C2 = Nb == 8 ? 3 : 2, C3 = Nb == 8 ? 4 : 3;
};

// The tables and column shifts of one direction: encryption rotates the rows
// left (column c takes row k from column c + Ck), decryption right.
template <int Nb, bool Inverse>
struct Direction {
    static constexpr int k1 = Inverse ? Nb - Shifts<Nb>::C1 : Shifts<Nb>::C1;
    static constexpr int k2 = Inverse ? Nb - Shifts<Nb>::C2 : Shifts<Nb>::C2;
    static constexpr int k3 = Inverse ? Nb - Shifts<Nb>::C3 : Shifts<Nb>::C3;
    using Table = uint32_t[256];
    static constexpr const Table &R0 = Inverse ? tables.I0 : tables.T0;
    static constexpr const Table &R1 = Inverse ? tables.I1 : tables.T1;
    static constexpr const Table &R2 = Inverse ? tables.I2 : tables.T2;
    static constexpr const Table &R3 = Inverse ? tables.I3 : tables.T3;
    static constexpr const Table &L0 = Inverse ? tables.I4 : tables.T4;
    static constexpr const Table &L1 = Inverse ? tables.I5 : tables.T5;
    static constexpr const Table &L2 = Inverse ? tables.I6 : tables.T6;
    static constexpr const Table &L3 = Inverse ? tables.I7 : tables.T7;
};

// Lanes independent blocks through all rounds of one direction, interleaved
// so that their lookups overlap. Every loop has constant bounds and is
// unrolled completely: one straight-line transform per block length and round
// count. All input is read before any output is written, so output may equal
// input.
template <int Nb, int Nr, int Lanes, bool Inverse>
inline void CipherBlocks(const uint32_t *rk, const uint8_t *in, uint8_t *out) {
    using D = Direction<Nb, Inverse>;
    uint32_t s[Lanes][Nb], t[Lanes][Nb];
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l)
#pragma GCC unroll 8
        for (int c = 0; c < Nb; ++c) s[l][c] = load_word(in + 4 * (l * Nb + c)) ^ rk[c];
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r) {
#pragma GCC unroll 8
        for (int l = 0; l < Lanes; ++l)
#pragma GCC unroll 8
            for (int c = 0; c < Nb; ++c)
                t[l][c] = D::R0[byte0(s[l][c])] ^ D::R1[byte1(s[l][(c + D::k1) % Nb])] ^
                          D::R2[byte2(s[l][(c + D::k2) % Nb])] ^ D::R3[byte3(s[l][(c + D::k3) % Nb])] ^
                          rk[r * Nb + c];
        memcpy(s, t, sizeof s);
    }
#pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l)
#pragma GCC unroll 8
        for (int c = 0; c < Nb; ++c)
            store_word(out + 4 * (l * Nb + c), D::L0[byte0(s[l][c])] ^ D::L1[byte1(s[l][(c + D::k1) % Nb])] ^
                                                   D::L2[byte2(s[l][(c + D::k2) % Nb])] ^
                                                   D::L3[byte3(s[l][(c + D::k3) % Nb])] ^ rk[Nr * Nb + c]);
}

// Two 128-bit blocks at a time fit the registers; wider blocks go one by one.
template <int Nb>
constexpr int kLanes = Nb == 4 ? 2 : 1;

using BlockRun = void (*)(const uint32_t *rk, const uint8_t *in, uint8_t *out, size_t blocks);

template <int Nb, int Nr, bool Inverse>
void CipherTables(const uint32_t *rk, const uint8_t *in, uint8_t *out, size_t blocks) {
    constexpr size_t step = 4 * Nb * kLanes<Nb>;
    for (; blocks >= kLanes<Nb>; blocks -= kLanes<Nb>, in += step, out += step)
        CipherBlocks<Nb, Nr, kLanes<Nb>, Inverse>(rk, in, out);
    if (blocks) CipherBlocks<Nb, Nr, 1, Inverse>(rk, in, out);
}

struct TableRuns {
    BlockRun encrypt, decrypt;
};

template <int Nb, int Nr>
constexpr TableRuns RunsFor() {
    return {CipherTables<Nb, Nr, false>, CipherTables<Nb, Nr, true>};
}

// Chosen by Nb, then Nr; only accepted parameter pairs reach here.
TableRuns TableRunsFor(int Nb, int Nr) {
    switch (Nb) {
        case 4: return Nr == 10 ? RunsFor<4, 10>() : Nr == 12 ? RunsFor<4, 12>() : RunsFor<4, 14>();
        case 6: return Nr == 12 ? RunsFor<6, 12>() : RunsFor<6, 14>();
        default: return RunsFor<8, 14>();
    }
}

// ECB over `blocks` blocks by the rounds in use.
void RunEcb(const AES &aes, bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks) {
#ifdef DRAVIK_AES_HARDWARE
    if (aes.Nb == 4) {
        const dravik::AesRounds rounds = dravik::aes_current_rounds();
        namespace hw = dravik::aes_hw;
        if (rounds == dravik::AesRounds::Vaes && blocks > 1) {
            (encrypt ? hw::encrypt_ecb_vaes : hw::decrypt_ecb_vaes)(aes.roundKeys, aes.Nr, in, out, blocks);
            return;
        }
        if (rounds != dravik::AesRounds::Tables) {
            (encrypt ? hw::encrypt_ecb_aesni : hw::decrypt_ecb_aesni)(aes.roundKeys, aes.Nr, in, out, blocks);
            return;
        }
    }
#endif
    const TableRuns runs = TableRunsFor(aes.Nb, aes.Nr);
    (encrypt ? runs.encrypt : runs.decrypt)(aes.roundKeys, in, out, blocks);
}

#ifdef DRAVIK_AES_HARDWARE
bool HardwareCbc(const AES &aes) {
    return aes.Nb == 4 && dravik::aes_current_rounds() != dravik::AesRounds::Tables;
}
#endif

constexpr int kMaxBlockBytes = 32;

void EncryptCbc(const AES &aes, const uint8_t *in, uint8_t *out, size_t blocks) {
#ifdef DRAVIK_AES_HARDWARE
    if (HardwareCbc(aes)) return dravik::aes_hw::encrypt_cbc_aesni(aes.roundKeys, aes.Nr, in, out, blocks);
#endif
    const BlockRun encrypt = TableRunsFor(aes.Nb, aes.Nr).encrypt;
    const size_t size = static_cast<size_t>(aes.blockSize);
    uint8_t chain[kMaxBlockBytes] = {};
    for (size_t k = 0; k < blocks; ++k, in += size, out += size) {
        for (size_t i = 0; i < size; ++i) chain[i] ^= in[i];
        encrypt(aes.roundKeys, chain, out, 1);
        memcpy(chain, out, size);
    }
}

// Each ciphertext block is saved before its output is written, so the
// output may equal the input.
void DecryptCbc(const AES &aes, const uint8_t *in, uint8_t *out, size_t blocks) {
#ifdef DRAVIK_AES_HARDWARE
    if (HardwareCbc(aes)) return dravik::aes_hw::decrypt_cbc_aesni(aes.roundKeys, aes.Nr, in, out, blocks);
#endif
    const BlockRun decrypt = TableRunsFor(aes.Nb, aes.Nr).decrypt;
    const size_t size = static_cast<size_t>(aes.blockSize);
    uint8_t previous[kMaxBlockBytes] = {}, cipher[kMaxBlockBytes], plain[kMaxBlockBytes];
    for (size_t k = 0; k < blocks; ++k, in += size, out += size) {
        memcpy(cipher, in, size);
        decrypt(aes.roundKeys, cipher, plain, 1);
        for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(plain[i] ^ previous[i]);
        memcpy(previous, cipher, size);
    }
}

bool IsRijndaelLength(int32_t bits) { return bits == 128 || bits == 192 || bits == 256; }

dravik::AesRounds DetectRounds() {
#ifdef DRAVIK_AES_HARDWARE
    if (dravik::aes_hw::cpu_has_vaes()) return dravik::AesRounds::Vaes;
    if (dravik::aes_hw::cpu_has_aesni()) return dravik::AesRounds::AesNi;
#endif
    return dravik::AesRounds::Tables;
}

// -1 until a selection is made: the best supported rounds.
std::atomic<int> selectedRounds{-1};

}  // namespace

namespace dravik {

AesTables aes_tables() {
    return {gf2_8_inv,
            byte_sub,
            inv_byte_sub,
            Rcon,
            {tables.T0, tables.T1, tables.T2, tables.T3, tables.T4, tables.T5, tables.T6, tables.T7},
            {tables.I0, tables.I1, tables.I2, tables.I3, tables.I4, tables.I5, tables.I6, tables.I7}};
}

AesRounds aes_best_rounds() {
    static const AesRounds best = DetectRounds();
    return best;
}

bool aes_select_rounds(AesRounds rounds) {
    if (rounds > aes_best_rounds()) return false;
    selectedRounds.store(static_cast<int>(rounds), std::memory_order_relaxed);
    return true;
}

AesRounds aes_current_rounds() {
    const int selected = selectedRounds.load(std::memory_order_relaxed);
    return selected < 0 ? aes_best_rounds() : static_cast<AesRounds>(selected);
}

}  // namespace dravik

AES::AES() : blockSize(0), Nb(0), Nk(0), Nr(0), roundKeys() { EnsureTables(); }

void AES::SetParameters(int32_t keyBits, int32_t blockBits) {
    // Rounds by Nb (rows) and Nk (columns), both in the order 4, 6, 8.
    static const int32_t parameters[9] = {10, 12, 14, 12, 12, 14, 14, 14, 14};
    Nb = Nk = Nr = 0;
    if (!IsRijndaelLength(keyBits) || !IsRijndaelLength(blockBits)) return;
    Nk = keyBits / 32;
    Nb = blockBits / 32;
    blockSize = blockBits / 8;
    Nr = parameters[3 * (Nb - 4) / 2 + (Nk - 4) / 2];
}

void AES::KeyExpansion(const uint8_t *key) {
    assert(Nk > 0);
    if (Nk <= 0) return;
    for (int i = 0; i < Nk; ++i) roundKeys[i] = load_word(key + 4 * i);
    for (int i = Nk; i < Nb * (Nr + 1); ++i) {
        uint32_t temp = roundKeys[i - 1];
        if (i % Nk == 0)
            temp = SubByte(rotr8(temp)) ^ Rcon[i / Nk];
        else if (Nk > 6 && i % Nk == 4)
            temp = SubByte(temp);
        roundKeys[i] = roundKeys[i - Nk] ^ temp;
    }
}

void AES::StartEncryption(const uint8_t *key) { KeyExpansion(key); }

void AES::StartDecryption(const uint8_t *key) {
    KeyExpansion(key);
    if (Nk <= 0) return;
    for (int i = Nb; i < Nb * Nr; ++i) roundKeys[i] = InvMixColumn(roundKeys[i]);
    for (int r = 0; r < Nr / 2; ++r)
        for (int c = 0; c < Nb; ++c) {
            const uint32_t w = roundKeys[r * Nb + c];
            roundKeys[r * Nb + c] = roundKeys[(Nr - r) * Nb + c];
            roundKeys[(Nr - r) * Nb + c] = w;
        }
}

void AES::EncryptBlock(const uint8_t *input, uint8_t *output) const {
    if (Nb > 0) RunEcb(*this, true, input, output, 1);
}

void AES::DecryptBlock(const uint8_t *input, uint8_t *output) const {
    if (Nb > 0) RunEcb(*this, false, input, output, 1);
}

// Whether a multi-block call has work: blocks to transform, a known mode and
// accepted parameters.
static bool HasWork(uint32_t blockCount, AES::BlockMode mode, int Nb) {
    if (blockCount == 0) return false;
    if (mode != AES::ECB && mode != AES::CBC) {
        assert(!"Unknown mode!");
        return false;
    }
    return Nb > 0;
}

void AES::Encrypt(const uint8_t *input, uint8_t *output, uint32_t blockCount, BlockMode mode) const {
    if (!HasWork(blockCount, mode, Nb)) return;
    if (mode == ECB)
        RunEcb(*this, true, input, output, blockCount);
    else
        EncryptCbc(*this, input, output, blockCount);
}

void AES::Decrypt(const uint8_t *input, uint8_t *output, uint32_t blockCount, BlockMode mode) const {
    if (!HasWork(blockCount, mode, Nb)) return;
    if (mode == ECB)
        RunEcb(*this, false, input, output, blockCount);
    else
        DecryptCbc(*this, input, output, blockCount);
}
