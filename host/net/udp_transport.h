// A call's transport on a UDP socket: bound to the listening address, its
// peers resolved once, datagrams stamped with the call's clock as they are
// taken. A receiving thread waits on it.
#ifndef DRAVIK_HOST_NET_UDP_TRANSPORT_H
#define DRAVIK_HOST_NET_UDP_TRANSPORT_H

#include <string>
#include <vector>

#include "io/clock.h"
#include "net/transport.h"
#include "net/udp.h"

class UdpTransport final : public Transport {
   public:
    // `clock` stamps arrivals; it must outlive the transport.
    explicit UdpTransport(const Clock &clock) : clock_(clock) {}

    // Binds to `listen` ("[ADDR:]PORT", empty: any port of every address)
    // and resolves every "HOST:PORT" of `peers`.
    bool open(const std::string &listen, const std::vector<std::string> &peers, std::string *error);

    // send runs on the call's thread and receive on the receiving thread:
    // the socket takes both at once, and the peers do not change once open.
    bool send(int peer, const uint8_t *data, size_t length) override;
    long receive(uint8_t *data, size_t capacity, int *peer, int64_t *arrival_ns, int timeout_ms) override;
    bool polled() const override { return false; }
    // Closes the socket; the peers' names stay for the report.
    void close() { socket_.close(); }
    size_t peers() const override { return peers_.size(); }
    std::string local_name() const override { return local_; }
    std::string peer_name(int peer) const override;
    size_t overhead(int peer) const override;

   private:
    const Clock &clock_;
    UdpSocket socket_;
    std::string local_;
    std::vector<SocketAddress> peers_;
};

#endif
