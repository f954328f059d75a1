// The far end of a networked call (net/far_end.h): every peer's stream,
// through its jitter buffer and decoder, is one speaker of the call's mix.
#ifndef DRAVIK_HOST_CALL_NETWORKED_FAR_END_H
#define DRAVIK_HOST_CALL_NETWORKED_FAR_END_H

#include "call/far_end.h"
#include "call/mixing_queue.h"
#include "io/clock.h"
#include "net/far_end.h"

class NetworkedFarEnd final : public FarEnd {
   public:
    // `clock` stamps arrivals and must outlive the far end.
    NetworkedFarEnd(const NetworkSettings &settings, Clock &clock)
        : settings_(settings),
          mixer_(frame_samples_at(settings.codec.rate, kDefaultFrameMs) * 10),
          network_(clock) {}

    bool start(std::string *error) override {
        if (!mixer_.ok()) {
            *error = "out of memory";
            return false;
        }
        return network_.start(settings_, mixer_.handle(), error);
    }
    bool send(const int16_t *frame, const ProbeStamp &stamp) override { return network_.send(frame, stamp); }
    void receive(int64_t) override { network_.receive(); }
    void pull_mix(int64_t now_ns, int16_t *mix) override {
        network_.play(now_ns);
        mixer_.dequeue(mix, network_.frame_samples());
    }
    std::vector<StreamReport> streams() const override { return network_.receiver()->streams(); }
    int64_t take_least_wait_ns() override { return network_.receiver()->take_least_wait_ns(); }
    void stop() override { network_.stop(); }
    void report(FILE *to, double seconds) const override { network_.report(to, seconds); }
    std::string status() const override { return network_.status(); }
    void report_json(JsonWriter &w) const override { network_.report_json(w); }
    bool no_peer_heard() const override { return network_.no_peer_heard(); }

   private:
    NetworkSettings settings_;
    MixingQueue mixer_;  // before the network: its speakers leave first
    NetworkFarEnd network_;
};

#endif
