// How the call's packets travel: datagrams to and from addresses. The UDP
// socket (udp.h) is the transport of real calls; another (an in-memory
// network) can stand in for it. A transport sends from the call's thread and
// receives on the far end's receiving thread at the same time.
#ifndef DRAVIK_HOST_NET_TRANSPORT_H
#define DRAVIK_HOST_NET_TRANSPORT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>

// An endpoint's address (IPv4, IPv6 or v4-mapped IPv6); udp.cpp defines its
// comparison and text.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    bool same(const SocketAddress &other) const;
    std::string text() const;  // "1.2.3.4:5" or "[::1]:5"
};

class Transport {
   public:
    static constexpr long kNothing = -2;  // receive: nothing came in time

    virtual ~Transport() = default;
    // Binds to "[ADDR:]PORT" (no address: every address).
    virtual bool open(const std::string &listen, std::string *error) = 0;
    // Resolves a peer "HOST:PORT" into an address this transport can send to.
    virtual bool resolve(const std::string &peer, SocketAddress *out, std::string *error) const = 0;
    // Sends one datagram without blocking; false when it was not sent.
    virtual bool send(const SocketAddress &to, const uint8_t *data, size_t length) const = 0;
    // Waits up to `timeout_ms` for a datagram: its full length (the part
    // beyond `capacity` is cut off), kNothing on timeout, -1 on error.
    virtual long receive(uint8_t *data, size_t capacity, SocketAddress *from, int timeout_ms) const = 0;
    virtual void close() = 0;
    // The bound address.
    virtual SocketAddress local() const = 0;
};

#endif
