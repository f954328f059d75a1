#include "net/sim_network.h"

#include <utility>

bool Network::send(std::vector<uint8_t> bytes, long now) {
    if (chance(loss_)) return false;
    long due = now + 1;
    if (chance(reorder_)) {
        ++due;
        ++reordered_;
    }
    in_flight_.push_back(Packet{std::move(bytes), due});
    return true;
}

std::vector<std::vector<uint8_t>> Network::deliver(long now) {
    std::vector<std::vector<uint8_t>> due;
    std::vector<Packet> later;
    for (Packet &p : in_flight_) {
        if (p.due <= now)
            due.push_back(std::move(p.bytes));
        else
            later.push_back(std::move(p));
    }
    in_flight_ = std::move(later);
    return due;
}

std::vector<std::vector<int16_t>> Reorderer::accept(uint32_t seq, std::vector<int16_t> samples) {
    std::vector<std::vector<int16_t>> ready;
    if (!started_) {
        started_ = true;
        next_ = seq;
    }
    if (seq < next_) {
        ++late_;
        return ready;
    }
    held_.emplace(seq, std::move(samples));
    while (!held_.empty()) {
        auto first = held_.begin();
        if (first->first != next_) {
            if (held_.size() <= window_) break;
            lost_ += static_cast<long>(first->first - next_);
            next_ = first->first;
        }
        ready.push_back(std::move(first->second));
        held_.erase(first);
        ++next_;
    }
    return ready;
}
