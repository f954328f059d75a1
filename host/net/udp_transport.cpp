#include "net/udp_transport.h"

bool UdpTransport::open(const std::string &listen, const std::vector<std::string> &peers,
                        std::string *error) {
    if (!socket_.open(listen.empty() ? "0" : listen, error)) return false;
    local_ = socket_.local().text();
    peers_.clear();
    for (const std::string &peer : peers) {
        SocketAddress address;
        if (!socket_.resolve(peer, &address, error)) return false;
        peers_.push_back(address);
    }
    return true;
}

bool UdpTransport::send(int peer, const uint8_t *data, size_t length) {
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) return false;
    return socket_.send(peers_[static_cast<size_t>(peer)], data, length);
}

long UdpTransport::receive(uint8_t *data, size_t capacity, int *peer, int64_t *arrival_ns, int timeout_ms) {
    SocketAddress from;
    const long n = socket_.receive(data, capacity, &from, timeout_ms);
    if (n == UdpSocket::kNothing) return kNothing;
    if (n < 0) return -1;
    *arrival_ns = clock_.now_ns();
    *peer = -1;
    for (size_t i = 0; i < peers_.size(); ++i)
        if (peers_[i].same(from)) *peer = static_cast<int>(i);
    return n;
}

std::string UdpTransport::peer_name(int peer) const {
    return peer >= 0 && static_cast<size_t>(peer) < peers_.size() ? peers_[static_cast<size_t>(peer)].text()
                                                                  : "another address";
}

// The IPv4 or IPv6 header plus the UDP header of a datagram to the peer.
size_t UdpTransport::overhead(int peer) const {
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) return 28;
    const SocketAddress &to = peers_[static_cast<size_t>(peer)];
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&to.storage);
    const bool v4 = to.storage.ss_family == AF_INET ||
                    (to.storage.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr));
    return (v4 ? 20 : 40) + 8;
}
