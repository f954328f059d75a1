// The simulated far end: a few remote speakers (synthetic voices or sound
// files) whose frames come as encrypted packets over a simulated downlink
// (with optional loss and reordering), are decrypted, put back in order and
// mixed; this endpoint's voice goes over a simulated uplink to a far end that
// checks it decrypts. The links move one frame tick per frame of mix pulled.
#ifndef DRAVIK_HOST_CALL_SIMULATED_FAR_END_H
#define DRAVIK_HOST_CALL_SIMULATED_FAR_END_H

#include <memory>
#include <string>
#include <vector>

#include "call/call_settings.h"
#include "call/far_end.h"
#include "call/mixing_queue.h"
#include "call/remote_speaker.h"
#include "net/sim_network.h"
#include "net/sim_packet.h"

class SimulatedFarEnd final : public FarEnd {
   public:
    // `settings` must outlive the far end.
    explicit SimulatedFarEnd(const CallSettings &settings);
    ~SimulatedFarEnd() override;

    bool start(std::string *error) override;
    void send(const int16_t *frame, uint64_t stamp_ns) override;
    void pull_mix(int64_t now_ns, int16_t *mix) override;
    void stop() override {}
    void report(FILE *to, double seconds) const override;
    std::string status() const override;

   private:
    bool add_speakers(std::string *error);
    void check_uplink();
    void send_remote_speakers();
    void receive();
    long lost() const;

    const CallSettings &s_;
    int frame_ = 0;
    long tick_ = 0;  // frames of mix pulled
    PacketCipher cipher_;
    Network uplink_, downlink_;
    MixingQueue mixer_;
    std::vector<std::unique_ptr<RemoteSpeaker>> speakers_;
    std::vector<int64_t> mixer_users_;
    std::vector<Reorderer> reorderers_;
    std::vector<long> speaker_packets_;
    std::vector<uint32_t> speaker_seq_;
    std::vector<int16_t> speaker_frame_;
    uint32_t voice_seq_ = 0;
    long sent_ = 0, uplink_lost_ = 0, far_end_ok_ = 0, far_end_bad_ = 0;
    long received_ = 0, rejected_ = 0;
};

#endif
