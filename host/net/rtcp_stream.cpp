#include "net/rtcp_stream.h"

#include <math.h>
#include <sys/random.h>

namespace {

uint32_t system_word() {
    uint32_t v = 0;
    while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    }
    return v;
}

// The call's clock in a stream's RTP units, modulo 2^32.
uint32_t rtp_units(int64_t ns, uint32_t clock) {
    if (ns < 0) ns = 0;
    return static_cast<uint32_t>(static_cast<unsigned __int128>(ns) * clock / 1'000'000'000u);
}

}  // namespace

void RtcpReception::received(const RtpHeader &header, int64_t arrival_ns, uint32_t clock) {
    stats_.update(header.sequence, header.timestamp, rtp_units(arrival_ns, clock));
}

std::optional<Reject> RtcpReception::take(const uint8_t *packet, size_t length, int64_t arrival_ns,
                                          const OwnStream &own, RtcpFigures *figures) {
    if (parse_rtcp(packet, length, &compound_) != RtcpError::None) return Reject::Malformed;
    ++figures->compounds;
    if (compound_.has_sender_info) {
        have_sr_ = true;
        last_sr_ = ntp_middle(compound_.sender.ntp);
        last_sr_ns_ = arrival_ns;
    }
    const uint64_t arrival_ntp = ntp_from_ns(arrival_ns + own.ntp_offset_ns);
    for (size_t i = 0; i < compound_.blocks; ++i) {
        const RtcpReportBlock &b = compound_.block[i];
        if (b.ssrc != own.ssrc) continue;
        figures->reported = true;
        figures->fraction_lost = b.fraction_lost / 256.0;
        figures->cumulative_lost = b.cumulative_lost;
        figures->jitter_ms = own.rtp_clock ? b.jitter * 1000.0 / own.rtp_clock : 0.0;
        const int64_t rtt = round_trip(b, arrival_ntp);
        if (rtt >= 0) figures->rtt_ms = static_cast<double>(rtt) * 1000.0 / 65536.0;
    }
    const size_t n = compound_.cname_length;
    if (n && figures->cname.compare(0, std::string::npos, compound_.cname, n) != 0)
        figures->cname.assign(compound_.cname, n);
    for (size_t i = 0; i < compound_.bye_sources; ++i)
        if (compound_.bye_ssrc[i] == ssrc_) figures->bye = true;
    return std::nullopt;
}

bool RtcpReception::block(int64_t now_ns, RtcpReportBlock *out) {
    if (!stats_.started()) return false;
    *out = stats_.take_block(ssrc_);
    if (have_sr_) {
        out->lsr = last_sr_;
        const int64_t since = now_ns > last_sr_ns_ ? now_ns - last_sr_ns_ : 0;
        out->dlsr = static_cast<uint32_t>(static_cast<unsigned __int128>(since) * 65536u / 1'000'000'000u);
    }
    return true;
}

void RtcpSender::start(const RtcpSenderSettings &settings, int64_t now_ns) {
    settings_ = settings;
    seeded_ = Pcg32(settings.seed, 0x7c9);
    uint32_t words[3];
    for (uint32_t &w : words) w = settings.seeded ? seeded_.next() : system_word();
    make_cname(words, cname_);
    average_bytes_ = 100;  // about the size of the first compound, with its headers
    compounds_ = 0;
    started_ = true;
    RtcpIntervalInputs in;
    in.members = settings.members;
    in.senders = settings.members;
    in.rtcp_bytes_per_s = 0.05 * settings.call_kbit_s * 1000.0 / 8.0;
    in.we_sent = true;
    in.avg_rtcp_bytes = average_bytes_;
    in.initial = true;
    in.minimum_s = minimum_s();
    next_ns_ = now_ns + llround(rtcp_interval(in, draw()) * 1e9);
}

double RtcpSender::draw() {
    const uint32_t word = settings_.seeded ? seeded_.next() : system_word();
    return static_cast<double>(word) / 4294967296.0;
}

double RtcpSender::minimum_s() const {
    return settings_.reduced_minimum ? rtcp_reduced_minimum(settings_.call_kbit_s) : 5.0;
}

size_t RtcpSender::build(const RtcpSenderInfo *sender, const RtcpReportBlock *blocks, size_t count, bool bye,
                         Protection &protection, uint8_t *out) {
    compound_ = RtcpCompound{};
    compound_.ssrc = ssrc_;
    compound_.has_sender_info = sender != nullptr;
    if (sender) compound_.sender = *sender;
    compound_.blocks = count < kMaxReportBlocks ? count : kMaxReportBlocks;
    for (size_t i = 0; i < compound_.blocks; ++i) compound_.block[i] = blocks[i];
    compound_.cname_length = 16;
    for (size_t i = 0; i < 16; ++i) compound_.cname[i] = cname_[i];
    compound_.bye = bye;
    size_t n = write_rtcp(compound_, out, kMaxRtcpBytes);
    return n && protection.protect_rtcp(out, &n, kMaxRtcpDatagram) ? n : 0;
}

void RtcpSender::sent(int64_t now_ns, size_t bytes, size_t overhead, int senders, bool we_sent) {
    ++compounds_;
    average_bytes_ = rtcp_average_size(average_bytes_, bytes + overhead);
    RtcpIntervalInputs in;
    in.members = settings_.members;
    in.senders = senders;
    in.rtcp_bytes_per_s = 0.05 * settings_.call_kbit_s * 1000.0 / 8.0;
    in.we_sent = we_sent;
    in.avg_rtcp_bytes = average_bytes_;
    in.minimum_s = minimum_s();
    next_ns_ = now_ns + llround(rtcp_interval(in, draw()) * 1e9);
}
