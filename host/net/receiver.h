// The receiving side of a call: authenticated datagrams become per-stream
// frames. A stream exists once the handshake announced it (net/handshake.h):
// its record holds its keys, its replay window and its totals for as long
// as the keys live (the call, or until its sender draws new ones). While
// packets come, the stream also has a speexdsp jitter buffer reached through
// libdravikclient's exports and a decoder; a frame whose packet is missing
// is rebuilt from the next packet's FEC when that packet is already there,
// and concealed otherwise. A stream's jitter buffer steps in its sender's
// frame length (10 or 20 ms, taken from its payloads: the step of its
// timestamps), and a frame for the playout is cut from as many of the
// sender's frames as it spans. Each jitter buffer keeps a delay target
// (net/delay_target.h): a backlog above it is shed in whole frames,
// crossfaded (at once when it is two frames or more, else at the next quiet
// frame), and while losses are seen the delay holds one frame more for the
// FEC (of a stream whose packets carry it: not Opus's low-delay CELT). A stream silent for `idle_ns` loses
// its jitter buffer and decoder, not its record.
//
// Admission: each listed peer has one record, which its newest announced
// stream takes; streams announced from other addresses share what remains
// of `max_streams`. A record given up (its sender drew new keys, or the
// oldest from another address made room) leaves its totals in the report
// and its SSRC and nonce in a list of 256 that are never taken again.
//
// Under srtp and none (net/protection.h) there is no handshake: the inbound
// protection verifies each datagram first, and a stream's record is made
// when its first datagram passes, taken by the listed peer it came from or
// among the streams from other addresses. Payload types are the far side's
// (its SDP), mapped to the codecs here. With end-to-end protection
// (enable_sframe) such a record is made only once a frame opens under
// SFrame, and streams are told apart by SSRC and named by KID.
//
// Threads: accept and admit run on one receiving thread, play and the
// reports on the call's thread; one mutex guards the records.
#ifndef DRAVIK_HOST_NET_RECEIVER_H
#define DRAVIK_HOST_NET_RECEIVER_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "net/codec.h"
#include "net/protect.h"
#include "net/protection.h"
#include "net/rtcp_stream.h"
#include "net/rtp.h"
#include "net/sframe.h"

using RejectCounts = std::array<uint64_t, kRejectCauses>;

struct StreamReport {
    uint32_t ssrc = 0;
    int peer = -1;           // index of the listed peer it came from, -1: another address
    uint64_t received = 0;   // packets taken into the jitter buffer
    uint64_t lost = 0;       // packet indices skipped and never received; a jump beyond the
                             // replay window counts only once the stream goes on after it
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
    // The counts as they were one second (50 frames) after the stream's
    // first frame played: what a call's start leaves apart from its course.
    uint64_t first_second_late = 0, first_second_concealed = 0, first_second_inserted = 0;
    // The latest probe stamps in the order they arrived, newest first (0:
    // none yet), so that a click heard late after a stall still finds its own.
    static constexpr size_t kRecentStamps = 8;
    std::array<uint64_t, kRecentStamps> recent_stamps_ns{};
    // Beside each of those: the RTP timestamp of the packet that carried it
    // and the sender's stages it carried (the probe's stage table).
    struct StampedPacket {
        uint32_t timestamp = 0;
        bool has_stages = false;
        StampStages stages;
    };
    std::array<StampedPacket, kRecentStamps> recent_stamped{};
    // The latest frames decoded from their own packets, newest first, and
    // the latest pull: the RTP timestamp of the first sample it gave, and
    // when (pull_ns 0: none yet).
    struct DecodedFrame {
        uint32_t timestamp = 0;
        int64_t arrival_ns = 0;  // to the microsecond
        int64_t decoded_ns = 0;  // 0: an empty slot
    };
    static constexpr size_t kRecentDecoded = 8;
    std::array<DecodedFrame, kRecentDecoded> recent_decoded{};
    uint32_t pull_timestamp = 0;
    int64_t pull_ns = 0;
    int rtp_clock = 0;          // Hz of its RTP timestamps, 0: no frame yet
    uint32_t rtp_step = 0;      // its sender's frame, in RTP timestamp units
    bool has_kid = false;       // its frames carry end-to-end protection (net/sframe.h) ...
    uint64_t kid = 0;           // ... under this KID, the sender's name in the call
    int64_t last_heard_ns = 0;  // its admission, or its latest authentic packet or compound
    RtcpFigures rtcp;           // what its sender's RTCP said (net/rtcp_stream.h)
};

// How long a stream may stay silent before it is put to rest, by default.
constexpr int64_t kStreamIdleNs = 10'000'000'000;

class ReceiveStream;
struct StreamRecord;

class Receiver {
   public:
    enum class Admission { Admitted, Held, Refused };

    // `rate`: the network rate frames are decoded at; `frame_samples`: the
    // frame play gives (0: 20 ms), whatever frame length a sender uses.
    // `listed_peers` peers have a record each; `max_streams` bounds the
    // records in all (at least the listed peers'). A stream silent for
    // `idle_ns` is put to rest.
    Receiver(const KeySchedule &keys, int rate, size_t listed_peers, size_t max_streams,
             int64_t idle_ns = kStreamIdleNs, int frame_samples = 0);
    // A receiver without a handshake: `inbound` (may be null: every media
    // datagram is refused as NoKey; else it must outlive the receiver)
    // unprotects each datagram.
    Receiver(Protection *inbound, int rate, size_t listed_peers, size_t max_streams,
             int64_t idle_ns = kStreamIdleNs, int frame_samples = 0);
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;
    ~Receiver();

   private:
    // `keys` for the handshake's streams, or null for `inbound`'s.
    Receiver(const KeySchedule *keys, Protection *inbound, int rate, size_t listed_peers, size_t max_streams,
             int64_t idle_ns, int frame_samples);

   public:
    // Takes the stream `ssrc` with `nonce` (kNonceBytes) that an authentic,
    // fresh HELLO from listed peer `peer` (-1: another address) announced at
    // `now_ns`. Held: it was taken already. Refused: `cause` says why
    // (SsrcCollision, Replay for a record given up, StreamLimit).
    Admission admit(uint32_t ssrc, const uint8_t *nonce, int peer, int64_t now_ns, Reject *cause);

    // The codec payload type (kPayloadOpus, kPayloadL16) of each payload type
    // the far side sends (0: none), for a receiver without a handshake; by
    // default each codec's own. Before the first datagram.
    void set_payload_types(const std::array<uint8_t, 128> &codec_of);
    // The inbound protection of a receiver without a handshake, once the far
    // side's key is known (it must outlive the receiver). On the receiving
    // thread.
    void set_inbound(Protection *inbound) { inbound_ = inbound; }
    // End-to-end protection (net/sframe.h) under `keys` (which must outlive
    // the receiver): every payload, once the hop's protection is off it, is
    // an SFrame frame, authenticated and decrypted before it reaches the
    // jitter buffer; each stream keeps the KID of its first frame. Up to
    // `kids` KIDs at once. Without a handshake a stream is admitted by its
    // first authentic frame, from any address (through a forwarding server
    // every stream comes from one), and when `max_streams` are held the one
    // silent longest makes room. Before the first datagram.
    void enable_sframe(const KeySchedule &keys, size_t kids);

    // Takes one media datagram that arrived from listed peer `peer` (-1:
    // another address) at `arrival_ns` (CLOCK_MONOTONIC). Returns true when
    // it was taken into a jitter buffer; otherwise the cause is counted.
    bool accept(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns);
    // Counts a datagram refused before it reached the receiver.
    void reject(int peer, Reject cause);

    // This endpoint's stream, which the streams' reports are about.
    void set_own_stream(const OwnStream &own);
    // Takes one protected RTCP compound that arrived from listed peer `peer`
    // (-1: another address) at `arrival_ns`, into the figures of the stream
    // whose SSRC it names. The protection is the stream's: under dravik the
    // stream's RTCP keys (net/rtcp_protect.h), else the inbound protection
    // (SRTCP or none). Returns true when it was authentic, fresh and well
    // formed; otherwise the cause is counted.
    bool accept_rtcp(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns);
    // Writes a report block (at most `max`) for every stream that is
    // receiving, at `now_ns`; returns how many. `receiving` (may be null)
    // gets the number of streams receiving.
    size_t report_blocks(int64_t now_ns, RtcpReportBlock *out, size_t max, int *receiving);

    // Produces the next frame (`frame_samples`) of every stream and hands
    // each to `sink` with the stream's SSRC. Puts idle streams to rest first.
    void play(int64_t now_ns, const std::function<void(uint32_t ssrc, const int16_t *frame)> &sink);

    // The shortest time a played packet waited in its jitter buffer since
    // the last call, over all streams, beyond the frame held for FEC (0 at
    // least): how much earlier playout could take its frames without one
    // coming too late. -1 when nothing was played.
    int64_t take_least_wait_ns();

    // Every stream of the call: records given up first, then the held ones.
    std::vector<StreamReport> streams() const;
    // Rejected datagrams by cause, for each listed peer (index + 1) and for
    // other addresses (index 0). Grows to the highest peer index seen.
    std::vector<RejectCounts> rejected() const;

   private:
    void count(int peer, Reject cause) DRAVIK_REQUIRES(mutex_);
    StreamRecord *find(uint32_t ssrc) DRAVIK_REQUIRES(mutex_);
    bool given_up(uint32_t ssrc, const uint8_t *nonce) const DRAVIK_REQUIRES(mutex_);
    void give_up(size_t record) DRAVIK_REQUIRES(mutex_);
    bool make_room_for_unlisted() DRAVIK_REQUIRES(mutex_);
    Admission admit_locked(uint32_t ssrc, const uint8_t *nonce, int peer, int64_t now_ns, Reject *cause)
        DRAVIK_REQUIRES(mutex_);
    bool accept_unkeyed(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns);
    bool take_unkeyed(RtpHeader header, size_t header_bytes, size_t length, int peer, int64_t arrival_ns)
        DRAVIK_REQUIRES(mutex_);
    bool put_authentic(StreamRecord &record, const RtpHeader &header, int64_t index, const uint8_t *payload,
                       size_t length, int peer, int64_t arrival_ns) DRAVIK_REQUIRES(mutex_);
    StreamRecord *e2e_record(uint32_t ssrc, int peer, int64_t now_ns) DRAVIK_REQUIRES(mutex_);
    bool open_frame(StreamRecord *record, int peer, int64_t arrival_ns, const uint8_t **payload,
                    size_t *length) DRAVIK_REQUIRES(mutex_);
    bool authenticate(StreamRecord &record, const OpenedPacket &packet, const uint8_t *datagram,
                      size_t length, int64_t *index, Reject *cause) DRAVIK_REQUIRES(mutex_);

    struct GivenUp {
        uint32_t ssrc;
        uint8_t nonce[kNonceBytes];
    };
    static constexpr size_t kGivenUp = 256;

    const KeySchedule *keys_;  // null: no handshake
    Protection *inbound_;      // without a handshake; null: no key yet. Receiving thread only
    const bool unkeyed_;
    std::array<uint8_t, 128> codec_of_ DRAVIK_GUARDED_BY(mutex_){};
    std::vector<uint8_t> wire_;  // receiving thread only
    const int rate_;
    const size_t listed_peers_;
    const size_t unlisted_streams_;
    const size_t max_streams_;
    const int64_t idle_ns_;
    mutable dravik::Mutex mutex_;
    std::vector<std::unique_ptr<StreamRecord>> records_ DRAVIK_GUARDED_BY(mutex_);
    std::vector<GivenUp> given_up_ DRAVIK_GUARDED_BY(mutex_);  // a ring of kGivenUp
    size_t given_up_next_ DRAVIK_GUARDED_BY(mutex_) = 0;
    std::vector<StreamReport> retired_ DRAVIK_GUARDED_BY(mutex_);
    std::vector<RejectCounts> rejected_ DRAVIK_GUARDED_BY(mutex_);
    std::vector<uint8_t> plain_ DRAVIK_GUARDED_BY(mutex_);
    std::vector<uint8_t> rtcp_plain_ DRAVIK_GUARDED_BY(mutex_);
    OwnStream own_ DRAVIK_GUARDED_BY(mutex_);
    KeystreamScratch scratch_ DRAVIK_GUARDED_BY(mutex_);
    std::unique_ptr<SframeReceiver> sframe_ DRAVIK_GUARDED_BY(mutex_);
    std::vector<uint8_t> frame_plain_ DRAVIK_GUARDED_BY(mutex_);  // an SFrame frame's plaintext
    uint64_t last_kid_ DRAVIK_GUARDED_BY(mutex_) = 0;             // of the frame open_frame took
    std::vector<int16_t> frame_;                                  // call thread only
};

#endif
