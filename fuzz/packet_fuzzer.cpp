// The receiving packet path: parse, authenticate, check replay, decrypt,
// jitter-buffer and decode. The first input byte picks how the rest is used:
// as a raw datagram, or as header + payload that is sealed with the call's
// key first (so that the fuzzer reaches decryption and the decoders), and
// how many frames to play after it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "net/codec.h"
#include "net/protect.h"
#include "net/receiver.h"

namespace {

struct Fixture {
    Fixture() {
        const uint8_t secret[16] = {0x42};
        keys.derive(secret, sizeof secret);
        receiver = new Receiver(keys, 16000, 3);
        sealer.start(keys, 0x1234);
    }
    KeySchedule keys;
    Receiver *receiver;  // kept across inputs: streams and windows carry state
    PacketSealer sealer;
    int64_t now = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *f = new Fixture;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    f->now += 20'000'000;
    if (mode & 1) {
        // Header fields from the input, then the rest as the payload.
        if (size < 7) return 0;
        RtpHeader h;
        h.payload_type = (data[0] & 1) ? kPayloadOpus : kPayloadL16;
        h.sequence = static_cast<uint16_t>(data[1] << 8 | data[2]);
        h.timestamp = static_cast<uint32_t>(data[3] << 8 | data[4]) * 960u;
        // Stream 0x1234 is the sealer's own, so its packets decrypt; the
        // others carry a valid tag over a payload under another stream's key.
        h.ssrc = (data[5] & 1) ? 0x1234 : data[5] >> 6;
        h.marker = data[6] & 1;
        h.has_stamp = data[6] & 2;
        std::vector<uint8_t> datagram(kMaxDatagram);
        const size_t payload = size - 7 > 4095 ? 4095 : size - 7;
        const size_t n = f->sealer.seal(h, data + 7, payload, datagram.data());
        if (n) f->receiver->accept(datagram.data(), n, (mode >> 1) & 1, f->now);
    } else {
        f->receiver->accept(data, size, -1, f->now);
    }
    for (int i = 0; i < ((mode >> 2) & 3); ++i)
        f->receiver->play(f->now + i * 20'000'000, [](uint32_t, const int16_t *) {});
    return 0;
}
