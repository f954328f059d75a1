// UDP transport of the call: one socket bound to the listening address,
// used both to send to every peer and to receive from them. IPv4 and IPv6;
// a socket bound to an IPv6 or unspecified address also serves IPv4 peers
// (as v4-mapped addresses).
#ifndef DRAVIK_HOST_NET_UDP_H
#define DRAVIK_HOST_NET_UDP_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    bool same(const SocketAddress &other) const;
    std::string text() const;  // "1.2.3.4:5" or "[::1]:5"
};

// Splits "HOST:PORT", "[HOST]:PORT" or "PORT" (host empty). False when the
// text has no valid port (1..65535; 0 also when `allow_zero`).
bool split_host_port(const std::string &text, std::string *host, uint16_t *port, bool allow_zero);

class UdpSocket {
   public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    ~UdpSocket() { close(); }

    // Binds to "[ADDR:]PORT" (no address: every address, IPv6 and IPv4).
    bool open(const std::string &listen, std::string *error);
    // Resolves a peer "HOST:PORT" into an address this socket can send to.
    bool resolve(const std::string &peer, SocketAddress *out, std::string *error) const;
    // Sends without blocking; false when the datagram was not sent.
    bool send(const SocketAddress &to, const uint8_t *data, size_t length) const;
    // Waits up to `timeout_ms` for a datagram. Returns its full length (which
    // may exceed `capacity`: the rest is cut off), kNothing on timeout, -1 on
    // error.
    static constexpr long kNothing = -2;
    long receive(uint8_t *data, size_t capacity, SocketAddress *from, int timeout_ms) const;
    void close();

    int family() const { return family_; }
    SocketAddress local() const;

   private:
    int fd_ = -1;
    int family_ = 0;
};

#endif
