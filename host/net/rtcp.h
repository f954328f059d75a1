// RTCP (RFC 3550 section 6): compound packets, the receiver statistics of
// appendix A and the transmission interval of section 6.3 / A.7.
//
// RTCP shares the RTP port (RFC 5761): a datagram is RTCP when its second
// byte is a packet type 200 to 204 (an RTP packet's second byte there would
// be marker 1 with payload type 72 to 76, which no stream here uses).
//
// A compound packet, as built here: SR (this endpoint sent media since the
// last two reports) or RR, with one report block per stream received; SDES
// with this endpoint's CNAME; and BYE when the call ends. Every field is
// big-endian. The parser takes any input: it checks every length, count and
// padding and reads nothing outside the datagram; it allocates nothing.
#ifndef DRAVIK_HOST_NET_RTCP_H
#define DRAVIK_HOST_NET_RTCP_H

#include <stddef.h>
#include <stdint.h>

constexpr uint8_t kRtcpSr = 200, kRtcpRr = 201, kRtcpSdes = 202, kRtcpBye = 203, kRtcpApp = 204;
constexpr uint8_t kSdesCname = 1;
// Report blocks and BYE sources one packet holds (a 5-bit count).
constexpr size_t kMaxReportBlocks = 31;
constexpr size_t kMaxByeSources = 31;
constexpr size_t kMaxSdesText = 255;
// The largest compound packet built or parsed here, before protection.
constexpr size_t kMaxRtcpBytes = 1200;

// Whether a datagram is RTCP rather than RTP or a handshake message: RTP
// version 2 and a packet type 200 to 204.
inline bool is_rtcp(const uint8_t *datagram, size_t length) {
    return length >= 2 && (datagram[0] >> 6) == 2 && datagram[1] >= kRtcpSr && datagram[1] <= kRtcpApp;
}

struct RtcpReportBlock {
    uint32_t ssrc = 0;              // the source reported on
    uint8_t fraction_lost = 0;      // since the last report, in 1/256
    int32_t cumulative_lost = 0;    // 24 bits, signed
    uint32_t highest_sequence = 0;  // extended highest sequence number received
    uint32_t jitter = 0;            // interarrival jitter, RTP timestamp units
    uint32_t lsr = 0;               // middle 32 bits of the last SR's NTP time, 0: none
    uint32_t dlsr = 0;              // delay since that SR, 1/65536 s
};

struct RtcpSenderInfo {
    uint64_t ntp = 0;  // NTP time: seconds << 32 | fraction
    uint32_t rtp_timestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;  // payload octets
};

// One compound packet, as built or as parsed.
struct RtcpCompound {
    uint32_t ssrc = 0;             // the sender's, from the first SR or RR
    bool has_sender_info = false;  // the first packet is an SR
    RtcpSenderInfo sender;
    size_t blocks = 0;  // of every SR and RR in the compound, at most kMaxReportBlocks kept
    RtcpReportBlock block[kMaxReportBlocks];
    size_t cname_length = 0;  // the sender's CNAME (its SDES chunk), 0: none
    char cname[kMaxSdesText] = {};
    bool bye = false;
    size_t bye_sources = 0;
    uint32_t bye_ssrc[kMaxByeSources] = {};
};

// Why a compound packet is refused.
enum class RtcpError {
    None,
    TooShort,    // shorter than an RR header, or a packet's length runs past the end
    BadVersion,  // a packet whose version is not 2
    BadFirst,    // the first packet is not an SR or RR, or has padding
    BadLength,   // a packet too short for its counts, or lengths that do not add up
    BadPadding,  // padding on a packet other than the last, or a count out of range
    BadType,     // a packet type other than 200 to 204
    BadSdes,     // an SDES chunk or item running past its packet, or not ended
    TooLong,     // longer than kMaxRtcpBytes
};
const char *rtcp_error_name(RtcpError error);

// Writes `packet` as SR (has_sender_info) or RR with its first `blocks`
// report blocks, SDES CNAME when cname_length > 0, BYE when `bye`, to `out`
// (`capacity` bytes). Returns the length, 0 when it does not fit or a count
// is out of range.
size_t write_rtcp(const RtcpCompound &packet, uint8_t *out, size_t capacity);

// Reads a compound packet of `length` bytes into `out`. APP packets are
// skipped; SDES items other than the sender's CNAME are skipped.
RtcpError parse_rtcp(const uint8_t *data, size_t length, RtcpCompound *out);

// The middle 32 bits of an NTP time (LSR, and the time A of RFC 3550 6.4.1).
inline uint32_t ntp_middle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }
// Nanoseconds as an NTP time (seconds << 32 | fraction).
uint64_t ntp_from_ns(int64_t ns);

// The round-trip time a report block about this endpoint's stream gives:
// A - LSR - DLSR (RFC 3550 6.4.1), `arrival_ntp` the block's arrival. In
// 1/65536 s; -1 when the block has no LSR or the result is negative.
int64_t round_trip(const RtcpReportBlock &block, uint64_t arrival_ntp);

// The statistics of one received stream (RFC 3550 A.1, A.3, A.8). The
// packets are authenticated before they get here, so the source is valid
// from its first packet (no probation). Not thread-safe.
class ReceptionStats {
   public:
    static constexpr uint32_t kMaxDropout = 3000;
    static constexpr uint32_t kMaxMisorder = 100;

    // A packet with `sequence` and `rtp_timestamp` that arrived at
    // `arrival` (the receiver's clock in the stream's RTP units). False when
    // A.1 takes it as a jump to be confirmed by the next packet (not counted).
    bool update(uint16_t sequence, uint32_t rtp_timestamp, uint32_t arrival);
    bool started() const { return started_; }

    uint32_t extended_max() const { return cycles_ + max_seq_; }
    int64_t expected() const { return static_cast<int64_t>(extended_max()) - base_seq_ + 1; }
    uint32_t received() const { return received_; }
    // expected - received, clamped to 24 bits signed.
    int32_t cumulative_lost() const;
    double jitter() const { return jitter_; }  // RTP timestamp units

    // A report block on the stream `ssrc`: the fraction lost since the last
    // call (A.3), which this call starts anew. LSR and DLSR are the caller's.
    RtcpReportBlock take_block(uint32_t ssrc);

   private:
    void init(uint16_t sequence);

    bool started_ = false;
    uint16_t max_seq_ = 0;
    uint32_t cycles_ = 0;  // shifted count of sequence number cycles
    uint32_t base_seq_ = 0;
    uint32_t bad_seq_ = 0x10001;  // a sequence after a jump, to confirm it
    uint32_t received_ = 0;
    uint32_t expected_prior_ = 0;
    uint32_t received_prior_ = 0;
    bool have_transit_ = false;
    int32_t transit_ = 0;
    double jitter_ = 0;
};

// The RTCP transmission interval of RFC 3550 6.3.1 / A.7, without timer
// reconsideration (a call's membership is fixed by its peer list).
struct RtcpIntervalInputs {
    int members = 2;              // including this endpoint
    int senders = 1;              // including this endpoint when it sent
    double rtcp_bytes_per_s = 0;  // the RTCP share: 5 % of the call's bandwidth
    bool we_sent = false;
    double avg_rtcp_bytes = 100;  // mean compound packet size, with UDP and IP headers
    bool initial = false;         // before the first report: half the minimum
    // The minimum, seconds: 5, or with the reduced minimum of 6.2, 360 over
    // the call's bandwidth in kbit/s.
    double minimum_s = 5.0;
};

// The deterministic part of the interval, seconds (before randomization).
double rtcp_deterministic_interval(const RtcpIntervalInputs &in);
// The interval, seconds: the deterministic one times a uniform draw in
// [0.5, 1.5), over e - 3/2 (the compensation of A.7).
double rtcp_interval(const RtcpIntervalInputs &in, double uniform01);
// The reduced minimum of 6.2 for a call of `call_kbit_s`.
inline double rtcp_reduced_minimum(double call_kbit_s) { return call_kbit_s > 0 ? 360.0 / call_kbit_s : 5.0; }
// The running mean of compound sizes (A.7: avg += (size - avg) / 16).
inline double rtcp_average_size(double average, size_t packet_bytes) {
    return average + (static_cast<double>(packet_bytes) - average) / 16.0;
}

// A CNAME in the style of RFC 7022: 96 random bits (`words`, drawn fresh for
// each call) in base64, 16 characters and a terminating 0 written to `out`.
void make_cname(const uint32_t words[3], char out[17]);

#endif
