// An in-memory datagram network between the endpoints of a simulated call.
//
// Every directed link (from one endpoint to another) has its impairments:
// loss, a fixed delay, jitter, datagrams held back (reordering) and
// datagrams delivered twice. A datagram sent at time t is due at its
// receiver at t + delay + jitter (+ the hold-back), read on the network's
// clock; a receiver gets the datagrams that are due by the clock's present,
// earliest due first, datagrams due at the same time in sending order. On a
// virtual clock (io/virtual_clock.h) a datagram thus arrives when the clock
// passes its due time, and nothing ever waits.
//
// Determinism: each link draws from its own generator, seeded from the
// network's seed and the two endpoint addresses, and every datagram takes
// the same count of numbers whatever happens to it. So the fate of the n-th
// datagram on a link depends only on the seed, the link and n: the same
// seed gives the same network on every run, another seed another network,
// and traffic on one link never changes what happens on another.
//
// Threads: one. Every call of a network and of its endpoints comes from the
// thread that runs the call (and its clock).
#ifndef DRAVIK_HOST_NET_MEMORY_TRANSPORT_H
#define DRAVIK_HOST_NET_MEMORY_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "io/clock.h"
#include "net/seeded_random.h"
#include "net/transport.h"

struct LinkImpairment {
    double loss = 0.0;       // chance a datagram is dropped, 0..1
    int64_t delay_ns = 0;    // one-way delay of every datagram, >= 0
    int64_t jitter_ns = 0;   // a further delay, uniform over 0..jitter_ns (up to ~4.29 s)
    double reorder = 0.0;    // chance a datagram is held back a further reorder_ns, 0..1
    int64_t reorder_ns = 0;  // how long a held-back datagram waits, >= 0
    double duplicate = 0.0;  // chance a datagram is delivered twice (the copy with its own jitter), 0..1
};

struct LinkCounters {
    uint64_t sent = 0;        // datagrams handed to the link
    uint64_t lost = 0;        // dropped by the link's loss
    uint64_t held_back = 0;   // delayed by the reordering hold-back
    uint64_t duplicated = 0;  // delivered a second time
    uint64_t delivered = 0;   // taken by the receiver, copies included
};

struct ReceivedDatagram {
    size_t length = 0;       // the datagram's full length (more than the buffer's: the rest is cut off)
    int from = -1;           // the sending endpoint's address
    int64_t arrival_ns = 0;  // when it was due, on the network's clock
};

class MemoryNetwork {
   public:
    // The most one datagram may carry (as UDP over IPv4).
    static constexpr size_t kMaxDatagram = 65507;

    // `clock` must outlive the network; its present decides what is due.
    MemoryNetwork(const Clock &clock, uint64_t seed);
    MemoryNetwork(const MemoryNetwork &) = delete;
    MemoryNetwork &operator=(const MemoryNetwork &) = delete;

    // A new endpoint; returns its address (0, 1, 2, ... in order of adding).
    // Its links to and from every other endpoint start unimpaired.
    int add_endpoint(const std::string &name);
    int endpoints() const { return static_cast<int>(names_.size()); }
    const std::string &name(int address) const { return names_[static_cast<size_t>(address)]; }

    // Sets the impairments of the link from `from` to `to` (values out of
    // range are clamped to it). False for an unknown address.
    bool impair(int from, int to, const LinkImpairment &impairment);

    // Sends `length` bytes from `from` to `to` at the clock's present. False
    // when the link does not exist or the datagram is too long; a datagram
    // the link loses counts as sent (true), as with UDP.
    bool send(int from, int to, const uint8_t *data, size_t length);

    // Takes the earliest datagram due at `at` by the clock's present into
    // `data` (up to `capacity` bytes). False when none is due.
    bool receive(int at, uint8_t *data, size_t capacity, ReceivedDatagram *out);

    // When the next datagram for `at` is due; INT64_MAX when none travels.
    int64_t next_due_ns(int at) const;

    const LinkCounters &counters(int from, int to) const { return links_[link_index(from, to)].counters; }
    // Every datagram handed to the network (lost ones too), in sending
    // order, hashed with its link and length (FNV-1a, 64 bits): equal for
    // two runs exactly when they sent the same bytes the same way.
    uint64_t traffic_digest() const { return digest_; }
    uint64_t datagrams_sent() const { return datagrams_; }
    const Clock &clock() const { return clock_; }

   private:
    struct Link {
        LinkImpairment impairment;
        Pcg32 random;
        LinkCounters counters;
    };
    struct InFlight {
        int64_t due_ns;
        uint64_t order;  // sending order, for datagrams due at the same time
        size_t slot;     // index into slots_
        int from;
    };

    bool valid(int address) const { return address >= 0 && address < endpoints(); }
    size_t link_index(int from, int to) const {
        return static_cast<size_t>(from) * names_.size() + static_cast<size_t>(to);
    }
    Link make_link(int from, int to) const;
    void rebuild_links(size_t old_count);
    void enqueue(int from, int to, const uint8_t *data, size_t length, int64_t due_ns);
    size_t take_slot();
    void hash(const uint8_t *data, size_t length);

    const Clock &clock_;
    const uint64_t seed_;
    uint64_t order_ = 0;
    uint64_t digest_ = 0xcbf29ce484222325ULL;  // FNV-1a offset basis
    uint64_t datagrams_ = 0;
    std::vector<std::string> names_;
    std::vector<Link> links_;                    // [from * endpoints + to]
    std::vector<std::vector<InFlight>> queues_;  // per receiving endpoint, a min-heap by due time
    std::vector<std::vector<uint8_t>> slots_;    // datagram bytes; reused once taken
    std::vector<size_t> free_slots_;
};

// One endpoint's view of a memory network, shaped as a datagram socket: it
// sends to other endpoints by address and takes what is due for it.
class MemoryEndpoint {
   public:
    MemoryEndpoint(MemoryNetwork &network, const std::string &name)
        : network_(network), address_(network.add_endpoint(name)) {}

    int address() const { return address_; }
    const std::string &name() const { return network_.name(address_); }
    bool send(int to, const uint8_t *data, size_t length) {
        return network_.send(address_, to, data, length);
    }
    bool receive(uint8_t *data, size_t capacity, ReceivedDatagram *out) {
        return network_.receive(address_, data, capacity, out);
    }
    int64_t next_due_ns() const { return network_.next_due_ns(address_); }
    MemoryNetwork &network() { return network_; }
    const MemoryNetwork &network() const { return network_; }

   private:
    MemoryNetwork &network_;
    const int address_;
};

// A call's transport on a memory network: its peers are endpoints of the
// network, its datagrams arrive when the network's clock passes their due
// time and are taken on the call's thread. Overheads count as IPv4 and UDP,
// so that bit rates read as on a network.
class MemoryTransport final : public Transport {
   public:
    // `peers`: the network addresses of the call's peers, in their order.
    MemoryTransport(MemoryNetwork &network, const std::string &name, std::vector<int> peers)
        : endpoint_(network, name), peers_(std::move(peers)) {}

    bool send(int peer, const uint8_t *data, size_t length) override;
    long receive(uint8_t *data, size_t capacity, int *peer, int64_t *arrival_ns, int timeout_ms) override;
    bool polled() const override { return true; }
    size_t peers() const override { return peers_.size(); }
    std::string local_name() const override { return endpoint_.name(); }
    std::string peer_name(int peer) const override;
    size_t overhead(int) const override { return 28; }

    int address() const { return endpoint_.address(); }
    void set_peers(std::vector<int> peers) { peers_ = std::move(peers); }

   private:
    MemoryEndpoint endpoint_;
    std::vector<int> peers_;
};

#endif
