// The receiving packet path and the handshake: parse, admit, estimate the
// index, authenticate, check replay, decrypt, jitter-buffer and decode. The
// first input byte picks what the rest is:
//   0  a raw datagram (a HELLO or a packet) from the peer the next byte names
//   1  a packet of one of four streams sealed with the call's keys, its
//      index moved by a signed amount from the input (small steps, jumps
//      past the window and past half a roll-over period), so that the index
//      estimate, the tag over the ROC and the loss counts meet every case
//   2  a HELLO tagged with the hello key, announcing one of the streams or
//      another SSRC, echoing this endpoint's challenge to a peer or not,
//      from a listed peer's address or another: admission, replacement and
//      collisions
//   3  frames played (streams put to rest after an idle time)
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "net/codec.h"
#include "net/far_end.h"
#include "net/handshake.h"
#include "net/protect.h"
#include "net/receiver.h"

namespace {

constexpr int kStreams = 4;
constexpr int64_t kFrameNs = 20'000'000;

struct Stream {
    uint32_t ssrc = 0;
    uint8_t nonce[kNonceBytes] = {};
    PacketSealer sealer;
    int64_t index = 65000;
};

struct Fixture {
    Fixture() {
        const uint8_t secret[16] = {0x42};
        keys.derive(secret, sizeof secret);
        receiver = new Receiver(keys, 16000, 2, 4, 2'000'000'000);
        handshake.start(keys, 2);
        tagger.start(keys.hello_key());
        for (int s = 0; s < kStreams; ++s) {
            streams[s].ssrc = 0x1234 + static_cast<uint32_t>(s % 3);  // streams 0 and 3 collide
            streams[s].nonce[0] = static_cast<uint8_t>(s + 1);
            streams[s].sealer.start(keys, streams[s].ssrc, streams[s].nonce);
        }
    }
    KeySchedule keys;
    Receiver *receiver;  // kept across inputs: records and windows carry state
    CallHandshake handshake;
    PacketTagger tagger;
    Stream streams[kStreams];
    int64_t now = 0;
};

int peer_of(uint8_t byte) { return static_cast<int>(byte % 3) - 1; }

void sealed_packet(Fixture *f, const uint8_t *data, size_t size) {
    if (size < 6) return;
    Stream &s = f->streams[data[0] % kStreams];
    // A signed step: mostly small, up to +-2^23 (past half a roll-over period).
    int32_t step =
        static_cast<int32_t>(static_cast<uint32_t>(data[1]) << 24 | data[2] << 16 | data[3] << 8) >> 8;
    if (!(data[0] & 0x80)) step = static_cast<int8_t>(data[3]);
    const int64_t index = s.index + step;
    if (index < 0 || index >= (int64_t{1} << 48)) return;
    if (data[0] & 0x40) s.index = index;  // the sender moves on; otherwise a replay or a forgery
    RtpHeader h;
    h.payload_type = (data[4] & 1) ? kPayloadOpus : kPayloadL16;
    h.sequence = static_cast<uint16_t>(index);
    h.timestamp = static_cast<uint32_t>(index) * 960u;
    h.ssrc = s.ssrc;
    h.has_stamp = data[4] & 2;
    std::vector<uint8_t> datagram(kMaxDatagram);
    const size_t payload = size - 6 > 4095 ? 4095 : size - 6;
    const size_t n = s.sealer.seal(h, index, data + 6, payload, datagram.data());
    if (n) f->receiver->accept(datagram.data(), n, peer_of(data[5]), f->now);
}

void tagged_hello(Fixture *f, const uint8_t *data, size_t size) {
    if (size < 3) return;
    Hello hello;
    const Stream &s = f->streams[data[0] % kStreams];
    hello.ssrc = (data[0] & 0x10) ? s.ssrc : (data[0] & 0x20) ? f->handshake.ssrc() : data[2];
    memcpy(hello.nonce, s.nonce, kNonceBytes);
    if (data[0] & 0x40) hello.nonce[1] = data[2];
    if (data[0] & 0x80) f->handshake.challenge(data[1] & 1, hello.echo);
    if (data[1] & 2) f->handshake.nonce(hello.about);
    hello.collision = data[1] & 4;
    uint8_t bytes[kHelloBytes], answer[kHelloBytes];
    if (!write_hello(hello, f->tagger, bytes)) return;
    int answer_to = -1;
    take_hello(f->handshake, *f->receiver, bytes, sizeof bytes, peer_of(data[1] >> 3), f->now, answer,
               &answer_to, nullptr);
    f->handshake.take_rekey();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *f = new Fixture;
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    f->now += kFrameNs;
    switch (mode & 3) {
        case 0: {
            uint8_t answer[kHelloBytes];
            int answer_to = -1;
            const int peer = peer_of(data[0]);
            if (is_hello(data + 1, size - 1))
                take_hello(f->handshake, *f->receiver, data + 1, size - 1, peer, f->now, answer, &answer_to,
                           nullptr);
            else
                f->receiver->accept(data + 1, size - 1, peer, f->now);
            break;
        }
        case 1: sealed_packet(f, data, size); break;
        case 2: tagged_hello(f, data, size); break;
        default: {
            const int frames = data[0] & 15;
            if (data[0] & 16) f->now += 3'000'000'000;  // longer than the idle time
            for (int i = 0; i < frames; ++i)
                f->receiver->play(f->now + i * kFrameNs, [](uint32_t, const int16_t *) {});
            f->receiver->streams();
            f->receiver->rejected();
        }
    }
    return 0;
}
