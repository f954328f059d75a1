#include "call/simulated_far_end.h"

#include <algorithm>

SimulatedFarEnd::SimulatedFarEnd(const CallSettings &settings)
    : s_(settings),
      frame_(static_cast<int>(settings.network_rate / 50)),
      uplink_(0.0, 0.0, static_cast<unsigned>(settings.seed)),
      downlink_(settings.loss_percent / 100.0, settings.reorder_percent / 100.0,
                static_cast<unsigned>(settings.seed) + 1),
      mixer_(frame_ * 10) {}

SimulatedFarEnd::~SimulatedFarEnd() {
    for (int64_t user : mixer_users_)
        if (user) audioqueue_userRemove(mixer_.handle(), user);
}

bool SimulatedFarEnd::start(std::string *error) {
    if (!cipher_.start(s_.key_file, error) || !add_speakers(error)) return false;
    reorderers_.assign(speakers_.size(), Reorderer(2));
    speaker_packets_.assign(speakers_.size(), 0);
    speaker_seq_.assign(speakers_.size(), 0);
    speaker_frame_.assign(static_cast<size_t>(frame_), 0);
    for (size_t i = 0; i < speakers_.size(); ++i)
        mixer_users_.push_back(audioqueue_userAdd(mixer_.handle(), static_cast<int32_t>(i + 1)));
    if (!mixer_.ok() || std::count(mixer_users_.begin(), mixer_users_.end(), 0)) {
        *error = "out of memory";
        return false;
    }
    return true;
}

// The sound files first, then the synthetic voices.
bool SimulatedFarEnd::add_speakers(std::string *error) {
    const int rate = static_cast<int>(s_.network_rate);
    for (const std::string &file : s_.speaker_files) {
        auto speaker = std::make_unique<FileSpeaker>();
        if (!speaker->open(file, rate, s_.resampler, error)) return false;
        speakers_.push_back(std::move(speaker));
    }
    for (long v = 0; v < s_.speakers; ++v)
        speakers_.push_back(std::make_unique<SynthSpeaker>(rate, static_cast<int>(v)));
    return true;
}

void SimulatedFarEnd::send(const int16_t *frame, uint64_t) {
    std::vector<uint8_t> packet;
    if (!cipher_.seal(kLocalSpeaker, voice_seq_++, frame, frame_, &packet)) return;
    ++sent_;
    if (!uplink_.send(std::move(packet), tick_)) ++uplink_lost_;
}

// One tick of the links: the uplink delivers to the far end, the remote
// speakers send, the downlink delivers to this end, and the mix is taken.
void SimulatedFarEnd::pull_mix(int64_t, int16_t *mix) {
    check_uplink();
    send_remote_speakers();
    receive();
    mixer_.dequeue(mix, frame_);
    ++tick_;
}

void SimulatedFarEnd::check_uplink() {
    for (std::vector<uint8_t> &packet : uplink_.deliver(tick_)) {
        Frame frame;
        if (cipher_.far_end_unseal(packet, &frame) && frame.speaker == kLocalSpeaker &&
            frame.samples.size() == static_cast<size_t>(frame_))
            ++far_end_ok_;
        else
            ++far_end_bad_;
    }
}

void SimulatedFarEnd::send_remote_speakers() {
    for (size_t i = 0; i < speakers_.size(); ++i) {
        speakers_[i]->render(speaker_frame_.data(), frame_);
        std::vector<uint8_t> packet;
        if (cipher_.far_end_seal(static_cast<uint16_t>(i + 1), speaker_seq_[i]++, speaker_frame_.data(),
                                 frame_, &packet))
            downlink_.send(std::move(packet), tick_);
    }
}

void SimulatedFarEnd::receive() {
    for (std::vector<uint8_t> &packet : downlink_.deliver(tick_)) {
        Frame frame;
        if (!cipher_.unseal(packet, &frame) || frame.speaker == 0 || frame.speaker > speakers_.size()) {
            ++rejected_;
            continue;
        }
        ++received_;
        const size_t index = frame.speaker - 1u;
        ++speaker_packets_[index];
        for (const std::vector<int16_t> &samples :
             reorderers_[index].accept(frame.seq, std::move(frame.samples)))
            audioqueue_enqueue(mixer_.handle(), mixer_users_[index], samples.data(),
                               static_cast<int32_t>(samples.size()));
    }
}

long SimulatedFarEnd::lost() const {
    long lost = 0;
    for (const Reorderer &r : reorderers_) lost += r.lost();
    return lost;
}

void SimulatedFarEnd::report(FILE *to, double) const {
    long late = 0;
    for (const Reorderer &r : reorderers_) late += r.late();
    fprintf(to, "uplink: %ld packets sent, %ld decrypted at the far end, %ld failed\n", sent_, far_end_ok_,
            far_end_bad_);
    fprintf(to, "downlink: %ld packets received, %ld rejected, %ld reordered, %ld lost, %ld late\n",
            received_, rejected_, downlink_.reordered(), lost(), late);
    for (size_t i = 0; i < speakers_.size(); ++i)
        fprintf(to, "speaker %zu: %ld packets\n", i + 1, speaker_packets_[i]);
}

std::string SimulatedFarEnd::status() const {
    char text[120];
    snprintf(text, sizeof text, "packets %ld up / %ld down  lost %ld", sent_, received_, lost());
    return text;
}
