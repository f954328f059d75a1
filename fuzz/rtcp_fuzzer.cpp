// RTCP: the compound parser, the protection and the receiver's reports. The
// first input byte picks what the rest is:
//   0  a compound for the parser; one it takes is built again from what it
//      read, and that must parse to the same figures
//   1  a datagram for the receiver's RTCP path as it arrives (unprotected
//      input: it must be refused without harm)
//   2  a compound protected with a stream's keys before the receiver takes
//      it: the parser and the figures behind the authentication
//   3  sequence numbers, timestamps and arrivals for the reception
//      statistics, with a report block taken between them
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "net/protect.h"
#include "net/receiver.h"
#include "net/rtcp.h"
#include "net/rtcp_protect.h"

namespace {

constexpr uint32_t kSsrc = 0x1234;

struct Fixture {
    Fixture() {
        const uint8_t secret[16] = {0x42};
        keys.derive(secret, sizeof secret);
        receiver = new Receiver(keys, 16000, 2, 4, 2'000'000'000);
        Reject cause = Reject::TooShort;
        receiver->admit(kSsrc, nonce, 0, 0, &cause);
        OwnStream own;
        own.ssrc = 0x99;
        receiver->set_own_stream(own);
        sender.start(keys, kSsrc, nonce);
    }
    KeySchedule keys;
    uint8_t nonce[kNonceBytes] = {7};
    Receiver *receiver = nullptr;
    RtcpKeys sender;
    int64_t now = 0;
};

void check_rebuilt(const uint8_t *data, size_t size) {
    RtcpCompound first;
    if (parse_rtcp(data, size, &first) != RtcpError::None) return;
    first.bye_sources = 0;  // rebuilt with the sender's SSRC alone
    uint8_t again[kMaxRtcpBytes];
    const size_t n = write_rtcp(first, again, sizeof again);
    if (n == 0) return;  // the extras it skipped made room the rebuilt one lacks
    RtcpCompound second;
    if (parse_rtcp(again, n, &second) != RtcpError::None || second.ssrc != first.ssrc ||
        second.blocks != first.blocks || second.cname_length != first.cname_length ||
        memcmp(second.cname, first.cname, first.cname_length) != 0 || second.bye != first.bye ||
        second.has_sender_info != first.has_sender_info)
        __builtin_trap();
    for (size_t i = 0; i < first.blocks; ++i)
        if (second.block[i].cumulative_lost != first.block[i].cumulative_lost ||
            second.block[i].highest_sequence != first.block[i].highest_sequence)
            __builtin_trap();
}

void protected_compound(Fixture *f, const uint8_t *data, size_t size) {
    if (size < kRtcpClearBytes || size > kMaxRtcpBytes) return;
    std::vector<uint8_t> packet(data, data + size);
    packet.resize(size + kRtcpTrailerBytes);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(kSsrc >> (24 - 8 * i));
    const size_t n = protect_rtcp(f->sender, packet.data(), size, packet.size());
    if (n) f->receiver->accept_rtcp(packet.data(), n, 0, f->now);
    f->receiver->streams();
}

void statistics(const uint8_t *data, size_t size) {
    ReceptionStats stats;
    for (size_t at = 0; at + 6 <= size; at += 6) {
        const uint16_t sequence = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
        const uint32_t timestamp = static_cast<uint32_t>(data[at + 2]) << 24 | data[at + 3] << 16;
        const uint32_t arrival = static_cast<uint32_t>(data[at + 4]) << 24 | data[at + 5] << 8;
        stats.update(sequence, timestamp, arrival);
        if (data[at] & 1) {
            const RtcpReportBlock b = stats.take_block(1);
            if (b.cumulative_lost > 0x7FFFFF || b.cumulative_lost < -0x800000) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *f = new Fixture;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    f->now += 20'000'000;
    switch (mode & 3) {
        case 0: check_rebuilt(data, size); break;
        case 1: f->receiver->accept_rtcp(data, size, static_cast<int>(mode >> 2) % 3 - 1, f->now); break;
        case 2: protected_compound(f, data, size); break;
        default: statistics(data, size);
    }
    return 0;
}
