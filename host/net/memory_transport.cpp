#include "net/memory_transport.h"

#include <string.h>

#include <algorithm>
#include <limits>

namespace {

double clamp_chance(double p) { return p > 0.0 ? std::min(p, 1.0) : 0.0; }

int64_t clamp_ns(int64_t ns, int64_t most) { return std::min(std::max<int64_t>(ns, 0), most); }

// The heap of a receiving endpoint is ordered so that its front is the
// earliest due, and of those the first sent.
const auto due_later = [](const auto &a, const auto &b) {
    return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.order > b.order;
};

}  // namespace

MemoryNetwork::MemoryNetwork(const Clock &clock, uint64_t seed) : clock_(clock), seed_(seed) {}

MemoryNetwork::Link MemoryNetwork::make_link(int from, int to) const {
    Link link;
    link.random = Pcg32(seed_, (static_cast<uint64_t>(from) << 32) | static_cast<uint32_t>(to));
    return link;
}

void MemoryNetwork::rebuild_links(size_t old_count) {
    std::vector<Link> links;
    links.reserve(names_.size() * names_.size());
    for (size_t from = 0; from < names_.size(); ++from) {
        for (size_t to = 0; to < names_.size(); ++to) {
            if (from < old_count && to < old_count)
                links.push_back(links_[from * old_count + to]);
            else
                links.push_back(make_link(static_cast<int>(from), static_cast<int>(to)));
        }
    }
    links_ = std::move(links);
}

int MemoryNetwork::add_endpoint(const std::string &name) {
    const size_t old_count = names_.size();
    names_.push_back(name);
    queues_.emplace_back();
    queues_.back().reserve(64);
    rebuild_links(old_count);
    return static_cast<int>(old_count);
}

bool MemoryNetwork::impair(int from, int to, const LinkImpairment &impairment) {
    if (!valid(from) || !valid(to)) return false;
    constexpr int64_t kMostJitter = std::numeric_limits<uint32_t>::max();
    constexpr int64_t kMostDelay = int64_t{1} << 50;  // days: far from overflowing a due time
    LinkImpairment &set = links_[link_index(from, to)].impairment;
    set.loss = clamp_chance(impairment.loss);
    set.delay_ns = clamp_ns(impairment.delay_ns, kMostDelay);
    set.jitter_ns = clamp_ns(impairment.jitter_ns, kMostJitter);
    set.reorder = clamp_chance(impairment.reorder);
    set.reorder_ns = clamp_ns(impairment.reorder_ns, kMostDelay);
    set.duplicate = clamp_chance(impairment.duplicate);
    return true;
}

// Each datagram draws five numbers, used or not: lost, jitter, held back,
// duplicated, and the copy's jitter.
bool MemoryNetwork::send(int from, int to, const uint8_t *data, size_t length) {
    if (!valid(from) || !valid(to) || length > kMaxDatagram || (length > 0 && !data)) return false;
    const uint32_t header[3] = {static_cast<uint32_t>(from), static_cast<uint32_t>(to),
                                static_cast<uint32_t>(length)};
    hash(reinterpret_cast<const uint8_t *>(header), sizeof header);
    hash(data, length);
    ++datagrams_;
    Link &link = links_[link_index(from, to)];
    const LinkImpairment &im = link.impairment;
    const bool lost = link.random.chance(im.loss);
    const int64_t jitter = link.random.up_to(static_cast<uint32_t>(im.jitter_ns));
    const bool held = link.random.chance(im.reorder);
    const bool twice = link.random.chance(im.duplicate);
    const int64_t copy_jitter = link.random.up_to(static_cast<uint32_t>(im.jitter_ns));
    ++link.counters.sent;
    if (lost) {
        ++link.counters.lost;
        return true;
    }
    const int64_t now = clock_.now_ns();
    const int64_t due = now + im.delay_ns + jitter + (held ? im.reorder_ns : 0);
    if (held) ++link.counters.held_back;
    enqueue(from, to, data, length, due);
    if (twice) {
        ++link.counters.duplicated;
        enqueue(from, to, data, length, now + im.delay_ns + copy_jitter);
    }
    return true;
}

void MemoryNetwork::hash(const uint8_t *data, size_t length) {
    for (size_t i = 0; i < length; ++i) digest_ = (digest_ ^ data[i]) * 0x100000001b3ULL;
}

size_t MemoryNetwork::take_slot() {
    if (free_slots_.empty()) {
        slots_.emplace_back();
        return slots_.size() - 1;
    }
    const size_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
}

void MemoryNetwork::enqueue(int from, int to, const uint8_t *data, size_t length, int64_t due_ns) {
    const size_t slot = take_slot();
    slots_[slot].assign(data, data + length);
    std::vector<InFlight> &queue = queues_[static_cast<size_t>(to)];
    queue.push_back(InFlight{due_ns, order_++, slot, from});
    std::push_heap(queue.begin(), queue.end(), due_later);
}

bool MemoryNetwork::receive(int at, uint8_t *data, size_t capacity, ReceivedDatagram *out) {
    if (!valid(at) || !out) return false;
    std::vector<InFlight> &queue = queues_[static_cast<size_t>(at)];
    if (queue.empty() || queue.front().due_ns > clock_.now_ns()) return false;
    std::pop_heap(queue.begin(), queue.end(), due_later);
    const InFlight next = queue.back();
    queue.pop_back();
    const std::vector<uint8_t> &bytes = slots_[next.slot];
    if (data && capacity > 0) memcpy(data, bytes.data(), std::min(capacity, bytes.size()));
    out->length = bytes.size();
    out->from = next.from;
    out->arrival_ns = next.due_ns;
    free_slots_.push_back(next.slot);
    ++links_[link_index(next.from, at)].counters.delivered;
    return true;
}

int64_t MemoryNetwork::next_due_ns(int at) const {
    if (!valid(at)) return std::numeric_limits<int64_t>::max();
    const std::vector<InFlight> &queue = queues_[static_cast<size_t>(at)];
    return queue.empty() ? std::numeric_limits<int64_t>::max() : queue.front().due_ns;
}

bool MemoryTransport::send(int peer, const uint8_t *data, size_t length) {
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) return false;
    return endpoint_.send(peers_[static_cast<size_t>(peer)], data, length);
}

long MemoryTransport::receive(uint8_t *data, size_t capacity, int *peer, int64_t *arrival_ns, int) {
    ReceivedDatagram d;
    if (!endpoint_.receive(data, capacity, &d)) return kNothing;
    const auto it = std::find(peers_.begin(), peers_.end(), d.from);
    *peer = it == peers_.end() ? -1 : static_cast<int>(it - peers_.begin());
    *arrival_ns = d.arrival_ns;
    return static_cast<long>(d.length);
}

std::string MemoryTransport::peer_name(int peer) const {
    if (peer < 0 || static_cast<size_t>(peer) >= peers_.size()) return "another address";
    return endpoint_.network().name(peers_[static_cast<size_t>(peer)]);
}
