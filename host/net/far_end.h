// The far end of a networked call: this endpoint's voice goes as encrypted,
// authenticated RTP to every listed peer that took its stream in the call's
// handshake (net/handshake.h) under --protect dravik, or to every listed
// peer at once as SRTP or plain RTP (net/protection.h, keys from the SDP
// files, net/sdp.h), and every peer's stream comes back through its
// jitter buffer and decoder as one speaker of the call's mixing queue (a
// full mesh). The datagrams travel on a transport (net/transport.h):
// a UDP socket, with a receiving thread, or a memory network whose datagrams
// are taken on the call's thread before each frame is played. With
// end-to-end protection (--e2e sframe) every frame is first sealed with
// SFrame (net/sframe.h) under this endpoint's KID, then protected for the
// hop as above: SRTP or plain RTP hop by hop and SFrame end to end is a
// call through a forwarding server that rewrites RTP headers, whose
// streams all come from one address and are told apart by KID.
#ifndef DRAVIK_HOST_NET_FAR_END_H
#define DRAVIK_HOST_NET_FAR_END_H

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/clock.h"
#include "net/codec.h"
#include "net/handshake.h"
#include "net/peer_state.h"
#include "net/protect.h"
#include "net/protection.h"
#include "net/receiver.h"
#include "net/rtcp_stream.h"
#include "net/sdp.h"
#include "net/seeded_random.h"
#include "net/sframe.h"
#include "net/transport.h"
#include "net/udp_transport.h"

struct NetworkSettings {
    std::string listen;              // [ADDR:]PORT
    std::vector<std::string> peers;  // HOST:PORT each
    std::string key_file;
    bool allow_shared_key_file = false;  // a key file its group or others may read
    CodecSettings codec;
    size_t max_streams = 0;  // 0: kConferenceStreams, or two more than the peers when that is more
    MediaTerms media;        // the hop's protection and what the SDP files settle
    // End-to-end protection of every frame with SFrame (net/sframe.h), keys
    // from the key file, inside whichever protection the hop has.
    bool e2e_sframe = false;
    // The stream's SSRC, nonce, first sequence number and timestamp and the
    // handshake's challenges: drawn from `seed` when `seeded` (a simulation
    // in virtual time that must repeat), else from the system's CSPRNG.
    bool seeded = false;
    uint64_t seed = 0;
};

// Streams held by default: those of a 16-party conference through a
// forwarding server, with room for two that come and go.
constexpr size_t kConferenceStreams = 17;

struct SendCounters {
    uint64_t packets = 0;     // datagrams sent (one per peer per frame)
    uint64_t frames = 0;      // frames encoded
    uint64_t bytes = 0;       // UDP payload bytes sent
    uint64_t wire_bytes = 0;  // the same with IP and UDP headers
    size_t largest_wire = 0;  // the largest datagram with its IP and UDP headers
    uint64_t failed = 0;      // datagrams the socket refused
    uint64_t rtcp = 0;        // RTCP compounds sent (one per peer per report), not in the above
    uint64_t rtcp_bytes = 0;  // their UDP payload bytes
};

class JsonWriter;

class NetworkFarEnd {
   public:
    // `clock` stamps arrivals on a UDP socket; it must outlive the far end.
    explicit NetworkFarEnd(Clock &clock = monotonic_clock()) : clock_(clock) {}
    NetworkFarEnd(const NetworkFarEnd &) = delete;
    NetworkFarEnd &operator=(const NetworkFarEnd &) = delete;
    ~NetworkFarEnd();

    // Loads the key file, opens the socket, resolves the peers and starts
    // receiving. `mixer` is the call's mixing queue; each stream becomes one
    // of its speakers.
    bool start(const NetworkSettings &settings, int64_t mixer, std::string *error);
    // The same on `transport`, whose peers are the call's, with the call's
    // `keys` (the key file and the listening and peer addresses of
    // `settings` are not used). Both must outlive the far end.
    bool start_on(Transport &transport, const KeySchedule &keys, const NetworkSettings &settings,
                  int64_t mixer, std::string *error);
    // Sends the handshake messages due, then encodes, protects and sends one
    // frame of this endpoint's voice to every peer that holds its stream;
    // `stamp` (when its ns is non-zero) rides along as the latency probe's
    // stamp. Returns whether the frame went out (to a peer at least).
    bool send(const int16_t *frame, const ProbeStamp &stamp);
    // Moves the next frame of every stream into its mixing-queue speaker
    // (after taking what arrived, on a polled transport).
    void play(int64_t now_ns);
    // Takes what arrived on a polled transport, answering the handshake,
    // without playing.
    void receive() {
        if (transport_->polled()) take_arrivals();
    }
    void stop();

    const Receiver *receiver() const { return receiver_.get(); }
    Receiver *receiver() { return receiver_.get(); }
    const SendCounters &sent() const { return sent_; }
    uint32_t ssrc() const { return ssrc_; }
    // This endpoint's SFrame KID (0 without end-to-end protection).
    uint64_t kid() const { return settings_.e2e_sframe ? sframe_.kid() : 0; }
    int frame_samples() const { return frame_; }
    // One line per peer and stream, the rejected datagrams, and what was sent.
    void report(FILE *to, double seconds) const;
    // The same as members of the open JSON object of `w`: endpoint, sent,
    // peers, overloaded, streams, rejected.
    void report_json(JsonWriter &w) const;
    // A short summary for the live status line, the peers' problems first.
    std::string status() const;
    // Every listed peer with its state (net/peer_state.h), as of now.
    const std::vector<PeerView> &peers() const;
    // There are listed peers, and none was heard at any time of the call.
    // Listed peers, none heard: no authentic datagram from any of them, and
    // no authentic stream from elsewhere either (under srtp or none a far
    // side's stream may come from another port than its description's).
    bool no_peer_heard() const { return !peers().empty() && !peer_states_.anyone_heard() && !heard_any(); }
    // What this endpoint sent of RTCP and its CNAME.
    const RtcpSender &rtcp() const { return rtcp_; }
    const std::string &local_name() const { return local_; }

   private:
    bool begin(const NetworkSettings &settings, int64_t mixer, std::string *error);
    void receive_loop();
    void take_arrivals();
    void take_datagram(const uint8_t *datagram, size_t length, int peer, int64_t arrival_ns);
    void receive_hello(const uint8_t *datagram, size_t length, int peer, int64_t now_ns);
    bool start_stream(std::string *error);
    bool begin_unkeyed(std::string *error);
    bool write_description(std::string *error) const;
    void take_pending_description(int64_t now_ns);
    bool keyed() const { return settings_.media.protect == ProtectionKind::Dravik; }
    bool holds_us(size_t peer) const { return !keyed() || handshake_.holds_us(peer); }
    bool start_sframe(std::string *error);
    bool begin_e2e(size_t max_streams, std::string *error);
    void warn_unprotected() const;
    const uint8_t *frame_payload(size_t *length);
    std::string stream_name(const StreamReport &s) const;
    void send_hellos(int64_t now_ns);
    void start_rtcp();
    void send_rtcp(int64_t now_ns, bool bye);
    OwnStream own_stream() const;
    void observe_peers() const;
    bool heard_any() const;
    static void report_stream_rtcp(FILE *to, const StreamReport &s);
    void report_peers(FILE *to) const;
    std::string peer_name(int peer) const {
        return transport_ ? transport_->peer_name(peer) : "another address";
    }

    Clock &clock_;
    NetworkSettings settings_;
    std::string local_;  // the transport's own address, as text
    int frame_ = 0;
    KeySchedule own_keys_;  // loaded from the key file by start
    const KeySchedule *keys_ = &own_keys_;
    std::unique_ptr<UdpTransport> udp_;  // the transport start opens
    Transport *transport_ = nullptr;
    std::unique_ptr<VoiceEncoder> encoder_;
    CallHandshake handshake_;
    std::unique_ptr<Protection> outbound_;     // call thread only
    std::unique_ptr<Protection> inbound_;      // receiving thread only (srtp, none)
    uint8_t send_key_[kMaxSrtpKeyBytes] = {};  // srtp: this endpoint's, fresh each call
    // A far description awaited (--sdp-in not there at the start), looked
    // for every kPendingLookNs; receiving thread only.
    bool far_pending_ = false;
    int64_t next_look_ns_ = 0;
    SframeSender sframe_;  // call thread only
    std::unique_ptr<Receiver> receiver_;
    int64_t mixer_ = 0;
    // A stream's speaker in the mixing queue, and the last round of play()
    // that gave it a frame (a speaker with no frame in a round is removed).
    struct Speaker {
        int64_t user;
        uint64_t round;
    };
    std::map<uint32_t, Speaker> speakers_;  // by SSRC; call thread only
    uint64_t round_ = 0;
    int32_t next_speaker_id_ = 1;
    uint32_t ssrc_ = 0;
    int64_t index_ = 0;  // the next packet's 48-bit index (ROC and sequence)
    uint32_t timestamp_ = 0;
    uint32_t step_ = 0;
    bool first_ = true;
    SendCounters sent_;
    RtcpSender rtcp_;                // call thread only
    uint64_t octets_ = 0;            // payload octets sent, for the SR
    uint64_t frames_at_report_ = 0;  // sent_.frames at the last RTCP compound
    int64_t ntp_offset_ns_ = 0;      // NTP time at the clock's 0 (net/rtcp_stream.h)
    bool bye_sent_ = false;
    std::vector<RtcpReportBlock> blocks_;
    std::vector<uint8_t> rtcp_out_;
    mutable PeerStates peer_states_;  // call thread only
    uint32_t sends_ = 0;
    std::vector<uint8_t> payload_, datagram_, hello_, sframed_;
    std::vector<uint8_t> arrival_;      // a polled transport's datagram
    uint8_t answer_[kHelloBytes] = {};  // receiving thread only
    uint64_t ssrc_changes_ = 0;         // call thread only
    std::atomic<uint64_t> own_ssrc_taken_{0};
    Pcg32 seeded_;  // the stream's words when settings_.seeded; call thread only
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> socket_errors_{0};
};

// Takes a HELLO that arrived from the address of listed peer `from` (-1:
// another address) at `now_ns` into `handshake` and `receiver`: the stream it
// announces is admitted as that of the peer whose challenge it echoes (or
// refused and counted, and its sender told of an SSRC collision). Returns
// the length of the answer written to `answer` (kHelloBytes) for listed peer
// `*answer_to`, 0 when none is due. `own_ssrc_taken` (may be null) counts
// streams announced with this endpoint's SSRC. Receiving thread.
size_t take_hello(CallHandshake &handshake, Receiver &receiver, const uint8_t *datagram, size_t length,
                  int from, int64_t now_ns, uint8_t *answer, int *answer_to,
                  std::atomic<uint64_t> *own_ssrc_taken);

#endif
