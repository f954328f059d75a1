// dravik call: the whole voice path for a given time.
//
// Every 20 ms frame: capture, echo cancellation against the frame played
// last, conditioning, conversion to the network rate, encryption as a packet
// and a simulated uplink to a far end that checks it decrypts. The far end
// sends the packets of a few remote speakers over a simulated downlink (with
// optional loss and reordering); they are decrypted, put back in order, mixed
// in the mixing queue, converted back to the device rate and played.
//
// With --peer the far end is the network instead (net/far_end.h): this
// endpoint's voice goes to every peer and every peer's voice is mixed.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "call_net_options.h"
#include "chain.h"
#include "cli.h"
#include "commands.h"
#include "devices.h"
#include "dravikclient.h"
#include "dravikmacaudio.h"
#include "dravikplatform/provider_stats.h"
#include "echo_path.h"
#include "net/far_end.h"
#include "net/playout.h"
#include "net/probe.h"
#include "network.h"
#include "packet.h"
#include "remote_speaker.h"
#include "sound_file.h"
#include "stop_signals.h"

namespace {

struct CallSettings {
    CallSettings() {
        chain.denoise = true;
        chain.highpass.hz = 100.0;
    }
    double seconds = 5.0;
    std::string capture_uid, playback_uid;
    bool simulated = false;
    long sim_speed = 1;
    long device_rate = 48000;
    long network_rate = 16000;
    std::string key_file;
    long speakers = 2;
    std::vector<std::string> speaker_files;
    double loss_percent = 0.0, reorder_percent = 0.0;
    std::string record;
    EchoMode echo = EchoMode::kHost;
    ConditionerSettings chain;
    RateSettings resampler;
    bool quiet = false;
    long seed = 1;
    NetworkCallSettings network;
};

// A networked call keeps the playback FIFO topped up to a period and a
// quarter (the mix is cut to measure, not written a frame at a time), so
// what waits in the FIFO stays short: after the device takes a period, the
// host has that period to top it up again (a loaded machine, a slow frame of
// capture processing), and the quarter covers a period that comes early. A
// playback underrun after the first second raises the level by a quarter
// period, up to two and a quarter, where the host may miss a whole period.
int playback_start_level() { return FRAMESIZE + FRAMESIZE / 4; }
int playback_top_level() { return 2 * FRAMESIZE + FRAMESIZE / 4; }

// Played samples kept for the echo canceller's reference beyond a frame:
// capture and playout run apart, so the reference waits in a queue of its
// own, and the queue is kept from growing (as when the clocks differ).
constexpr size_t kReferenceFrames = 4;

// Interarrival jitter (RFC 3550) below which packets count as arriving
// steadily: what a device period's worth of framing leaves on a quiet link.
constexpr double kSteadyJitterMs = 5.0;

// The canceller and the noise suppressor each hold back one block of their
// input (their analysis windows overlap by a block), so they run on quarter
// frames (half frames where a frame does not split in four, as 882 samples
// at 44.1 kHz): 5 ms of delay instead of 20 ms. (At 48 kHz the canceller's blocks
// are then 80 samples of its 16 kHz band: the same echo reduction as with
// 10 ms blocks, for about a tenth more of the call's CPU time.)
int processing_block(int device_frame) {
    for (int parts : {4, 2})
        if (device_frame % parts == 0) return device_frame / parts;
    return device_frame;
}

double dbfs(float amplitude) { return amplitude > 0 ? 20.0 * log10(amplitude) : -120.0; }

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Counters {
    long frames = 0;
    long sent = 0, uplink_lost = 0, far_end_ok = 0, far_end_bad = 0;
    long received = 0, rejected = 0;
    double captured_energy = 0, cancelled_energy = 0;
};

// What the device provider below the sound library counted during the call:
// its counters now, less what they were when the call began (and, for the
// late underruns, when its first second was over).
struct DeviceHealth {
    const char *provider = "";
    unsigned long long underflows = 0, late_underflows = 0, overflows = 0, failed = 0;
};

DeviceHealth device_health(const DravikProviderStats &start, const DravikProviderStats &settled) {
    DravikProviderStats now{};
    dravik_provider_stats(&now);
    return DeviceHealth{now.provider, now.underflows - start.underflows, now.underflows - settled.underflows,
                        now.overflows - start.overflows, now.failedStreams - start.failedStreams};
}

void report_device_counters(const DeviceHealth &health) {
    printf("playback underruns: %llu (after the first second: %llu)\n", health.underflows,
           health.late_underflows);
    printf("capture overruns: %llu\n", health.overflows);
    printf("device streams failed: %llu\n", health.failed);
    printf("device provider: %s\n", health.provider);
}

// Columns of the terminal on standard error; 80 when it does not say.
size_t terminal_width() {
    winsize size{};
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Rewrites the status line on standard error, cut to the terminal's width so
// that it never wraps (the last column stays free: a terminal may wrap a
// line that fills it).
void print_status_line(char *line, bool final_line) {
    const size_t width = terminal_width() - 1;
    if (strlen(line) > width) line[width] = '\0';
    fprintf(stderr, "\r%s\033[K", line);
    if (final_line) fputc('\n', stderr);
}

class Call {
   public:
    Call(const CallSettings &s, const CLI::App &command) : s_(s), command_(command) {}
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    ~Call() {
        far_end_.reset();  // its speakers leave the mixer first
        for (int64_t user : mixer_users_)
            if (user) audioqueue_userRemove(mixer_, user);
        if (mixer_) audioqueue_delete(mixer_);
    }
    int run();

   private:
    bool setup(std::string *error);
    bool tick(long now, std::string *error);
    bool capture_frame(long now, std::string *error);
    bool play_out(std::string *error);
    bool pull_mix(std::string *error);
    bool top_up_playback(std::string *error);
    void raise_level_on_underrun();
    void take_reference();
    bool run_networked(long frames, const StopSignals &stop, std::string *error);
    void count_frame();
    void send_voice(long now);
    void send_remote_speakers(long now);
    void receive(long now);
    bool send_to_peers(std::string *error);
    void play(const int16_t *mix);
    void show_status(bool final_line);
    void report(double cpu, const DeviceHealth &health);
    DeviceHealth health() const { return device_health(device_start_, device_settled_); }
    void report_links();
    void report_echo();
    void report_recording();

    const CallSettings &s_;
    const CLI::App &command_;
    int device_frame_ = 0;
    int network_frame_ = 0;
    int block_ = 0;  // samples the canceller and the conditioner take at a time
    SoundDevices devices_;
    PacketCipher cipher_;
    Conditioner conditioner_;
    RateConverter to_network_, from_network_;
    Network uplink_{0.0, 0.0, 0}, downlink_{0.0, 0.0, 0};
    std::vector<std::unique_ptr<RemoteSpeaker>> speakers_;
    std::vector<Reorderer> reorderers_;
    std::vector<long> speaker_packets_;
    int64_t mixer_ = 0;
    std::vector<int64_t> mixer_users_;
    SoundWriter recording_;
    EchoPath echo_;
    std::vector<int16_t> captured_, cleaned_, last_played_, mix_;
    std::vector<int16_t> voice_pending_, play_pending_;
    std::vector<int16_t> reference_;  // played samples the canceller has not seen yet (networked)
    bool reference_started_ = false;
    PlayoutTrim trim_;
    uint64_t late_seen_ = 0;
    int playback_level_ = playback_start_level();  // samples the FIFO is topped up to
    unsigned long long underflows_seen_ = 0;       // by the provider, when the level was last checked
    int level_raises_ = 0;
    uint32_t voice_seq_ = 0;
    std::vector<uint32_t> speaker_seq_;
    Counters c_;
    DravikProviderStats device_start_{}, device_settled_{};  // the provider's counters at 0 s and 1 s
    std::unique_ptr<NetworkFarEnd> far_end_;
    std::unique_ptr<LatencyProbe> probe_;
    std::vector<int16_t> sim_capture_;
    SoundWriter sent_recording_;
    bool voice_aligned_ = false;
    float mic_peak_ = 0, sent_peak_ = 0, mix_peak_ = 0;
};

bool Call::setup(std::string *error) {
    device_frame_ = static_cast<int>(s_.device_rate / 50);
    network_frame_ = static_cast<int>(s_.network_rate / 50);
    if (!s_.key_file.empty() && !check_key_file(s_.key_file, s_.network.net.allow_shared_key_file, error))
        return false;
    const bool networked = s_.network.networked();
    if (!networked && !cipher_.start(s_.key_file, error)) return false;

    for (const std::string &file : networked ? std::vector<std::string>() : s_.speaker_files) {
        auto speaker = std::make_unique<FileSpeaker>();
        if (!speaker->open(file, static_cast<int>(s_.network_rate), s_.resampler, error)) return false;
        speakers_.push_back(std::move(speaker));
    }
    for (long v = 0; !networked && v < s_.speakers; ++v)
        speakers_.push_back(
            std::make_unique<SynthSpeaker>(static_cast<int>(s_.network_rate), static_cast<int>(v)));
    reorderers_.assign(speakers_.size(), Reorderer(2));
    speaker_packets_.assign(speakers_.size(), 0);
    speaker_seq_.assign(speakers_.size(), 0);

    mixer_ = audioqueue_create(network_frame_ * 10);
    for (size_t i = 0; i < speakers_.size(); ++i)
        mixer_users_.push_back(audioqueue_userAdd(mixer_, static_cast<int32_t>(i + 1)));
    if (!mixer_ || std::count(mixer_users_.begin(), mixer_users_.end(), 0)) {
        *error = "out of memory";
        return false;
    }
    if (networked) {
        NetworkSettings net = s_.network.net;
        net.key_file = s_.key_file;
        net.codec.rate = static_cast<int>(s_.network_rate);
        far_end_ = std::make_unique<NetworkFarEnd>();
        if (!far_end_->start(net, mixer_, error)) return false;
    }

    const int rate = static_cast<int>(s_.device_rate);
    block_ = processing_block(device_frame_);
    if (!echo_.open(s_.echo, rate, block_, 0, s_.chain.denoise, error)) return false;
    // The host's canceller suppresses the noise itself.
    ConditionerSettings chain = s_.chain;
    chain.denoise = chain.denoise && !echo_.denoises();
    if (!conditioner_.open(rate, block_, chain, error)) return false;
    if (!to_network_.open(rate, static_cast<int>(s_.network_rate), s_.resampler, error) ||
        !from_network_.open(static_cast<int>(s_.network_rate), rate, s_.resampler, error))
        return false;
    if (!s_.record.empty()) {
        if (!recording_.open(s_.record, *sound_format_of_path(s_.record), static_cast<int>(s_.network_rate),
                             1, error))
            return false;
        recording_.keep_header_current();
    }
    if (!s_.network.record_sent.empty()) {
        const std::string &path = s_.network.record_sent;
        if (!sent_recording_.open(path, *sound_format_of_path(path), static_cast<int>(s_.network_rate), 1,
                                  error))
            return false;
        sent_recording_.keep_header_current();
    }
    sim_capture_ = simulated_microphone(s_.network, rate);
    if (s_.network.probe) probe_ = std::make_unique<LatencyProbe>(rate, FRAMESIZE);

    uplink_ = Network(0.0, 0.0, static_cast<unsigned>(s_.seed));
    downlink_ =
        Network(s_.loss_percent / 100.0, s_.reorder_percent / 100.0, static_cast<unsigned>(s_.seed) + 1);
    captured_.assign(static_cast<size_t>(device_frame_), 0);
    cleaned_ = last_played_ = captured_;
    mix_.assign(static_cast<size_t>(network_frame_), 0);

    DeviceChoice choice{s_.capture_uid, s_.playback_uid, s_.simulated, static_cast<uint32_t>(s_.sim_speed)};
    choice.sim_capture = sim_capture_.empty() ? nullptr : &sim_capture_;
    choice.sim_drift_ppm = s_.network.sim_drift_ppm;
    if (networked) {
        choice.playback_cushion = playback_start_level();
        PlayoutTrimSettings trim;
        trim.rate = rate;
        trim.period_ns = static_cast<int64_t>(FRAMESIZE) * 1'000'000'000 / rate;
        trim_ = PlayoutTrim(trim);
    }
    if (!devices_.start(choice, static_cast<uint32_t>(s_.device_rate), device_frame_, error)) return false;
    dravik_provider_stats(&device_start_);
    device_settled_ = device_start_;
    return true;
}

void Call::send_voice(long now) {
    while (voice_pending_.size() >= static_cast<size_t>(network_frame_)) {
        std::vector<uint8_t> packet;
        if (cipher_.seal(kLocalSpeaker, voice_seq_++, voice_pending_.data(), network_frame_, &packet)) {
            ++c_.sent;
            if (!uplink_.send(std::move(packet), now)) ++c_.uplink_lost;
        }
        voice_pending_.erase(voice_pending_.begin(), voice_pending_.begin() + network_frame_);
    }
    for (std::vector<uint8_t> &packet : uplink_.deliver(now)) {
        Frame frame;
        if (cipher_.far_end_unseal(packet, &frame) && frame.speaker == kLocalSpeaker &&
            frame.samples.size() == static_cast<size_t>(network_frame_))
            ++c_.far_end_ok;
        else
            ++c_.far_end_bad;
    }
}

bool Call::send_to_peers(std::string *error) {
    // The converter may hold back its filter delay at first; leading zeros
    // put the frame grid on the tick, so no frame waits a tick to fill.
    if (!voice_aligned_ && !voice_pending_.empty()) {
        const size_t short_by = (network_frame_ - voice_pending_.size() % network_frame_) % network_frame_;
        voice_pending_.insert(voice_pending_.begin(), short_by, 0);
        voice_aligned_ = true;
    }
    while (voice_pending_.size() >= static_cast<size_t>(network_frame_)) {
        const bool sent = far_end_->send(voice_pending_.data(), probe_ ? probe_->take_stamp() : 0);
        if (sent && sent_recording_.is_open() &&
            !sent_recording_.write(voice_pending_.data(), static_cast<size_t>(network_frame_))) {
            *error = "cannot write '" + s_.network.record_sent + "'";
            return false;
        }
        voice_pending_.erase(voice_pending_.begin(), voice_pending_.begin() + network_frame_);
    }
    return true;
}

void Call::send_remote_speakers(long now) {
    std::vector<int16_t> frame(static_cast<size_t>(network_frame_));
    for (size_t i = 0; i < speakers_.size(); ++i) {
        speakers_[i]->render(frame.data(), network_frame_);
        std::vector<uint8_t> packet;
        if (cipher_.far_end_seal(static_cast<uint16_t>(i + 1), speaker_seq_[i]++, frame.data(),
                                 network_frame_, &packet))
            downlink_.send(std::move(packet), now);
    }
}

void Call::receive(long now) {
    for (std::vector<uint8_t> &packet : downlink_.deliver(now)) {
        Frame frame;
        if (!cipher_.unseal(packet, &frame) || frame.speaker == 0 || frame.speaker > speakers_.size()) {
            ++c_.rejected;
            continue;
        }
        ++c_.received;
        const size_t index = frame.speaker - 1u;
        ++speaker_packets_[index];
        for (const std::vector<int16_t> &samples :
             reorderers_[index].accept(frame.seq, std::move(frame.samples)))
            audioqueue_enqueue(mixer_, mixer_users_[index], samples.data(),
                               static_cast<int32_t>(samples.size()));
    }
}

void Call::play(const int16_t *mix) {
    from_network_.run(mix, network_frame_, &play_pending_);
    std::vector<int16_t> &played = last_played_;
    std::fill(played.begin(), played.end(), 0);
    const size_t count = std::min(played.size(), play_pending_.size());
    std::copy_n(play_pending_.begin(), count, played.begin());
    play_pending_.erase(play_pending_.begin(), play_pending_.begin() + static_cast<long>(count));
    devices_.play(played.data(), device_frame_);
}

// One device frame of this endpoint's voice, from the capture FIFO to the
// network (or the simulated far end).
bool Call::capture_frame(long now, std::string *error) {
    if (!devices_.capture(captured_.data(), device_frame_, error)) return false;
    if (probe_) probe_->captured(captured_.data(), captured_.size());
    if (far_end_) take_reference();
    for (int at = 0; at < device_frame_; at += block_)
        echo_.run(last_played_.data() + at, captured_.data() + at, cleaned_.data() + at);
    mic_peak_ = std::max(mic_peak_, get_maximum_amp(captured_.data(), device_frame_));
    if (now >= 50) {  // after a second of adaptation
        for (int i = 0; i < device_frame_; ++i) {
            c_.captured_energy +=
                static_cast<double>(captured_[static_cast<size_t>(i)]) * captured_[static_cast<size_t>(i)];
            c_.cancelled_energy +=
                static_cast<double>(cleaned_[static_cast<size_t>(i)]) * cleaned_[static_cast<size_t>(i)];
        }
    }
    for (int at = 0; at < device_frame_; at += block_) conditioner_.run(cleaned_.data() + at, block_);
    sent_peak_ = std::max(sent_peak_, get_maximum_amp(cleaned_.data(), device_frame_));
    to_network_.run(cleaned_.data(), device_frame_, &voice_pending_);
    if (far_end_) return send_to_peers(error);
    send_voice(now);
    send_remote_speakers(now);
    receive(now);
    return true;
}

// One frame of the mix of the simulated far end, to the playback FIFO.
bool Call::play_out(std::string *error) {
    audioqueue_dequeue(mixer_, mix_.data(), network_frame_);
    mix_peak_ = std::max(mix_peak_, get_maximum_amp(mix_.data(), network_frame_));
    if (recording_.is_open() && !recording_.write(mix_.data(), mix_.size())) {
        *error = "cannot write '" + s_.record + "'";
        return false;
    }
    play(mix_.data());
    return true;
}

// The next frame of the played signal for the canceller, in the order it
// went to the FIFO. Until two frames are there, and whenever the queue runs
// short, the frame is silent or filled up with silence.
void Call::take_reference() {
    const size_t frame = static_cast<size_t>(device_frame_);
    if (!reference_started_ && reference_.size() >= 2 * frame) reference_started_ = true;
    std::fill(last_played_.begin(), last_played_.end(), 0);
    if (!reference_started_) return;
    const size_t count = std::min(frame, reference_.size());
    std::copy_n(reference_.begin(), count, last_played_.begin());
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<long>(count));
}

// One frame of the mix from the streams, converted to the device rate and
// moved by the playout trim, onto the samples waiting for the FIFO.
bool Call::pull_mix(std::string *error) {
    far_end_->play(monotonic_ns());
    audioqueue_dequeue(mixer_, mix_.data(), network_frame_);
    mix_peak_ = std::max(mix_peak_, get_maximum_amp(mix_.data(), network_frame_));
    if (recording_.is_open() && !recording_.write(mix_.data(), mix_.size())) {
        *error = "cannot write '" + s_.record + "'";
        return false;
    }
    // The frame's first sample lies this far into the FIFO; a top-up a
    // period earlier would have reached it had it been `room` closer.
    const size_t at = play_pending_.size();
    const long room = static_cast<long>(at) + devices_.playback_queued() + FRAMESIZE - playback_level_;
    from_network_.run(mix_.data(), network_frame_, &play_pending_);
    uint64_t late = 0;
    double jitter_ms = 0;
    const int64_t least = far_end_->receiver()->take_least_wait_ns();
    for (const StreamReport &stream : far_end_->receiver()->streams()) {
        late += stream.late;
        jitter_ms = std::max(jitter_ms, stream.jitter_ms);
    }
    const long move = trim_.frame(least, room, late > late_seen_, jitter_ms < kSteadyJitterMs);
    late_seen_ = late;
    if (move < 0) splice_out(&play_pending_, at, static_cast<size_t>(-move));
    if (move > 0) splice_in(&play_pending_, at, static_cast<size_t>(move));
    return true;
}

// Fills the playback FIFO up to its target from the mix, pulling frames from
// the streams only as they are needed, so they wait in the jitter buffers
// (where late packets still count) rather than in the FIFO.
bool Call::top_up_playback(std::string *error) {
    const int queued = devices_.playback_queued();
    if (queued >= playback_level_) return true;
    const size_t wanted = static_cast<size_t>(playback_level_ - queued);
    while (play_pending_.size() < wanted)
        if (!pull_mix(error)) return false;
    devices_.play(play_pending_.data(), static_cast<int>(wanted));
    reference_.insert(reference_.end(), play_pending_.begin(),
                      play_pending_.begin() + static_cast<long>(wanted));
    const size_t most = kReferenceFrames * static_cast<size_t>(device_frame_);
    if (reference_.size() > most)
        reference_.erase(reference_.begin(),
                         reference_.begin() + static_cast<long>(reference_.size() - most));
    play_pending_.erase(play_pending_.begin(), play_pending_.begin() + static_cast<long>(wanted));
    if (probe_) probe_->listen(*far_end_);
    raise_level_on_underrun();
    return true;
}

// After the first second, a playback underrun means the host was later than
// the FIFO's level allows: it is raised by a quarter period.
void Call::raise_level_on_underrun() {
    if (c_.frames < 50) return;
    const unsigned long long underflows = health().late_underflows;
    if (underflows > underflows_seen_ && playback_level_ < playback_top_level()) {
        playback_level_ = std::min(playback_top_level(), playback_level_ + FRAMESIZE / 4);
        ++level_raises_;
    }
    underflows_seen_ = underflows;
}

bool Call::tick(long now, std::string *error) {
    if (!capture_frame(now, error) || !play_out(error)) return false;
    count_frame();
    return true;
}

// Counts a frame of the call; the provider's counters at one second tell
// the late underruns apart.
void Call::count_frame() {
    if (++c_.frames == 50) dravik_provider_stats(&device_settled_);
}

// A networked call's capture and playout run apart: a captured frame goes
// out as soon as it is complete, and the playback FIFO is topped up as soon
// as the device has taken a period.
bool Call::run_networked(long frames, const StopSignals &stop, std::string *error) {
    for (long now = 0; now < frames && !stop.received();) {
        if (!devices_.wait_for_audio(device_frame_, playback_level_, error)) return false;
        // Playout first: it is due within a device period, capture is not.
        if (!top_up_playback(error)) return false;
        if (devices_.capture_queued() >= device_frame_) {
            if (!capture_frame(now, error)) return false;
            count_frame();
            if (now++ % 12 == 0) show_status(false);
        }
    }
    return true;
}

void Call::show_status(bool final_line) {
    if (s_.quiet || !isatty(2)) return;
    const DeviceHealth device = health();
    char line[512];
    if (far_end_) {
        snprintf(line, sizeof line,
                 "%6.1f s  mic %6.1f dBFS  mix %6.1f dBFS  %s  underruns %llu  overruns %llu",
                 static_cast<double>(c_.frames) / 50.0, dbfs(mic_peak_), dbfs(mix_peak_),
                 far_end_->status().c_str(), device.underflows, device.overflows);
    } else {
        long lost = 0;
        for (const Reorderer &r : reorderers_) lost += r.lost();
        snprintf(
            line, sizeof line,
            "%6.1f s  mic %6.1f dBFS  sent %6.1f dBFS  mix %6.1f dBFS  packets %ld up / %ld down  lost %ld  "
            "underruns %llu  overruns %llu",
            static_cast<double>(c_.frames) / 50.0, dbfs(mic_peak_), dbfs(sent_peak_), dbfs(mix_peak_),
            c_.sent, c_.received, lost, device.underflows, device.overflows);
    }
    print_status_line(line, final_line);
    mic_peak_ = sent_peak_ = mix_peak_ = 0;
}

void Call::report_links() {
    if (far_end_) {
        far_end_->report(stdout, static_cast<double>(c_.frames) / 50.0);
        printf("playout: FIFO topped up to %d samples (raised %d times), %.1f ms cut, %.1f ms added\n",
               playback_level_, level_raises_, 1000.0 * static_cast<double>(trim_.cut()) / s_.device_rate,
               1000.0 * static_cast<double>(trim_.added()) / s_.device_rate);
        if (probe_) probe_->report(stdout);
        return;
    }
    long lost = 0, late = 0;
    for (const Reorderer &r : reorderers_) {
        lost += r.lost();
        late += r.late();
    }
    printf("uplink: %ld packets sent, %ld decrypted at the far end, %ld failed\n", c_.sent, c_.far_end_ok,
           c_.far_end_bad);
    printf("downlink: %ld packets received, %ld rejected, %ld reordered, %ld lost, %ld late\n", c_.received,
           c_.rejected, downlink_.reordered(), lost, late);
    for (size_t i = 0; i < speakers_.size(); ++i)
        printf("speaker %zu: %ld packets\n", i + 1, speaker_packets_[i]);
}

void Call::report_echo() {
    if (echo_.mode() == EchoMode::kOff || c_.captured_energy <= 0) return;
    printf("echo cancellation: %.1f dB\n",
           10.0 * log10((c_.captured_energy + 1.0) / (c_.cancelled_energy + 1.0)));
    printf("%s\n", echo_.describe().c_str());
}

void Call::report_recording() {
    if (s_.record.empty()) return;
    const int64_t samples = recording_.frames_written();
    printf("mix recorded to %s: %lld samples (%.2f s at %ld Hz)\n", s_.record.c_str(),
           static_cast<long long>(samples),
           static_cast<double>(samples) / static_cast<double>(s_.network_rate), s_.network_rate);
}

// The report, printed once the devices are stopped and the recording closed.
void Call::report(double cpu, const DeviceHealth &health) {
    const double audio_seconds = static_cast<double>(c_.frames) / 50.0;
    printf("call: %.2f s of audio, %ld frames of %d samples at %ld Hz (network %ld Hz)\n", audio_seconds,
           c_.frames, device_frame_, s_.device_rate, s_.network_rate);
    printf("devices: capture '%s', playback '%s'\n", devices_.capture_uid().c_str(),
           devices_.playback_uid().c_str());
    report_links();
    report_device_counters(health);
    report_echo();
    printf("cpu: %.1f ms per second of audio\n", audio_seconds > 0 ? 1000.0 * cpu / audio_seconds : 0.0);
    report_recording();
}

// Ends the call early, but cleanly, on SIGINT or SIGTERM: the recording is
// closed and the report printed, and the exit status tells the signal.
int Call::run() {
    std::string error;
    if (!setup(&error)) return command_failure(command_, error);
    StopSignals stop;
    const double cpu_start = cpu_seconds();
    const long frames = static_cast<long>(s_.seconds * 50.0 + 0.5);
    if (far_end_ && !run_networked(frames, stop, &error)) {
        show_status(true);
        return command_failure(command_, error);
    }
    for (long now = 0; !far_end_ && now < frames && !stop.received(); ++now) {
        if (!tick(now, &error)) {
            show_status(true);
            return command_failure(command_, error);
        }
        if (now % 12 == 0) show_status(false);
    }
    show_status(true);
    const double cpu = cpu_seconds() - cpu_start;
    const DeviceHealth device = health();  // before the simulated devices go
    devices_.stop();
    if (far_end_) far_end_->stop();
    const bool sent_recorded = sent_recording_.close();
    const bool recorded = recording_.close() && sent_recorded;
    if (stop.received()) fprintf(stderr, "dravik call: interrupted; the call ends here\n");
    report(cpu, device);
    fflush(stdout);
    if (!recorded) return command_failure(command_, "cannot write the recordings");
    return stop.received() ? signal_exit_status(stop.received()) : 0;
}

// Checks of the arguments against each other; empty when they fit.
std::string check_arguments(const CallSettings &s) {
    const std::string unusable = check_conditioner(s.chain, static_cast<int>(s.device_rate));
    if (!unusable.empty()) return unusable;
    for (const std::string &path : {s.record, s.network.record_sent})
        if (!path.empty() && !sound_format_of_path(path))
            return "cannot tell the format of '" + path + "' from its name (" + sound_format_names() + ")";
    const std::string network = check_network_options(s.network, s.network_rate);
    if (!network.empty()) return network;
    return "";
}

int run_call(const CLI::App &command, const CallSettings &settings) {
    const std::string bad = check_arguments(settings);
    if (!bad.empty()) return command_usage_error(command, bad);
    Call call(settings, command);
    return call.run();
}

}  // namespace

Command register_call(CLI::App &dravik) {
    CLI::App *command = dravik.add_subcommand(
        "call",
        "run a call: capture, conditioning, cipher, network, mixing, playback\n"
        "Runs a call for a while: capture, echo cancellation, noise suppression, filtering,\n"
        "gain, rate conversion, encryption, a simulated network carrying remote speakers,\n"
        "decryption, mixing and playback. Without sound devices (or with --simulated) it\n"
        "runs on simulated devices whose capture hears playback.");
    auto s = std::make_shared<CallSettings>();
    const std::string frame_rule = "a frame is 20 ms";
    command->add_option("-d,--seconds", s->seconds, "length of the call, 0.1 to 86400 (default 5)")
        ->type_name("N")
        ->check(number(0.1, 86400.0));
    command->add_option("-C,--capture", s->capture_uid, "capture device (default: the system default)")
        ->type_name("UID");
    command->add_option("-P,--playback", s->playback_uid, "playback device (default: the system default)")
        ->type_name("UID");
    command->add_flag("--simulated", s->simulated, "use simulated loopback devices");
    command
        ->add_option("--sim-speed", s->sim_speed,
                     "run the simulated devices' clock N times faster than real time, 1 to 64 (default 1)")
        ->type_name("N")
        ->check(whole_number(1, 64));
    command
        ->add_option("-r,--device-rate", s->device_rate, "device sample rate, 8000 to 192000 (default 48000)")
        ->type_name("HZ")
        ->check(whole_number(8000, 192000) & multiple_of(50, frame_rule));
    command
        ->add_option("--network-rate", s->network_rate, "network sample rate, 8000 to 48000 (default 16000)")
        ->type_name("HZ")
        ->check(whole_number(8000, 48000) & multiple_of(50, frame_rule));
    command
        ->add_option("-k,--key-file", s->key_file,
                     "file holding the AES key as 32, 48 or 64 hex digits (default: a fresh random 128-bit "
                     "key)")
        ->type_name("PATH");
    command->add_option("-n,--speakers", s->speakers, "synthetic remote speakers, 0 to 8 (default 2)")
        ->type_name("N")
        ->check(whole_number(0, 8));
    command->add_option("--speaker", s->speaker_files, "a remote speaker reading a sound file (repeatable)")
        ->type_name("FILE")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_option("--loss", s->loss_percent, "downlink packet loss in percent, 0 to 100")
        ->type_name("PCT")
        ->check(number(0.0, 100.0));
    command
        ->add_option("--reorder", s->reorder_percent, "downlink packets delivered late, in percent, 0 to 100")
        ->type_name("PCT")
        ->check(number(0.0, 100.0));
    command
        ->add_option(
            "-o,--record", s->record,
            "write the mix of the remote speakers; the format follows the name (wav, flac, ogg, au, raw)")
        ->type_name("FILE");
    add_echo_cancel_option(command, &s->echo);
    command->add_flag_callback(
        "--no-echo-cancel", [s] { s->echo = EchoMode::kOff; },
        "leave out echo cancellation (--echo-cancel off)");
    command->add_flag_callback(
        "--no-denoise", [s] { s->chain.denoise = false; }, "leave out noise suppression");
    command
        ->add_option_function<std::string>(
            "--highpass", [s](const std::string &text) { parse_filter_setting(text, &s->chain.highpass); },
            "Butterworth high-pass on the captured voice: corner in Hz and an even order, 2 to 8 (default "
            "100:2; 0: off)")
        ->type_name("HZ[:ORDER]")
        ->check(filter_setting_check(true));
    command
        ->add_option("-g,--gain", s->chain.gain_db,
                     "gain on the captured voice in decibels of amplitude, -60 to 60 (default 0)")
        ->type_name("DB")
        ->check(number(-60.0, 60.0));
    command
        ->add_option("--resampler", s->resampler.kind,
                     "rate conversion: speex (default) or spline (the library's own, behind a low-pass)")
        ->type_name("NAME")
        ->transform(resampler_names());
    command->add_option("--quality", s->resampler.quality, "speex resampler quality, 0 to 10 (default 5)")
        ->type_name("N")
        ->check(whole_number(0, 10));
    command->add_option("--seed", s->seed, "seed of the network's randomness (default 1)")
        ->type_name("N")
        ->check(whole_number(0, 2147483647));
    command->add_flag("-q,--quiet", s->quiet, "no live status line");
    add_network_options(*command, &s->network);
    return Command{command, [command, s] { return run_call(*command, *s); }};
}
