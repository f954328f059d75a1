#include "net/rtcp.h"

#include <string.h>

#include <algorithm>

namespace {

constexpr size_t kHeaderBytes = 4;
constexpr size_t kSenderInfoBytes = 20;
constexpr size_t kBlockBytes = 24;

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A packet's common header: version 2, no padding, `count`, `type`, and its
// length in 32-bit words minus one.
void put_header(uint8_t *p, size_t count, uint8_t type, size_t bytes) {
    p[0] = static_cast<uint8_t>(0x80 | count);
    p[1] = type;
    put16(p + 2, static_cast<uint32_t>(bytes / 4 - 1));
}

void put_block(uint8_t *p, const RtcpReportBlock &b) {
    put32(p, b.ssrc);
    put32(p + 4, static_cast<uint32_t>(b.cumulative_lost) & 0xFFFFFF);
    p[4] = b.fraction_lost;
    put32(p + 8, b.highest_sequence);
    put32(p + 12, b.jitter);
    put32(p + 16, b.lsr);
    put32(p + 20, b.dlsr);
}

RtcpReportBlock get_block(const uint8_t *p) {
    RtcpReportBlock b;
    b.ssrc = get32(p);
    b.fraction_lost = p[4];
    const uint32_t lost = get32(p + 4) & 0xFFFFFF;
    b.cumulative_lost = static_cast<int32_t>(lost & 0x800000 ? lost | 0xFF000000u : lost);
    b.highest_sequence = get32(p + 8);
    b.jitter = get32(p + 12);
    b.lsr = get32(p + 16);
    b.dlsr = get32(p + 20);
    return b;
}

size_t report_bytes(const RtcpCompound &p) {
    return kHeaderBytes + 4 + (p.has_sender_info ? kSenderInfoBytes : 0) + p.blocks * kBlockBytes;
}

// SDES with one chunk: SSRC, the CNAME item, and one to four null octets
// ending the chunk on a 32-bit boundary.
size_t sdes_bytes(const RtcpCompound &p) {
    if (p.cname_length == 0) return 0;
    return kHeaderBytes + (4 + 2 + p.cname_length + 1 + 3) / 4 * 4;
}

size_t bye_bytes(const RtcpCompound &p) {
    if (!p.bye) return 0;
    return kHeaderBytes + 4 * std::max<size_t>(1, p.bye_sources);
}

size_t write_report(const RtcpCompound &p, uint8_t *out) {
    const size_t bytes = report_bytes(p);
    put_header(out, p.blocks, p.has_sender_info ? kRtcpSr : kRtcpRr, bytes);
    put32(out + 4, p.ssrc);
    uint8_t *at = out + 8;
    if (p.has_sender_info) {
        put32(at, static_cast<uint32_t>(p.sender.ntp >> 32));
        put32(at + 4, static_cast<uint32_t>(p.sender.ntp));
        put32(at + 8, p.sender.rtp_timestamp);
        put32(at + 12, p.sender.packets);
        put32(at + 16, p.sender.octets);
        at += kSenderInfoBytes;
    }
    for (size_t i = 0; i < p.blocks; ++i, at += kBlockBytes) put_block(at, p.block[i]);
    return bytes;
}

size_t write_sdes(const RtcpCompound &p, uint8_t *out) {
    const size_t bytes = sdes_bytes(p);
    memset(out, 0, bytes);
    put_header(out, 1, kRtcpSdes, bytes);
    put32(out + 4, p.ssrc);
    out[8] = kSdesCname;
    out[9] = static_cast<uint8_t>(p.cname_length);
    memcpy(out + 10, p.cname, p.cname_length);
    return bytes;
}

size_t write_bye(const RtcpCompound &p, uint8_t *out) {
    const size_t bytes = bye_bytes(p);
    const size_t sources = std::max<size_t>(1, p.bye_sources);
    put_header(out, sources, kRtcpBye, bytes);
    for (size_t i = 0; i < sources; ++i) put32(out + 4 + 4 * i, p.bye_sources ? p.bye_ssrc[i] : p.ssrc);
    return bytes;
}

// The report blocks of an SR or RR of `body` bytes (padding left out).
RtcpError read_report(const uint8_t *p, size_t body, size_t count, bool first, RtcpCompound *out) {
    const bool sr = p[1] == kRtcpSr;
    const size_t blocks_at = 8 + (sr ? kSenderInfoBytes : 0);
    if (body < blocks_at + count * kBlockBytes) return RtcpError::BadLength;
    if (first) {
        out->ssrc = get32(p + 4);
        out->has_sender_info = sr;
        if (sr) {
            out->sender.ntp = static_cast<uint64_t>(get32(p + 8)) << 32 | get32(p + 12);
            out->sender.rtp_timestamp = get32(p + 16);
            out->sender.packets = get32(p + 20);
            out->sender.octets = get32(p + 24);
        }
    }
    for (size_t i = 0; i < count && out->blocks < kMaxReportBlocks; ++i)
        out->block[out->blocks++] = get_block(p + blocks_at + i * kBlockBytes);
    return RtcpError::None;
}

// One SDES chunk from `*at`: its SSRC, items, and the null octets that end
// it on a 32-bit boundary. The CNAME of the compound's sender is kept.
RtcpError read_chunk(const uint8_t *p, size_t body, size_t *at, RtcpCompound *out) {
    size_t pos = *at;
    if (body - pos < 4) return RtcpError::BadSdes;
    const uint32_t ssrc = get32(p + pos);
    pos += 4;
    for (;;) {
        if (pos >= body) return RtcpError::BadSdes;
        const uint8_t type = p[pos];
        if (type == 0) break;
        if (body - pos < 2 || body - pos - 2 < p[pos + 1]) return RtcpError::BadSdes;
        const size_t text = p[pos + 1];
        if (type == kSdesCname && ssrc == out->ssrc && text > 0) {
            memcpy(out->cname, p + pos + 2, text);
            out->cname_length = text;
        }
        pos += 2 + text;
    }
    const size_t end = (pos + 1 + 3) / 4 * 4;
    if (end > body) return RtcpError::BadSdes;
    for (size_t i = pos; i < end; ++i)
        if (p[i] != 0) return RtcpError::BadSdes;
    *at = end;
    return RtcpError::None;
}

RtcpError read_sdes(const uint8_t *p, size_t body, size_t count, RtcpCompound *out) {
    size_t at = kHeaderBytes;
    for (size_t c = 0; c < count; ++c) {
        const RtcpError e = read_chunk(p, body, &at, out);
        if (e != RtcpError::None) return e;
    }
    return at == body ? RtcpError::None : RtcpError::BadSdes;
}

// BYE: `count` SSRCs, then an optional reason (a length octet and text).
RtcpError read_bye(const uint8_t *p, size_t body, size_t count, RtcpCompound *out) {
    const size_t sources_end = kHeaderBytes + 4 * count;
    if (body < sources_end) return RtcpError::BadLength;
    if (body > sources_end && body - sources_end - 1 < p[sources_end]) return RtcpError::BadLength;
    out->bye = true;
    for (size_t i = 0; i < count && out->bye_sources < kMaxByeSources; ++i)
        out->bye_ssrc[out->bye_sources++] = get32(p + kHeaderBytes + 4 * i);
    return RtcpError::None;
}

RtcpError read_packet(const uint8_t *p, size_t body, bool first, RtcpCompound *out) {
    const size_t count = p[0] & 0x1F;
    switch (p[1]) {
        case kRtcpSr:
        case kRtcpRr: return read_report(p, body, count, first, out);
        case kRtcpSdes: return read_sdes(p, body, count, out);
        case kRtcpBye: return read_bye(p, body, count, out);
        case kRtcpApp: return body < 12 ? RtcpError::BadLength : RtcpError::None;
        default: return RtcpError::BadType;
    }
}

}  // namespace

const char *rtcp_error_name(RtcpError error) {
    switch (error) {
        case RtcpError::None: return "none";
        case RtcpError::TooShort: return "too short";
        case RtcpError::BadVersion: return "bad version";
        case RtcpError::BadFirst: return "not opened by SR or RR";
        case RtcpError::BadLength: return "bad length";
        case RtcpError::BadPadding: return "bad padding";
        case RtcpError::BadType: return "unknown packet type";
        case RtcpError::BadSdes: return "bad SDES";
        case RtcpError::TooLong: return "too long";
    }
    return "?";
}

size_t write_rtcp(const RtcpCompound &p, uint8_t *out, size_t capacity) {
    if (p.blocks > kMaxReportBlocks || p.cname_length > kMaxSdesText || p.bye_sources > kMaxByeSources)
        return 0;
    const size_t total = report_bytes(p) + sdes_bytes(p) + bye_bytes(p);
    if (total > capacity || total > kMaxRtcpBytes) return 0;
    size_t n = write_report(p, out);
    if (p.cname_length) n += write_sdes(p, out + n);
    if (p.bye) n += write_bye(p, out + n);
    return n;
}

// RFC 3550 A.2: version 2 everywhere, SR or RR first, padding only on the
// last packet, and lengths that add up to the datagram's.
RtcpError parse_rtcp(const uint8_t *data, size_t length, RtcpCompound *out) {
    *out = RtcpCompound{};
    if (length > kMaxRtcpBytes) return RtcpError::TooLong;
    if (length < 8) return RtcpError::TooShort;
    for (size_t at = 0; at < length;) {
        if (length - at < kHeaderBytes) return RtcpError::TooShort;
        const uint8_t *p = data + at;
        if (p[0] >> 6 != 2) return RtcpError::BadVersion;
        const bool first = at == 0;
        const bool padding = (p[0] & 0x20) != 0;
        if (first && (padding || (p[1] != kRtcpSr && p[1] != kRtcpRr))) return RtcpError::BadFirst;
        const size_t bytes = (get16(p + 2) + 1) * 4;
        if (bytes > length - at) return RtcpError::TooShort;
        size_t body = bytes;
        if (padding) {
            const size_t pad = p[bytes - 1];
            if (at + bytes != length || pad == 0 || pad > bytes - kHeaderBytes) return RtcpError::BadPadding;
            body = bytes - pad;
        }
        const RtcpError e = read_packet(p, body, first, out);
        if (e != RtcpError::None) return e;
        at += bytes;
    }
    return RtcpError::None;
}

uint64_t ntp_from_ns(int64_t ns) {
    if (ns < 0) ns = 0;
    const uint64_t seconds = static_cast<uint64_t>(ns / 1'000'000'000);
    const uint64_t rest = static_cast<uint64_t>(ns % 1'000'000'000);
    return seconds << 32 | ((rest << 32) / 1'000'000'000);
}

int64_t round_trip(const RtcpReportBlock &block, uint64_t arrival_ntp) {
    if (block.lsr == 0) return -1;
    const uint32_t since = ntp_middle(arrival_ntp) - block.lsr;
    if (since >= 0x80000000u || since < block.dlsr) return -1;
    return since - block.dlsr;
}

void ReceptionStats::init(uint16_t sequence) {
    base_seq_ = sequence;
    max_seq_ = sequence;
    bad_seq_ = 0x10001;
    cycles_ = 0;
    received_ = 0;
    received_prior_ = 0;
    expected_prior_ = 0;
}

bool ReceptionStats::update(uint16_t sequence, uint32_t rtp_timestamp, uint32_t arrival) {
    if (!started_) {
        init(sequence);
        started_ = true;
    } else {
        const uint16_t delta = static_cast<uint16_t>(sequence - max_seq_);
        if (delta < kMaxDropout) {
            if (sequence < max_seq_) cycles_ += 65536;  // wrapped
            max_seq_ = sequence;
        } else if (delta <= 65536 - kMaxMisorder) {
            // A large jump: taken as a restart of the sender only when the
            // next packet follows on from it.
            if (sequence != bad_seq_) {
                bad_seq_ = (sequence + 1u) & 0xFFFF;
                return false;
            }
            init(sequence);
        }
        // else a duplicate or a packet out of order, counted as received
    }
    ++received_;
    // A.8: the difference of relative transit times, smoothed by 1/16.
    const int32_t transit = static_cast<int32_t>(arrival - rtp_timestamp);
    if (have_transit_) {
        int64_t d = static_cast<int64_t>(transit) - transit_;
        if (d < 0) d = -d;
        jitter_ += (static_cast<double>(d) - jitter_) / 16.0;
    }
    transit_ = transit;
    have_transit_ = true;
    return true;
}

int32_t ReceptionStats::cumulative_lost() const {
    const int64_t lost = expected() - received_;
    return static_cast<int32_t>(std::min<int64_t>(0x7FFFFF, std::max<int64_t>(-0x800000, lost)));
}

RtcpReportBlock ReceptionStats::take_block(uint32_t ssrc) {
    RtcpReportBlock b;
    b.ssrc = ssrc;
    const int64_t expected_now = expected();
    const int64_t expected_interval = expected_now - expected_prior_;
    expected_prior_ = static_cast<uint32_t>(expected_now);
    const int64_t received_interval = static_cast<int64_t>(received_) - received_prior_;
    received_prior_ = received_;
    const int64_t lost_interval = expected_interval - received_interval;
    if (expected_interval > 0 && lost_interval > 0)
        b.fraction_lost =
            static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
    b.cumulative_lost = cumulative_lost();
    b.highest_sequence = extended_max();
    b.jitter = static_cast<uint32_t>(jitter_);
    return b;
}

double rtcp_deterministic_interval(const RtcpIntervalInputs &in) {
    const double minimum = in.initial ? in.minimum_s / 2 : in.minimum_s;
    double n = in.members;
    double bandwidth = in.rtcp_bytes_per_s;
    // A quarter of the bandwidth for the senders while they are a quarter
    // of the members or fewer.
    if (in.senders <= in.members * 0.25) {
        if (in.we_sent) {
            bandwidth *= 0.25;
            n = in.senders;
        } else {
            bandwidth *= 0.75;
            n -= in.senders;
        }
    }
    const double t = bandwidth > 0 ? in.avg_rtcp_bytes * n / bandwidth : minimum;
    return std::max(t, minimum);
}

double rtcp_interval(const RtcpIntervalInputs &in, double uniform01) {
    const double compensation = 2.71828 - 1.5;
    return rtcp_deterministic_interval(in) * (uniform01 + 0.5) / compensation;
}

void make_cname(const uint32_t words[3], char out[17]) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t bytes[12];
    for (int w = 0; w < 3; ++w) put32(bytes + 4 * w, words[w]);
    for (int g = 0; g < 4; ++g) {
        const uint32_t v =
            static_cast<uint32_t>(bytes[3 * g]) << 16 | bytes[3 * g + 1] << 8 | bytes[3 * g + 2];
        for (int c = 0; c < 4; ++c) out[4 * g + c] = kDigits[(v >> (18 - 6 * c)) & 63];
    }
    out[16] = 0;
}
