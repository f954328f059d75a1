// The simulated far end: every remote speaker (a synthetic voice or a sound
// file) is a simulated peer (net/sim_peer.h) on a memory network
// (net/memory_transport.h), sending its voice as protected RTP on its own
// clock. This endpoint talks to them through the networked far end
// (net/far_end.h) on a transport of the same network: the same packets,
// protection, jitter buffers, decoders and concealment as a call between
// machines, with no socket and no thread.
//
// The links from the speakers to this endpoint carry the settings'
// impairments (loss, delay, jitter, held-back and duplicated packets); the
// links back carry the delay and their own loss only. The speakers' frames are tasks of the
// call's clock, so they run while the call sleeps on it: on a virtual clock
// the whole call is one thread and repeats exactly for a seed.
#ifndef DRAVIK_HOST_CALL_SIMULATED_FAR_END_H
#define DRAVIK_HOST_CALL_SIMULATED_FAR_END_H

#include <memory>
#include <string>
#include <vector>

#include "call/call_settings.h"
#include "call/far_end.h"
#include "call/mixing_queue.h"
#include "call/probe.h"
#include "call/remote_speaker.h"
#include "io/virtual_clock.h"
#include "net/far_end.h"
#include "net/memory_transport.h"
#include "net/protect.h"
#include "net/sim_peer.h"

class SimulatedFarEnd final : public FarEnd {
   public:
    // `settings` and `clock` (the call's) must outlive the far end.
    SimulatedFarEnd(const CallSettings &settings, TaskClock &clock);
    ~SimulatedFarEnd() override;

    bool start(std::string *error) override;
    bool send(const int16_t *frame, const ProbeStamp &stamp) override { return far_end_.send(frame, stamp); }
    void pull_mix(int64_t now_ns, int16_t *mix) override;
    void receive(int64_t) override { far_end_.receive(); }
    std::vector<StreamReport> streams() const override { return far_end_.receiver()->streams(); }
    int64_t take_least_wait_ns() override { return far_end_.receiver()->take_least_wait_ns(); }
    void stop() override;
    void report(FILE *to, double seconds) const override;
    std::string status() const override { return far_end_.status(); }
    void report_json(JsonWriter &w) const override;
    bool no_peer_heard() const override { return far_end_.no_peer_heard(); }

   private:
    bool load_keys(std::string *error);
    bool add_speakers(std::string *error);
    bool add_peers(std::string *error);
    void impair_links();

    const CallSettings &s_;
    TaskClock &clock_;
    KeySchedule keys_;
    MemoryNetwork network_;
    MemoryTransport transport_;  // this endpoint's
    MixingQueue mixer_;          // before the far end: its speakers leave first
    std::vector<std::unique_ptr<RemoteSpeaker>> speakers_;
    std::vector<std::unique_ptr<SimulatedPeer>> peers_;
    std::vector<int> tasks_;
    std::vector<std::shared_ptr<ClickStamper>> stampers_;  // with --probe: a speaker's each
    NetworkFarEnd far_end_;
};

#endif
