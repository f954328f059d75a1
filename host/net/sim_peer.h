// A simulated peer of a call: an endpoint on a memory network (net/
// memory_transport.h) that speaks and listens as a networked endpoint does.
// It takes part in the call's handshake (net/handshake.h) with each endpoint
// it talks to, as a networked endpoint does. Every frame it renders its
// voice, encodes it, protects it as RTP (net/protect.h) and sends it to the
// endpoints that hold its stream; what reaches it goes through a receiver
// with jitter buffers and decoders, as at any endpoint, so the report can
// say what the far end heard.
//
// Its frames come on its own clock: a frame (the codec settings' 10 or 20 ms)
// of its time apart, a crystal off by
// `drift_ppm` (+300: 300 ppm more frames a second than the call's clock
// counts). Frame k is due at start + k * frame / (1 + drift), rounded to the
// nanosecond; tick() runs the frames due by a time.
//
// It speaks RTCP as an endpoint does (net/rtcp_stream.h): reports about the
// streams it receives and its own, and a BYE when it hangs up (at
// `hang_up_ns`, after which it sends nothing).
//
// Threads: one, the thread that runs the network's clock.
#ifndef DRAVIK_HOST_NET_SIM_PEER_H
#define DRAVIK_HOST_NET_SIM_PEER_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/codec.h"
#include "net/handshake.h"
#include "net/memory_transport.h"
#include "net/protect.h"
#include "net/protection.h"
#include "net/receiver.h"
#include "net/rtcp_stream.h"
#include "net/sframe.h"

struct SimPeerSettings {
    CodecSettings codec;
    double drift_ppm = 0.0;
    // The start of its stream's sequence and timestamp.
    uint16_t first_sequence = 0;
    uint32_t first_timestamp = 0;
    int64_t start_ns = 0;     // when its first frame is due
    int64_t hang_up_ns = -1;  // when it says BYE and falls silent; -1: never
    // Its SSRC, nonce and challenges: from `seed` when `seeded` (a call in
    // virtual time that must repeat), else from the system's CSPRNG.
    bool seeded = false;
    uint64_t seed = 0;
    // Frames under SFrame (net/sframe.h), its KID drawn like the SSRC, over
    // the hop's dravik protection or, with `plain_hop`, as plain RTP with no
    // handshake (--protect none).
    bool e2e_sframe = false;
    bool plain_hop = false;
};

struct SimPeerCounters {
    uint64_t frames = 0;         // frames encoded and sent (to an endpoint that holds its stream)
    uint64_t unsent = 0;         // frames rendered while no endpoint held its stream
    uint64_t hellos = 0;         // handshake messages sent
    uint64_t packets = 0;        // datagrams sent (one per destination per frame)
    uint64_t received = 0;       // media datagrams that reached it (not the handshake's, not RTCP)
    uint64_t accepted = 0;       // of those, authentic and taken into a jitter buffer
    uint64_t frames_heard = 0;   // frames its receiver played (any stream)
    double heard_energy = 0.0;   // sum of squares of those frames
    uint64_t rtcp_sent = 0;      // RTCP compounds sent (one per destination per report)
    uint64_t rtcp_received = 0;  // authentic RTCP compounds that reached it
};

class SimulatedPeer {
   public:
    // Writes the peer's next `count` samples of voice at the network rate.
    using Voice = std::function<void(int16_t *samples, int count)>;
    // Gives the probe stamp for the frame just rendered, due (sent) at
    // `due_ns` (ns 0: none).
    using Stamper = std::function<ProbeStamp(const int16_t *frame, int count, int64_t due_ns)>;
    // Takes each frame the peer's receiver plays, with its stream's SSRC.
    using Listener = std::function<void(uint32_t ssrc, const int16_t *frame, int count)>;

    // `network` and `keys` (the call's, derived once) must outlive the peer.
    // Its listed peers are its destinations, in order.
    SimulatedPeer(MemoryNetwork &network, const std::string &name, const KeySchedule &keys);
    SimulatedPeer(const SimulatedPeer &) = delete;
    SimulatedPeer &operator=(const SimulatedPeer &) = delete;

    // Sets the peer up to send to `destinations` (network addresses).
    bool start(const SimPeerSettings &settings, Voice voice, const std::vector<int> &destinations,
               std::string *error);
    // What the peer hears goes to `listener` too (none: only counted).
    void set_listener(Listener listener) { listener_ = std::move(listener); }
    // Each frame sent carries the stamp `stamper` gives for it (none: no stamps).
    void set_stamper(Stamper stamper) { stamper_ = std::move(stamper); }
    // Takes what has arrived by `now_ns` and runs every frame due by then.
    void tick(int64_t now_ns);
    // When the next frame is due.
    int64_t next_frame_ns() const { return frame_due(frames_run_); }

    int address() const { return endpoint_.address(); }
    // Its stream's current SSRC (drawn by its handshake).
    uint32_t ssrc() const { return handshake_.ssrc(); }
    const SimPeerCounters &counters() const { return counters_; }
    const Receiver &receiver() const { return *receiver_; }

   private:
    int64_t frame_due(uint64_t frame) const;
    void receive();
    void send_hellos(int64_t now_ns);
    bool start_stream();
    void send_frame(int64_t due_ns);
    bool start_sframe();
    void listen(int64_t now_ns);
    bool takes_media(size_t destination) const {
        return settings_.plain_hop || handshake_.holds_us(destination);
    }
    size_t seal(const RtpHeader &header, size_t length);
    void send_rtcp(int64_t now_ns, bool bye);

    MemoryEndpoint endpoint_;
    const KeySchedule &keys_;
    SimPeerSettings settings_;
    Voice voice_;
    Listener listener_;
    Stamper stamper_;
    std::vector<int> destinations_;
    int frame_ = 0;          // samples a frame
    double frame_ns_ = 0.0;  // a frame of its clock, in the call's nanoseconds
    uint64_t frames_run_ = 0;
    std::unique_ptr<VoiceEncoder> encoder_;
    CallHandshake handshake_;
    std::unique_ptr<Protection> outbound_;  // its stream's RTP and RTCP, for the hop
    std::unique_ptr<Protection> hop_;       // a plain hop's, for what it receives; null under dravik
    SframeSender sframe_;
    std::unique_ptr<Receiver> receiver_;
    int64_t index_ = 0;  // the next packet's 48-bit index (ROC and sequence)
    uint32_t timestamp_ = 0;
    uint32_t step_ = 0;
    std::vector<int16_t> samples_;
    std::vector<uint8_t> payload_, sframed_, datagram_, incoming_;
    uint8_t hello_[kHelloBytes] = {};
    SimPeerCounters counters_;
    RtcpSender rtcp_;
    std::vector<RtcpReportBlock> blocks_;
    std::vector<uint8_t> rtcp_out_;
    uint64_t octets_ = 0;
    uint64_t frames_at_report_ = 0;
    bool hung_up_ = false;
};

#endif
