// The state of each listed peer of a networked call, told from what the
// receiver saw (net/receiver.h): its streams, the times they were last
// heard, what their RTCP said, and the datagrams refused from its address.
//
//   waiting                 nothing authentic heard from it yet
//   connected               heard within the last kGoneNs
//   failing authentication  datagrams from its address with a bad tag
//                           within kGoneNs and nothing authentic: most
//                           likely a different key file
//   hung up                 its current stream said BYE (authenticated RTCP)
//   gone                    heard once, silent for longer than kGoneNs
//
// Call thread only.
#ifndef DRAVIK_HOST_NET_PEER_STATE_H
#define DRAVIK_HOST_NET_PEER_STATE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "net/receiver.h"

enum class PeerState { Waiting, Connected, FailingAuthentication, HungUp, Gone };
const char *peer_state_name(PeerState state);

struct PeerView {
    std::string address;  // as resolved when the call started
    PeerState state = PeerState::Waiting;
    bool heard = false;       // something authentic came from it during the call
    uint64_t bad_tags = 0;    // datagrams from its address refused for their tag
    bool has_stream = false;  // `stream` is its current stream's
    StreamReport stream;
};

class PeerStates {
   public:
    static constexpr int64_t kGoneNs = 5'000'000'000;

    // One entry per listed peer, by index, with its address.
    void start(const std::vector<std::string> &addresses);
    // Takes the receiver's figures at `now_ns`: `streams` (Receiver::streams)
    // and `rejected` (Receiver::rejected).
    void observe(int64_t now_ns, const std::vector<StreamReport> &streams,
                 const std::vector<RejectCounts> &rejected);

    const std::vector<PeerView> &peers() const { return peers_; }
    // Whether any listed peer was heard at any time of the call.
    bool anyone_heard() const;
    // What a peer's state says in a line, e.g. "bad tag from 198.18.0.2:5000:
    // do the key files differ?" or "connected".
    static std::string describe(const PeerView &peer);
    // The figures of a connected peer's RTCP: "rtt 12.3 ms, lost 1.2 %,
    // jitter 3.4 ms"; "no RTCP report yet" before one came.
    static std::string rtcp_text(const PeerView &peer);
    // A short summary for the status line, problems first: "bad tag
    // 198.18.0.2:5000  1 waiting  " then each connected peer with what it
    // reports ("198.18.0.3:5000 rtt 40ms lost 1.2% jit 3.1ms", "... ok"
    // before its first report) when that fits in `budget` characters, else
    // how many and the worst figures ("2 ok rtt 40ms lost 1.2% jit 3.1ms").
    std::string summary(size_t budget = 68) const;

   private:
    struct Seen {
        uint64_t bad_tags = 0;
        int64_t bad_tag_ns = -1;  // when their count last grew, -1: never
    };
    std::vector<PeerView> peers_;
    std::vector<Seen> seen_;
};

#endif
