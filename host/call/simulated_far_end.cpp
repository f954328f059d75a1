#include "call/simulated_far_end.h"

#include <math.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>

#include "io/json_writer.h"
#include "net/seeded_random.h"

namespace {

constexpr int64_t kMs = 1'000'000;
// A held-back packet comes a frame and a half late: after the one that
// followed it.
constexpr int64_t kHoldBackNs = 30 * kMs;
// The speakers' first frames are this far apart, as talkers' clocks are.
constexpr int64_t kSpeakerOffsetNs = 7 * kMs;

// Streams of one seed's generators, one per use.
constexpr uint64_t kKeyStream = 1, kSpeakerStream = 2;

int64_t ms_to_ns(double ms) { return llround(ms * 1e6); }

// The probe's coded clicks, looped.
class ClickSpeaker : public RemoteSpeaker {
   public:
    explicit ClickSpeaker(int rate) : signal_(click_signal(rate)) {}
    void render(int16_t *out, int count) override {
        for (int i = 0; i < count; ++i) {
            out[i] = signal_[next_];
            next_ = (next_ + 1) % signal_.size();
        }
    }

   private:
    std::vector<int16_t> signal_;
    size_t next_ = 0;
};

}  // namespace

SimulatedFarEnd::SimulatedFarEnd(const CallSettings &settings, TaskClock &clock)
    : s_(settings),
      clock_(clock),
      network_(clock, static_cast<uint64_t>(settings.seed)),
      transport_(network_, "this endpoint", {}),
      mixer_(frame_samples_at(static_cast<int>(settings.network_rate), kDefaultFrameMs) * 10),
      far_end_(clock) {}

SimulatedFarEnd::~SimulatedFarEnd() { stop(); }

bool SimulatedFarEnd::start(std::string *error) {
    if (!mixer_.ok()) {
        *error = "out of memory";
        return false;
    }
    if (!load_keys(error) || !add_speakers(error) || !add_peers(error)) return false;
    impair_links();
    NetworkSettings net = s_.network.net;
    net.codec.rate = static_cast<int>(s_.network_rate);
    net.codec.frame_ms = static_cast<int>(s_.frame_ms);
    net.seeded = s_.virtual_time;  // a real-time call draws from the CSPRNG
    net.seed = static_cast<uint64_t>(s_.seed);
    return far_end_.start_on(transport_, keys_, net, mixer_.handle(), error);
}

// The key file when there is one; else a fresh random key, or in virtual
// time one drawn from the seed, so that the packets repeat too.
bool SimulatedFarEnd::load_keys(std::string *error) {
    if (!s_.key_file.empty()) return keys_.load(s_.key_file, s_.network.net.allow_shared_key_file, error);
    uint8_t secret[16];
    if (s_.virtual_time) {
        Pcg32 random(static_cast<uint64_t>(s_.seed), kKeyStream);
        for (uint8_t &b : secret) b = static_cast<uint8_t>(random.next());
    } else if (getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) {
        *error = "cannot make a key";
        return false;
    }
    const bool ok = keys_.derive(secret, sizeof secret);
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) *error = "cannot set up the packet protection";
    return ok;
}

// The sound files first, then the synthetic voices.
bool SimulatedFarEnd::add_speakers(std::string *error) {
    const int rate = static_cast<int>(s_.network_rate);
    for (const std::string &file : s_.speaker_files) {
        auto speaker = std::make_unique<FileSpeaker>();
        if (!speaker->open(file, rate, s_.resampler, error)) return false;
        speakers_.push_back(std::move(speaker));
    }
    for (long v = 0; v < s_.speakers; ++v) {
        if (s_.network.probe)
            speakers_.push_back(std::make_unique<ClickSpeaker>(rate));
        else
            speakers_.push_back(std::make_unique<SynthSpeaker>(rate, static_cast<int>(v)));
    }
    return true;
}

// A peer a speaker, each with its stream's identity from the seed, its
// clock's drift, and its frames as a task of the call's clock.
bool SimulatedFarEnd::add_peers(std::string *error) {
    std::vector<int> addresses;
    Pcg32 random(static_cast<uint64_t>(s_.seed), kSpeakerStream);
    for (size_t i = 0; i < speakers_.size(); ++i) {
        auto peer = std::make_unique<SimulatedPeer>(network_, "speaker " + std::to_string(i + 1), keys_);
        SimPeerSettings settings;
        settings.codec = s_.network.net.codec;
        settings.codec.rate = static_cast<int>(s_.network_rate);
        const long frame_ms = s_.network.speaker_frame_ms ? s_.network.speaker_frame_ms : s_.frame_ms;
        settings.codec.frame_ms = static_cast<int>(frame_ms);
        settings.drift_ppm = i < s_.speaker_drift_ppm.size() ? s_.speaker_drift_ppm[i] : 0.0;
        settings.seeded = s_.virtual_time;
        settings.seed = static_cast<uint64_t>(random.next()) << 32 | random.next();
        settings.first_sequence = static_cast<uint16_t>(random.next());
        settings.first_timestamp = random.next();
        settings.start_ns = clock_.now_ns() + static_cast<int64_t>(i) * kSpeakerOffsetNs;
        settings.e2e_sframe = s_.network.net.e2e_sframe;
        settings.plain_hop = s_.network.net.media.protect == ProtectionKind::None;
        if (i < s_.speaker_hang_up_s.size())
            settings.hang_up_ns = clock_.now_ns() + ms_to_ns(s_.speaker_hang_up_s[i] * 1000.0);
        RemoteSpeaker *speaker = speakers_[i].get();
        auto voice = [speaker](int16_t *samples, int count) { speaker->render(samples, count); };
        if (!peer->start(settings, voice, {transport_.address()}, error)) return false;
        if (s_.network.probe) {
            auto stamper = std::make_shared<ClickStamper>(settings.codec.rate);
            stampers_.push_back(stamper);
            peer->set_stamper([stamper](const int16_t *frame, int count, int64_t due_ns) {
                return stamper->spoken(frame, count, due_ns);
            });
        }
        addresses.push_back(peer->address());
        SimulatedPeer *running = peer.get();
        tasks_.push_back(clock_.schedule(running->next_frame_ns(), [running](int64_t now) {
            running->tick(now);
            return running->next_frame_ns();
        }));
        peers_.push_back(std::move(peer));
    }
    transport_.set_peers(addresses);
    return true;
}

void SimulatedFarEnd::impair_links() {
    LinkImpairment down;
    down.loss = s_.loss_percent / 100.0;
    down.delay_ns = ms_to_ns(s_.delay_ms);
    down.jitter_ns = ms_to_ns(s_.jitter_ms);
    down.reorder = s_.reorder_percent / 100.0;
    down.reorder_ns = kHoldBackNs;
    down.duplicate = s_.duplicate_percent / 100.0;
    LinkImpairment up;
    up.delay_ns = down.delay_ns;
    up.loss = s_.uplink_loss_percent / 100.0;
    for (const std::unique_ptr<SimulatedPeer> &peer : peers_) {
        network_.impair(peer->address(), transport_.address(), down);
        network_.impair(transport_.address(), peer->address(), up);
    }
}

// The speakers' frames due by now ran while the call slept on the clock.
void SimulatedFarEnd::pull_mix(int64_t now_ns, int16_t *mix) {
    far_end_.play(now_ns);
    mixer_.dequeue(mix, far_end_.frame_samples());
}

void SimulatedFarEnd::stop() {
    for (int task : tasks_) clock_.cancel(task);
    tasks_.clear();
    far_end_.stop();
}

void SimulatedFarEnd::report(FILE *to, double seconds) const {
    far_end_.report(to, seconds);
    fprintf(to, "simulated network: %llu datagrams, digest %016llx\n",
            static_cast<unsigned long long>(network_.datagrams_sent()),
            static_cast<unsigned long long>(network_.traffic_digest()));
    for (size_t i = 0; i < peers_.size(); ++i) {
        const SimulatedPeer &peer = *peers_[i];
        const LinkCounters &down = network_.counters(peer.address(), transport_.address());
        const SimPeerCounters &c = peer.counters();
        fprintf(to,
                "speaker %zu ssrc %08x: %llu frames sent, %llu unsent before the handshake, %llu handshake "
                "messages, %llu lost, %llu held back, %llu duplicated on the way; heard this endpoint's %llu "
                "packets (%llu authentic), played %llu frames; %llu RTCP compounds sent, %llu received\n",
                i + 1, peer.ssrc(), static_cast<unsigned long long>(c.frames),
                static_cast<unsigned long long>(c.unsent), static_cast<unsigned long long>(c.hellos),
                static_cast<unsigned long long>(down.lost), static_cast<unsigned long long>(down.held_back),
                static_cast<unsigned long long>(down.duplicated), static_cast<unsigned long long>(c.received),
                static_cast<unsigned long long>(c.accepted), static_cast<unsigned long long>(c.frames_heard),
                static_cast<unsigned long long>(c.rtcp_sent),
                static_cast<unsigned long long>(c.rtcp_received));
    }
    for (size_t i = 0; i < stampers_.size(); ++i)
        fprintf(to, "speaker %zu clicks: %zu stamped\n", i + 1, stampers_[i]->clicks());
}

void SimulatedFarEnd::report_json(JsonWriter &w) const {
    far_end_.report_json(w);
    w.begin_object("simulated_network");
    w.field("datagrams", network_.datagrams_sent());
    char digest[17];
    snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(network_.traffic_digest()));
    w.field("digest", digest);
    w.begin_array("speakers");
    for (const std::unique_ptr<SimulatedPeer> &peer : peers_) {
        const LinkCounters &down = network_.counters(peer->address(), transport_.address());
        const SimPeerCounters &c = peer->counters();
        w.begin_object();
        w.field("ssrc", static_cast<uint64_t>(peer->ssrc()));
        w.field("frames_sent", c.frames);
        w.field("lost_on_the_way", down.lost);
        w.field("packets_heard", c.received);
        w.field("packets_authentic", c.accepted);
        w.field("frames_played", c.frames_heard);
        w.field("rtcp_sent", c.rtcp_sent);
        w.field("rtcp_received", c.rtcp_received);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}
