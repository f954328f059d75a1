// A simulated packet network for the call command: it delays every packet by
// one frame tick, drops some and holds some back a tick longer so that they
// arrive after their successors.
#ifndef DRAVIK_HOST_NET_SIM_NETWORK_H
#define DRAVIK_HOST_NET_SIM_NETWORK_H

#include <stdint.h>

#include <map>
#include <random>
#include <vector>

struct Packet {
    std::vector<uint8_t> bytes;
    long due = 0;  // tick at which it is delivered
};

class Network {
   public:
    Network(double loss, double reorder, unsigned seed) : loss_(loss), reorder_(reorder), rng_(seed) {}

    // Sends a packet at tick `now`; returns false when the network lost it.
    bool send(std::vector<uint8_t> bytes, long now);
    // Hands over, in sending order, every packet due at `now`.
    std::vector<std::vector<uint8_t>> deliver(long now);

    long reordered() const { return reordered_; }

   private:
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }

    double loss_;
    double reorder_;
    std::mt19937 rng_;
    std::vector<Packet> in_flight_;
    long reordered_ = 0;
};

// Puts one speaker's packets back in sequence. A packet that is missing when
// more than `window` later ones have arrived is given up as lost.
class Reorderer {
   public:
    explicit Reorderer(size_t window) : window_(window) {}

    // Accepts packet `seq` and returns the payloads that are now in order.
    std::vector<std::vector<int16_t>> accept(uint32_t seq, std::vector<int16_t> samples);

    long lost() const { return lost_; }
    long late() const { return late_; }

   private:
    size_t window_;
    bool started_ = false;
    uint32_t next_ = 0;
    std::map<uint32_t, std::vector<int16_t>> held_;
    long lost_ = 0;
    long late_ = 0;
};

#endif
