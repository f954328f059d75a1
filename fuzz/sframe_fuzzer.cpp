// The end-to-end frame receiver: header parsing, key derivation for new
// KIDs, authentication, the per-KID replay windows and the KID table's
// retirements; and a receiver of a plain hop (--protect none) that takes
// the same frames in RTP packets, admitting, naming and replacing streams.
// The first input byte picks what the rest is:
//   0  a raw frame (and a raw datagram for the plain hop)
//   1  a frame sealed by one of four senders (the next byte), its counter
//      moved back by the byte after (replays, old frames, new ones)
//   2  a sealed frame with one byte (the next byte's position) flipped
// Sealed frames go to the plain hop in an RTP packet of an SSRC and
// sequence number of the sender's, or of another sender's (a stream whose
// KID changes); every eighth input plays a frame of every stream.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "net/protect.h"
#include "net/protection.h"
#include "net/receiver.h"
#include "net/sframe.h"

namespace {

constexpr int kSenders = 4;

struct Fixture {
    Fixture() {
        const uint8_t secret[16] = {0x5f};
        keys.derive(secret, sizeof secret);
        for (int i = 0; i < kSenders; ++i) {
            uint8_t base[kSframeKeyBytes];
            const uint64_t kid = i == 0 ? 3 : 0x1000u * static_cast<uint64_t>(i) + 0xABCDEF0123ull * (i > 2);
            sframe_base_key(keys, kid, base);
            senders[i].start(base, sizeof base, kid);
        }
        receiver = new SframeReceiver(keys, 3);
        hop = make_plain_protection().release();
        plain = new Receiver(hop, 16000, 1, 3);
        plain->enable_sframe(keys, 4);
    }
    KeySchedule keys;
    SframeKey senders[kSenders];
    uint64_t ctr[kSenders] = {};
    SframeReceiver *receiver = nullptr;
    Protection *hop = nullptr;
    Receiver *plain = nullptr;
    uint16_t sequence[kSenders] = {};
    int64_t now_ns = 0;
    uint64_t inputs = 0;
};

Fixture &fixture() {
    static Fixture *f = new Fixture();
    return *f;
}

void take(Fixture &f, const uint8_t *frame, size_t length) {
    std::vector<uint8_t> out(length + 1);
    size_t n = 0;
    uint64_t kid = 0;
    Reject cause = Reject::Count;
    f.now_ns += 20'000'000;
    if (f.receiver->open(frame, length, f.now_ns, out.data(), &n, &kid, &cause) && n > length)
        __builtin_trap();
}

// The frame in an RTP packet (L16) of sender `s`'s stream at the plain hop.
void take_plain(Fixture &f, int s, const uint8_t *frame, size_t length) {
    RtpHeader h;
    h.payload_type = kPayloadL16;
    h.ssrc = 0x100u + static_cast<uint32_t>(s);
    h.sequence = f.sequence[s]++;
    h.timestamp = static_cast<uint32_t>(h.sequence) * 320u;
    std::vector<uint8_t> datagram(kMaxDatagram);
    const size_t header = write_rtp_header(h, datagram.data());
    if (header + length > datagram.size()) return;
    memcpy(datagram.data() + header, frame, length);
    f.plain->accept(datagram.data(), header + length, 0, f.now_ns);
}

void play(Fixture &f) {
    if (++f.inputs % 8 == 0) f.plain->play(f.now_ns, [](uint32_t, const int16_t *) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Fixture &f = fixture();
    if (data[0] % 3 == 0 || size < 3) {
        take(f, data + 1, size - 1);
        f.plain->accept(data + 1, size - 1, 0, f.now_ns);
        play(f);
        return 0;
    }
    const int s = data[1] % kSenders;
    const uint64_t back = data[2];
    const uint64_t ctr = f.ctr[s] >= back ? f.ctr[s] - back : 0;
    if (back == 0) ++f.ctr[s];
    std::vector<uint8_t> frame(size + kSframeOverhead);
    const size_t n = f.senders[s].seal(ctr, nullptr, 0, data + 3, size - 3, frame.data(), frame.size());
    if (n == 0) return 0;
    if (data[0] % 3 == 2 && size > 3) frame[data[3] % n] ^= 0x20;
    take(f, frame.data(), n);
    take_plain(f, data[0] & 0x80 ? (s + 1) % kSenders : s, frame.data(), n);
    play(f);
    return 0;
}
