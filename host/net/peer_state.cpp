#include "net/peer_state.h"

#include <stdio.h>

#include <algorithm>

const char *peer_state_name(PeerState state) {
    switch (state) {
        case PeerState::Waiting: return "waiting";
        case PeerState::Connected: return "connected";
        case PeerState::FailingAuthentication: return "failing authentication";
        case PeerState::HungUp: return "hung up";
        case PeerState::Gone: return "gone";
    }
    return "?";
}

void PeerStates::start(const std::vector<std::string> &addresses) {
    peers_.assign(addresses.size(), PeerView{});
    seen_.assign(addresses.size(), Seen{});
    for (size_t i = 0; i < addresses.size(); ++i) peers_[i].address = addresses[i];
}

namespace {

PeerState state_of(const PeerView &p, int64_t heard_ns, int64_t bad_tag_ns, int64_t now_ns) {
    const bool heard_lately = p.heard && now_ns - heard_ns <= PeerStates::kGoneNs;
    const bool bad_lately = bad_tag_ns >= 0 && now_ns - bad_tag_ns <= PeerStates::kGoneNs;
    if (p.has_stream && p.stream.rtcp.bye) return PeerState::HungUp;
    if (bad_lately && !heard_lately) return PeerState::FailingAuthentication;
    if (heard_lately) return PeerState::Connected;
    return p.heard ? PeerState::Gone : PeerState::Waiting;
}

}  // namespace

void PeerStates::observe(int64_t now_ns, const std::vector<StreamReport> &streams,
                         const std::vector<RejectCounts> &rejected) {
    for (size_t i = 0; i < peers_.size(); ++i) {
        PeerView &p = peers_[i];
        int64_t heard_ns = -1;
        // Streams given up come first: the last one of the peer is its current.
        for (const StreamReport &s : streams) {
            if (s.peer != static_cast<int>(i)) continue;
            p.has_stream = true;
            p.stream = s;
            p.heard = true;
            heard_ns = std::max(heard_ns, s.last_heard_ns);
        }
        const size_t row = i + 1;
        const uint64_t bad = row < rejected.size() ? rejected[row][static_cast<size_t>(Reject::BadTag)] : 0;
        if (bad > seen_[i].bad_tags) {
            seen_[i].bad_tags = bad;
            seen_[i].bad_tag_ns = now_ns;
        }
        p.bad_tags = seen_[i].bad_tags;
        p.state = state_of(p, heard_ns, seen_[i].bad_tag_ns, now_ns);
    }
}

bool PeerStates::anyone_heard() const {
    for (const PeerView &p : peers_)
        if (p.heard) return true;
    return false;
}

std::string PeerStates::describe(const PeerView &p) {
    if (p.state == PeerState::FailingAuthentication)
        return "failing authentication: bad tag from " + p.address + ": do the key files differ?";
    return peer_state_name(p.state);
}

std::string PeerStates::rtcp_text(const PeerView &p) {
    const RtcpFigures &r = p.stream.rtcp;
    if (!p.has_stream || !r.reported) return "no RTCP report yet";
    char text[120];
    char rtt[32] = "rtt not known";
    if (r.rtt_ms >= 0) snprintf(rtt, sizeof rtt, "rtt %.1f ms", r.rtt_ms);
    snprintf(text, sizeof text, "%s, lost %.1f %% (%d in all), jitter %.1f ms", rtt, 100.0 * r.fraction_lost,
             r.cumulative_lost, r.jitter_ms);
    return text;
}

namespace {

// "rtt 40ms lost 1.2% jit 3.1ms"; rtt left out while not known.
std::string figures_text(double rtt_ms, double lost, double jitter_ms) {
    char text[96];
    char rtt[32] = "";
    if (rtt_ms >= 0) snprintf(rtt, sizeof rtt, "rtt %.0fms ", rtt_ms);
    snprintf(text, sizeof text, "%slost %.1f%% jit %.1fms", rtt, 100.0 * lost, jitter_ms);
    return text;
}

}  // namespace

std::string PeerStates::summary(size_t budget) const {
    std::string problems, each;
    int counts[5] = {};
    double rtt = -1, lost = 0, jitter = 0;
    bool reported = false;
    for (const PeerView &p : peers_) {
        ++counts[static_cast<int>(p.state)];
        if (p.state == PeerState::FailingAuthentication) problems += "bad tag " + p.address + "  ";
        if (p.state != PeerState::Connected) continue;
        const RtcpFigures &r = p.stream.rtcp;
        each += "  " + p.address +
                (r.reported ? " " + figures_text(r.rtt_ms, r.fraction_lost, r.jitter_ms) : " ok");
        if (!r.reported) continue;
        reported = true;
        rtt = std::max(rtt, r.rtt_ms);
        lost = std::max(lost, r.fraction_lost);
        jitter = std::max(jitter, r.jitter_ms);
    }
    char text[160];
    const PeerState order[] = {PeerState::HungUp, PeerState::Gone, PeerState::Waiting};
    for (PeerState s : order) {
        if (!counts[static_cast<int>(s)]) continue;
        snprintf(text, sizeof text, "%d %s  ", counts[static_cast<int>(s)], peer_state_name(s));
        problems += text;
    }
    // Each connected peer with its figures while they fit, else how many and the worst.
    const int connected = counts[static_cast<int>(PeerState::Connected)];
    if (connected > 0 && problems.size() + each.size() - 2 <= budget) return problems + each.substr(2);
    snprintf(text, sizeof text, "%d ok", connected);
    std::string out = problems + text;
    if (reported) out += " " + figures_text(rtt, lost, jitter);
    return out;
}
