// One voice packet (a 47-byte Opus payload) protected and unprotected under
// each protection: the cipher's share of a call's CPU time.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "net/protect.h"
#include "net/protection.h"

namespace {

constexpr size_t kPayload = 47;
const uint8_t kKey[kMaxSrtpKeyBytes] = {7, 6, 5, 4, 3, 2, 1};
const uint8_t kNonce[kNonceBytes] = {1};

struct Sides {
    std::unique_ptr<Protection> out, in;
};

Sides make_sides(int kind, const KeySchedule &keys) {
    std::string error;
    switch (kind) {
        case 0: return {make_dravik_protection(keys, 1, kNonce), make_dravik_protection(keys, 1, kNonce)};
        case 1:
            return {make_srtp_protection(SrtpSuite::AeadAes128Gcm, kKey, true, &error),
                    make_srtp_protection(SrtpSuite::AeadAes128Gcm, kKey, false, &error)};
        case 2:
            return {make_srtp_protection(SrtpSuite::AesCm128HmacSha1_80, kKey, true, &error),
                    make_srtp_protection(SrtpSuite::AesCm128HmacSha1_80, kKey, false, &error)};
        default: return {make_plain_protection(), make_plain_protection()};
    }
}

// Each iteration: a new packet protected by the sender and taken by the receiver.
void BM_ProtectAndUnprotect(benchmark::State &state) {
    KeySchedule keys;
    const uint8_t secret[16] = {9};
    keys.derive(secret, sizeof secret);
    Sides sides = make_sides(static_cast<int>(state.range(0)), keys);
    std::vector<uint8_t> packet(kMaxDatagram);
    RtpHeader h;
    h.payload_type = kPayloadOpus;
    h.ssrc = 1;
    uint16_t sequence = 0;
    for (auto _ : state) {
        h.sequence = sequence++;
        const size_t header = write_rtp_header(h, packet.data());
        memset(packet.data() + header, 0x5A, kPayload);
        size_t n = header + kPayload;
        Reject cause;
        if (!sides.out->protect_rtp(packet.data(), &n, packet.size()) ||
            !sides.in->unprotect_rtp(packet.data(), &n, &cause))
            state.SkipWithError("packet refused");
        benchmark::DoNotOptimize(packet.data());
    }
    static const char *names[] = {"dravik", "srtp-gcm", "srtp-aes-cm", "none"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_ProtectAndUnprotect)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
