// The receiving side of a call: authenticated datagrams become per-stream
// frames. Each stream (one SSRC) has its replay window, its cipher key, a
// speexdsp jitter buffer reached through libdravikclient's exports, and its
// decoder; a frame whose packet is missing is rebuilt from the next packet's
// FEC when that packet is already there, and concealed otherwise. Each
// jitter buffer keeps a delay target (net/delay_target.h): a backlog above it
// is shed in whole frames, crossfaded (at once when it is two frames or
// more, else at the next quiet frame), and while losses are seen the delay
// holds one frame more for the FEC.
//
// Threads: accept runs on one receiving thread, play and the reports on the
// call's thread; one mutex guards the streams.
#ifndef DRAVIK_HOST_NET_RECEIVER_H
#define DRAVIK_HOST_NET_RECEIVER_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/codec.h"
#include "net/protect.h"
#include "net/rtp.h"

using RejectCounts = std::array<uint64_t, kRejectCauses>;

struct StreamReport {
    uint32_t ssrc = 0;
    int peer = -1;           // index of the listed peer it came from, -1: another address
    uint64_t received = 0;   // packets taken into the jitter buffer
    uint64_t lost = 0;       // sequence numbers never received (RFC 3550 cumulative loss)
    uint64_t late = 0;       // packets that came after their frame was played
    uint64_t played = 0;     // frames played from their own packet
    uint64_t concealed = 0;  // missing frames filled by loss concealment
    uint64_t recovered = 0;  // missing frames rebuilt from the next packet's FEC
    uint64_t inserted = 0;   // frames the jitter buffer added to grow its delay
    uint64_t skipped = 0;    // frames the jitter buffer left out to cut its delay
    uint64_t shed = 0;       // frames of backlog above the delay target left out (net/delay_target.h)
    uint64_t starved = 0;    // frames with no packet newer than them (a silent or slow sender)
    uint64_t decode_failed = 0;
    double jitter_ms = 0;        // RFC 3550 interarrival jitter
    double playout_ms = 0;       // time packets wait in the jitter buffer (moving average)
    double target_ms = 0;        // the delay target (net/delay_target.h), 0: not known yet
    double off_target_ms = 0;    // the longest time the playout was off its target
    uint64_t last_stamp_ns = 0;  // latest probe stamp carried by the stream, 0: none
    int64_t last_stamp_arrival_ns = 0;
};

class ReceiveStream;

class Receiver {
   public:
    // `rate`: the network rate frames are decoded at. At most `max_streams`
    // streams are tracked; a stream silent for `idle_ns` is forgotten.
    Receiver(const KeySchedule &keys, int rate, size_t max_streams, int64_t idle_ns = 10'000'000'000);
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    ~Receiver();

    bool ready() const { return tagger_ready_; }

    // Takes one datagram that arrived from listed peer `peer` (-1: another
    // address) at `arrival_ns` (CLOCK_MONOTONIC). Returns true when it was
    // taken into a jitter buffer; otherwise the cause is counted.
    bool accept(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns);

    // Produces the next frame (rate / 50 samples) of every stream and hands
    // each to `sink` with the stream's SSRC. Forgets idle streams first.
    void play(int64_t now_ns, const std::function<void(uint32_t ssrc, const int16_t *frame)> &sink);

    // The shortest time a played packet waited in its jitter buffer since
    // the last call, over all streams, beyond the frame held for FEC (0 at
    // least): how much earlier playout could take its frames without one
    // coming too late. -1 when nothing was played.
    int64_t take_least_wait_ns();

    std::vector<StreamReport> streams() const;
    // Rejected datagrams by cause, for each listed peer (index + 1) and for
    // other addresses (index 0). Grows to the highest peer index seen.
    std::vector<RejectCounts> rejected() const;

   private:
    void count(int peer, Reject cause);

    PacketTagger tagger_;  // receiving thread only
    bool tagger_ready_ = false;
    const KeySchedule &keys_;
    const int rate_;
    const size_t max_streams_;
    const int64_t idle_ns_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<ReceiveStream>> streams_;  // guarded by mutex_
    std::vector<RejectCounts> rejected_;                   // guarded by mutex_
    std::vector<int16_t> frame_;                           // call thread only
};

#endif
