#include "net/udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool parse_port(const std::string &text, uint16_t *port, bool allow_zero) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long v = strtol(text.c_str(), nullptr, 10);
    if (v > 65535 || (v == 0 && !allow_zero)) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// IPv4 address as a v4-mapped IPv6 address.
SocketAddress mapped(const sockaddr_in &v4) {
    SocketAddress out;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xFF;
    memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    return out;
}

bool lookup(const std::string &host, uint16_t port, int family, bool passive, SocketAddress *out,
            std::string *error) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (status != 0 || !found) {
        *error = "cannot resolve '" + host + "': " + gai_strerror(status);
        return false;
    }
    memcpy(&out->storage, found->ai_addr, found->ai_addrlen);
    out->length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

}  // namespace

bool SocketAddress::same(const SocketAddress &other) const {
    return length == other.length && memcmp(&storage, &other.storage, length) == 0;
}

std::string SocketAddress::text() const {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (storage.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&storage);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (storage.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&storage);
        port = ntohs(a->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
            return std::string(host) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

bool split_host_port(const std::string &text, std::string *host, uint16_t *port, bool allow_zero) {
    host->clear();
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        *host = text.substr(1, close - 1);
        return !host->empty() && parse_port(text.substr(close + 2), port, allow_zero);
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return parse_port(text, port, allow_zero);
    *host = text.substr(0, colon);
    if (host->empty() || host->find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
    return parse_port(text.substr(colon + 1), port, allow_zero);
}

bool UdpSocket::open(const std::string &listen, std::string *error) {
    close();
    std::string host;
    uint16_t port = 0;
    if (!split_host_port(listen, &host, &port, true)) {
        *error = "--listen wants [ADDR:]PORT, not '" + listen + "'";
        return false;
    }
    SocketAddress bind_to;
    if (host.empty()) {
        // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is off.
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(port);
        memcpy(&bind_to.storage, &any6, sizeof any6);
        bind_to.length = sizeof any6;
        fd_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            sockaddr_in any4{};
            any4.sin_family = AF_INET;
            any4.sin_port = htons(port);
            memcpy(&bind_to.storage, &any4, sizeof any4);
            bind_to.length = sizeof any4;
        }
    } else if (!lookup(host, port, AF_UNSPEC, true, &bind_to, error)) {
        return false;
    }
    family_ = bind_to.storage.ss_family;
    if (fd_ < 0) fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        *error = std::string("cannot make a UDP socket: ") + strerror(errno);
        return false;
    }
    if (family_ == AF_INET6) {
        const int off = 0;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const int buffer = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&bind_to.storage), bind_to.length) != 0) {
        *error = "cannot listen on " + listen + ": " + strerror(errno);
        close();
        return false;
    }
    return true;
}

bool UdpSocket::resolve(const std::string &peer, SocketAddress *out, std::string *error) const {
    std::string host;
    uint16_t port = 0;
    if (!split_host_port(peer, &host, &port, false) || host.empty()) {
        *error = "--peer wants HOST:PORT, not '" + peer + "'";
        return false;
    }
    if (!lookup(host, port, family_ == AF_INET ? AF_INET : AF_UNSPEC, false, out, error)) return false;
    if (family_ == AF_INET6 && out->storage.ss_family == AF_INET)
        *out = mapped(*reinterpret_cast<const sockaddr_in *>(&out->storage));
    return true;
}

bool UdpSocket::send(const SocketAddress &to, const uint8_t *data, size_t length) const {
    return sendto(fd_, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to.storage),
                  to.length) == static_cast<ssize_t>(length);
}

long UdpSocket::receive(uint8_t *data, size_t capacity, SocketAddress *from, int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) return errno == EINTR ? kNothing : -1;
    if (ready == 0) return kNothing;
    from->length = sizeof from->storage;
    const ssize_t n = recvfrom(fd_, data, capacity, MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from->storage), &from->length);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? kNothing : -1;
    return static_cast<long>(n);
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

SocketAddress UdpSocket::local() const {
    SocketAddress out;
    out.length = sizeof out.storage;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&out.storage), &out.length);
    return out;
}
