// The far end of a call, as the call sees it: where this endpoint's voice
// goes a frame at a time, and where the mix of the remote speakers comes
// from. Frames are 20 ms of mono samples at the network rate. One thread
// (the call's) calls every function.
#ifndef DRAVIK_HOST_CALL_FAR_END_H
#define DRAVIK_HOST_CALL_FAR_END_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "net/receiver.h"

class JsonWriter;

class FarEnd {
   public:
    virtual ~FarEnd() = default;

    // Opens what it needs (sockets, ciphers, speakers); false with the reason.
    virtual bool start(std::string *error) = 0;
    // One frame of this endpoint's voice; `stamp` (ns non-zero) is the
    // latency probe's capture stamp for the frame. Returns whether it went
    // out (false while no peer holds this endpoint's stream).
    virtual bool send(const int16_t *frame, const ProbeStamp &stamp) = 0;
    // Writes one frame of the remote speakers' mix into `mix`: what is due
    // for play-out at `now_ns` on the call's clock.
    virtual void pull_mix(int64_t now_ns, int16_t *mix) = 0;
    // Takes what arrived by `now_ns` without playing it, as a receiving
    // thread does while the call's thread is busy (a far end whose datagrams
    // are taken on the call's thread).
    virtual void receive(int64_t) {}
    // The received streams (none where the far end has no jitter buffers).
    virtual std::vector<StreamReport> streams() const { return {}; }
    // The shortest wait of the packets mixed since the last call, -1: none.
    virtual int64_t take_least_wait_ns() { return -1; }
    // Stops sending and receiving; the figures stay for the report.
    virtual void stop() = 0;
    // The report's lines on the far end after `seconds` of call.
    virtual void report(FILE *to, double seconds) const = 0;
    // The report's figures as members of the open JSON object of `w`.
    virtual void report_json(JsonWriter &) const {}
    // A short summary for the live status line.
    virtual std::string status() const = 0;
    // The far end has listed peers and none was heard during the call.
    virtual bool no_peer_heard() const { return false; }
};

#endif
