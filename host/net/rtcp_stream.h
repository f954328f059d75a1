// The RTCP of a call's endpoint (net/rtcp.h, protected by the call's
// protection, net/protection.h):
// what it sends (RtcpSender: when, and the compound of SR or RR, SDES CNAME
// and, at the end, BYE) and what it keeps of each stream it receives
// (RtcpReception: the reception statistics its report blocks come from, the
// sender's last SR for LSR and DLSR, and what the sender reports about this
// endpoint's stream: round-trip time, fraction lost, jitter).
//
// Times: NTP times are the call's clock plus a fixed offset (the wall clock
// at the start, or 0 in virtual time), so that round trips are measured on
// one steady clock.
#ifndef DRAVIK_HOST_NET_RTCP_STREAM_H
#define DRAVIK_HOST_NET_RTCP_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "net/protection.h"
#include "net/rtcp.h"
#include "net/rtp.h"
#include "net/seeded_random.h"

// The clear start of every compound: its first packet's header and the
// sender's SSRC.
constexpr size_t kRtcpSenderBytes = 8;
// The largest RTCP datagram sent or taken: a compound and its protection.
constexpr size_t kMaxRtcpDatagram = kMaxRtcpBytes + kMaxProtectionOverhead;

// What a stream's sender reported about this endpoint's stream, and what
// its RTCP said about itself.
struct RtcpFigures {
    uint64_t compounds = 0;       // authentic compounds received
    bool reported = false;        // a report block about this endpoint's stream arrived
    double rtt_ms = -1;           // round-trip time from the latest block with an LSR; -1: not known
    double fraction_lost = 0;     // 0 to 1, of this endpoint's packets since the sender's last report
    int32_t cumulative_lost = 0;  // packets of this endpoint's stream the sender missed
    double jitter_ms = 0;         // interarrival jitter of this endpoint's stream at the sender
    bool bye = false;             // the sender said BYE
    std::string cname;
};

// This endpoint's stream, as the reports about it name it.
struct OwnStream {
    uint32_t ssrc = 0;
    uint32_t rtp_clock = 48000;  // RTP units a second of its timestamps
    int64_t ntp_offset_ns = 0;   // the NTP time at the call's clock's 0
};

// What the receiver keeps of one received stream's RTCP. Receiving thread
// and call thread, under the receiver's lock.
class RtcpReception {
   public:
    // Starts on the stream `ssrc`.
    void start(uint32_t ssrc) { ssrc_ = ssrc; }
    // An authentic RTP packet of the stream, `clock` its RTP units a second.
    void received(const RtpHeader &header, int64_t arrival_ns, uint32_t clock);
    // An authentic compound of `length` bytes in `packet`, its protection
    // removed: nothing when taken into `figures`, else why it was refused.
    std::optional<Reject> take(const uint8_t *packet, size_t length, int64_t arrival_ns, const OwnStream &own,
                               RtcpFigures *figures);
    // The report block on the stream at `now_ns`; false before its first packet.
    bool block(int64_t now_ns, RtcpReportBlock *out);

   private:
    uint32_t ssrc_ = 0;
    ReceptionStats stats_;
    RtcpCompound compound_;
    bool have_sr_ = false;
    uint32_t last_sr_ = 0;  // middle 32 bits of the last SR's NTP time
    int64_t last_sr_ns_ = 0;
};

struct RtcpSenderSettings {
    int members = 2;               // this endpoint and its listed peers
    double call_kbit_s = 80;       // every member's stream, with headers
    bool reduced_minimum = false;  // RFC 3550 6.2's minimum of 360 / kbit/s instead of 5 s
    bool seeded = false;           // interval draws and CNAME from `seed` (virtual time)
    uint64_t seed = 0;
};

// This endpoint's side. Call thread only; allocates nothing once started.
class RtcpSender {
   public:
    // Draws the call's CNAME and schedules the first report (half the
    // minimum interval, randomized) from `now_ns`.
    void start(const RtcpSenderSettings &settings, int64_t now_ns);
    // This endpoint's current stream (again after a new SSRC).
    void set_stream(uint32_t ssrc) { ssrc_ = ssrc; }
    bool due(int64_t now_ns) const { return started_ && now_ns >= next_ns_; }
    int64_t next_ns() const { return next_ns_; }
    const char *cname() const { return cname_; }

    // Writes the compound to `out` (kMaxRtcpDatagram bytes), protected by
    // `protection` (the stream's outbound one): SR when `sender` (non-null)
    // else RR, with `blocks` report blocks (the first kMaxReportBlocks),
    // SDES CNAME, and BYE when `bye`. Returns its length, 0 when it cannot
    // be built or protected.
    size_t build(const RtcpSenderInfo *sender, const RtcpReportBlock *blocks, size_t count, bool bye,
                 Protection &protection, uint8_t *out);
    // After a compound of `bytes` (with `overhead` bytes of IP and UDP
    // headers) went out at `now_ns`: the next one's time, for `senders`
    // members sending (with this endpoint when `we_sent`).
    void sent(int64_t now_ns, size_t bytes, size_t overhead, int senders, bool we_sent);
    uint64_t compounds() const { return compounds_; }

   private:
    double draw();  // uniform in [0, 1)
    double minimum_s() const;

    RtcpSenderSettings settings_;
    uint32_t ssrc_ = 0;
    Pcg32 seeded_;
    bool started_ = false;
    int64_t next_ns_ = 0;
    double average_bytes_ = 0;
    uint64_t compounds_ = 0;
    char cname_[17] = {};
    RtcpCompound compound_;
};

#endif
