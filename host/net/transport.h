// How the call's packets travel: datagrams to and from the call's peers,
// known by their index in its list of peers. A UDP socket
// (net/udp_transport.h) is the transport of real calls; a memory network
// (net/memory_transport.h) stands in for it in simulated ones.
#ifndef DRAVIK_HOST_NET_TRANSPORT_H
#define DRAVIK_HOST_NET_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class Transport {
   public:
    static constexpr long kNothing = -2;

    virtual ~Transport() = default;

    // Sends `length` bytes to peer `peer` without blocking; false when the
    // datagram was not sent. A transport that is not polled takes sends
    // from the call's thread and its receiving thread at once (the
    // handshake's answers go out from the receiving thread).
    virtual bool send(int peer, const uint8_t *data, size_t length) = 0;
    // Takes the next datagram that arrived: returns its full length (the part
    // beyond `capacity` is cut off), kNothing when none came within
    // `timeout_ms` (a polled transport never waits), -1 on an error. `peer`
    // gets the sender's index (-1: another address), `arrival_ns` when it
    // came on the call's clock.
    virtual long receive(uint8_t *data, size_t capacity, int *peer, int64_t *arrival_ns, int timeout_ms) = 0;
    // True when datagrams are taken on the call's thread, between frames (a
    // transport on a virtual clock); false when a receiving thread waits on it.
    virtual bool polled() const = 0;

    // The peers, 0 to peers() - 1.
    virtual size_t peers() const = 0;
    virtual std::string local_name() const = 0;
    virtual std::string peer_name(int peer) const = 0;
    // Bytes of the headers below a datagram to `peer` (IP and UDP).
    virtual size_t overhead(int peer) const = 0;
};

#endif
