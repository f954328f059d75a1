// dravik call: the whole voice path for a given time.
//
// Every 20 ms frame: capture, echo cancellation against the frame played
// last, conditioning, conversion to the network rate, encryption as a packet
// and a simulated uplink to a far end that checks it decrypts. The far end
// sends the packets of a few remote speakers over a simulated downlink (with
// optional loss and reordering); they are decrypted, put back in order, mixed
// in the mixing queue, converted back to the device rate and played.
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

#include "chain.h"
#include "commands.h"
#include "devices.h"
#include "dravikclient.h"
#include "dravikplatform/provider_stats.h"
#include "network.h"
#include "options.h"
#include "packet.h"
#include "speech.h"
#include "wav.h"

namespace {

struct CallSettings {
    double seconds = 5.0;
    std::string capture_uid, playback_uid;
    bool simulated = false;
    long sim_speed = 1;
    long device_rate = 48000;
    long network_rate = 16000;
    std::string key_file;
    long speakers = 2;
    std::vector<std::string> speaker_files;
    double loss = 0.0, reorder = 0.0;
    std::string record;
    bool echo = true;
    ConditionerSettings chain;
    bool quiet = false;
    long seed = 1;
};

void usage(FILE *to) {
    fprintf(to,
            "usage: dravik call [options]\n\n"
            "Runs a call for a while: capture, echo cancellation, noise suppression,\n"
            "filtering, gain, rate conversion, encryption, a simulated network carrying\n"
            "remote speakers, decryption, mixing and playback. Without sound devices (or\n"
            "with --simulated) it runs on simulated devices whose capture hears playback.\n\n"
            "  --seconds N          length of the call (default 5)\n"
            "  --capture UID        capture device (default: the system default)\n"
            "  --playback UID       playback device (default: the system default)\n"
            "  --simulated          use simulated loopback devices\n"
            "  --device-rate HZ     device sample rate (default 48000)\n"
            "  --network-rate HZ    network sample rate (default 16000)\n"
            "  --key-file PATH      file holding the AES key as 32, 48 or 64 hex digits\n"
            "                       (default: a fresh random 128-bit key)\n"
            "  --speakers N         synthetic remote speakers, 0 to 8 (default 2)\n"
            "  --speaker FILE       a remote speaker reading a sound file (repeatable)\n"
            "  --loss PCT           downlink packet loss in percent\n"
            "  --reorder PCT        downlink packets delivered late, in percent\n"
            "  --record FILE        write the mix of the remote speakers as WAV\n"
            "  --no-echo-cancel     leave out echo cancellation\n"
            "  --no-denoise         leave out noise suppression\n"
            "  --highpass HZ        high-pass on the captured voice (default 100; 0: off)\n"
            "  --gain DB            gain on the captured voice in dB (default 0)\n"
            "  --seed N             seed of the network's randomness (default 1)\n"
            "  --quiet              no live status line\n");
}

int parse(Args &args, CallSettings *s) {
    s->chain.denoise = true;
    s->chain.highpass_hz = 100.0;
    while (!args.done()) {
        const char *arg = args.next();
        const char *v = nullptr;
        long n = 0;
        double d = 0;
        auto value = [&]() { return (v = args.value(arg)) != nullptr; };
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(arg, "--seconds")) {
            if (!value() || !args.to_double(arg, v, 0.1, 86400.0, &s->seconds)) return 2;
        } else if (!strcmp(arg, "--capture")) {
            if (!value()) return 2;
            s->capture_uid = v;
        } else if (!strcmp(arg, "--playback")) {
            if (!value()) return 2;
            s->playback_uid = v;
        } else if (!strcmp(arg, "--simulated")) {
            s->simulated = true;
        } else if (!strcmp(arg, "--sim-speed")) {  // faster-than-real-time simulated clock, for tests
            if (!value() || !args.to_int(arg, v, 1, 64, &s->sim_speed)) return 2;
        } else if (!strcmp(arg, "--device-rate")) {
            if (!value() || !args.to_int(arg, v, 8000, 192000, &s->device_rate)) return 2;
        } else if (!strcmp(arg, "--network-rate")) {
            if (!value() || !args.to_int(arg, v, 8000, 48000, &s->network_rate)) return 2;
        } else if (!strcmp(arg, "--key-file")) {
            if (!value()) return 2;
            s->key_file = v;
        } else if (!strcmp(arg, "--speakers")) {
            if (!value() || !args.to_int(arg, v, 0, 8, &s->speakers)) return 2;
        } else if (!strcmp(arg, "--speaker")) {
            if (!value()) return 2;
            s->speaker_files.push_back(v);
        } else if (!strcmp(arg, "--loss") || !strcmp(arg, "--reorder")) {
            if (!value() || !args.to_double(arg, v, 0.0, 100.0, &d)) return 2;
            (arg[2] == 'l' ? s->loss : s->reorder) = d / 100.0;
        } else if (!strcmp(arg, "--record")) {
            if (!value()) return 2;
            s->record = v;
        } else if (!strcmp(arg, "--no-echo-cancel")) {
            s->echo = false;
        } else if (!strcmp(arg, "--no-denoise")) {
            s->chain.denoise = false;
        } else if (!strcmp(arg, "--highpass")) {
            if (!value() || !args.to_double(arg, v, 0.0, 20000.0, &s->chain.highpass_hz)) return 2;
        } else if (!strcmp(arg, "--gain")) {
            if (!value() || !args.to_int(arg, v, -60, 60, &n)) return 2;
            s->chain.gain_db = static_cast<int>(n);
        } else if (!strcmp(arg, "--seed")) {
            if (!value() || !args.to_int(arg, v, 0, 1L << 31, &s->seed)) return 2;
        } else if (!strcmp(arg, "--quiet")) {
            s->quiet = true;
        } else {
            args.fail(std::string("unknown option '") + arg + "'");
            usage(stderr);
            return 2;
        }
    }
    if (s->device_rate % 50 || s->network_rate % 50)
        return args.fail("rates must be multiples of 50 Hz, so that a frame is 20 ms");
    return -1;
}

double dbfs(float amplitude) { return amplitude > 0 ? 20.0 * log10(amplitude) : -120.0; }

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A remote speaker: a synthetic voice or a looped sound file, at the network rate.
class RemoteSpeaker {
   public:
    RemoteSpeaker(int rate, int voice) : synth_(new SpeechSynth(rate, voice, 9000.0)) {}
    explicit RemoteSpeaker(std::vector<int16_t> recording) : recording_(std::move(recording)) {}

    void render(int16_t *out, int count) {
        if (synth_) return synth_->render(out, count);
        for (int i = 0; i < count; ++i) {
            out[i] = recording_.empty() ? 0 : recording_[position_];
            if (++position_ >= recording_.size()) position_ = 0;
        }
    }

   private:
    std::unique_ptr<SpeechSynth> synth_;
    std::vector<int16_t> recording_;
    size_t position_ = 0;
};

bool load_speaker_file(const std::string &path, int rate, std::vector<int16_t> *out, std::string *error) {
    Wav wav;
    if (!wav_read(path, &wav, error)) return false;
    RateConverter converter;
    if (!converter.open(wav.rate, rate, error)) return false;
    const size_t frame = static_cast<size_t>(std::max(1, wav.rate / 50));
    for (size_t pos = 0; pos < wav.samples.size(); pos += frame) {
        const size_t count = std::min(frame, wav.samples.size() - pos);
        converter.run(wav.samples.data() + pos, static_cast<int>(count), out);
    }
    return true;
}

struct Counters {
    long frames = 0;
    long sent = 0, uplink_lost = 0, far_end_ok = 0, far_end_bad = 0;
    long received = 0, rejected = 0;
    double captured_energy = 0, cancelled_energy = 0;
};

// What the device provider counted during the call: the provider's counters
// now, less what they were when the call began.
struct DeviceHealth {
    const char *provider = "";
    unsigned long long underflows = 0, overflows = 0, failed = 0;
};

DeviceHealth device_health(const DravikProviderStats &since) {
    DravikProviderStats now{};
    dravik_provider_stats(&now);
    return DeviceHealth{now.provider, now.underflows - since.underflows, now.overflows - since.overflows,
                        now.failedStreams - since.failedStreams};
}

// Columns of the terminal on standard error; 80 when it does not say.
size_t terminal_width() {
    winsize size{};
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

class Call {
   public:
    Call(const CallSettings &s, Args &args) : s_(s), args_(args) {}
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    ~Call() {
        for (int64_t user : mixer_users_)
            if (user) audioqueue_userRemove(mixer_, user);
        if (mixer_) audioqueue_delete(mixer_);
    }
    int run();

   private:
    bool setup(std::string *error);
    bool tick(long now, std::string *error);
    void send_voice(long now);
    void send_remote_speakers(long now);
    void receive(long now);
    void play(const int16_t *mix);
    void show_status(bool final_line);
    void report(double cpu, const DeviceHealth &health);

    const CallSettings &s_;
    Args &args_;
    int device_frame_ = 0;
    int network_frame_ = 0;
    SoundDevices devices_;
    PacketCipher cipher_;
    Conditioner conditioner_;
    RateConverter to_network_, from_network_;
    Network uplink_{0.0, 0.0, 0}, downlink_{0.0, 0.0, 0};
    std::vector<RemoteSpeaker> speakers_;
    std::vector<Reorderer> reorderers_;
    std::vector<long> speaker_packets_;
    int64_t mixer_ = 0;
    std::vector<int64_t> mixer_users_;
    WavWriter recording_;
    bool echo_ready_ = false;
    std::vector<int16_t> captured_, cleaned_, last_played_, mix_;
    std::vector<int16_t> voice_pending_, play_pending_;
    uint32_t voice_seq_ = 0;
    std::vector<uint32_t> speaker_seq_;
    Counters c_;
    DravikProviderStats device_start_{};
    float mic_peak_ = 0, sent_peak_ = 0, mix_peak_ = 0;
};

bool Call::setup(std::string *error) {
    device_frame_ = static_cast<int>(s_.device_rate / 50);
    network_frame_ = static_cast<int>(s_.network_rate / 50);
    if (!cipher_.start(s_.key_file, error)) return false;

    for (const std::string &file : s_.speaker_files) {
        std::vector<int16_t> samples;
        if (!load_speaker_file(file, static_cast<int>(s_.network_rate), &samples, error)) return false;
        speakers_.emplace_back(std::move(samples));
    }
    for (long v = 0; v < s_.speakers; ++v)
        speakers_.emplace_back(static_cast<int>(s_.network_rate), static_cast<int>(v));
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

    const int rate = static_cast<int>(s_.device_rate);
    if (s_.echo && !init_echocancellation(rate / 10, device_frame_)) {
        *error = "the echo canceller refused the frame size";
        return false;
    }
    echo_ready_ = s_.echo;
    if (!conditioner_.open(rate, device_frame_, s_.chain, error)) return false;
    if (!to_network_.open(rate, static_cast<int>(s_.network_rate), error) ||
        !from_network_.open(static_cast<int>(s_.network_rate), rate, error))
        return false;
    if (!s_.record.empty() && !recording_.open(s_.record, static_cast<int>(s_.network_rate), error))
        return false;

    uplink_ = Network(0.0, 0.0, static_cast<unsigned>(s_.seed));
    downlink_ = Network(s_.loss, s_.reorder, static_cast<unsigned>(s_.seed) + 1);
    captured_.assign(static_cast<size_t>(device_frame_), 0);
    cleaned_ = last_played_ = captured_;
    mix_.assign(static_cast<size_t>(network_frame_), 0);

    DeviceChoice choice{s_.capture_uid, s_.playback_uid, s_.simulated, static_cast<uint32_t>(s_.sim_speed)};
    if (!devices_.start(choice, static_cast<uint32_t>(s_.device_rate), device_frame_, error)) return false;
    dravik_provider_stats(&device_start_);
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

void Call::send_remote_speakers(long now) {
    std::vector<int16_t> frame(static_cast<size_t>(network_frame_));
    for (size_t i = 0; i < speakers_.size(); ++i) {
        speakers_[i].render(frame.data(), network_frame_);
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

bool Call::tick(long now, std::string *error) {
    if (!devices_.capture(captured_.data(), device_frame_, error)) return false;
    if (echo_ready_)
        echo_cancel(last_played_.data(), captured_.data(), cleaned_.data());
    else
        cleaned_ = captured_;
    mic_peak_ = std::max(mic_peak_, get_maximum_amp(captured_.data(), device_frame_));
    if (now >= 50) {  // after a second of adaptation
        for (int i = 0; i < device_frame_; ++i) {
            c_.captured_energy +=
                static_cast<double>(captured_[static_cast<size_t>(i)]) * captured_[static_cast<size_t>(i)];
            c_.cancelled_energy +=
                static_cast<double>(cleaned_[static_cast<size_t>(i)]) * cleaned_[static_cast<size_t>(i)];
        }
    }
    conditioner_.run(cleaned_.data());
    sent_peak_ = std::max(sent_peak_, get_maximum_amp(cleaned_.data(), device_frame_));
    to_network_.run(cleaned_.data(), device_frame_, &voice_pending_);
    send_voice(now);
    send_remote_speakers(now);
    receive(now);

    audioqueue_dequeue(mixer_, mix_.data(), network_frame_);
    mix_peak_ = std::max(mix_peak_, get_maximum_amp(mix_.data(), network_frame_));
    if (recording_.is_open() && !recording_.write(mix_.data(), mix_.size())) {
        *error = "cannot write '" + s_.record + "'";
        return false;
    }
    play(mix_.data());
    ++c_.frames;
    return true;
}

// One line, cut to the terminal's width so that it never wraps.
void Call::show_status(bool final_line) {
    if (s_.quiet || !isatty(2)) return;
    long lost = 0;
    for (const Reorderer &r : reorderers_) lost += r.lost();
    const DeviceHealth health = device_health(device_start_);
    char line[512];
    snprintf(line, sizeof line,
             "%6.1f s  mic %6.1f dBFS  sent %6.1f dBFS  mix %6.1f dBFS  packets %ld up / %ld down  lost %ld  "
             "underruns %llu  overruns %llu",
             static_cast<double>(c_.frames) / 50.0, dbfs(mic_peak_), dbfs(sent_peak_), dbfs(mix_peak_),
             c_.sent, c_.received, lost, health.underflows, health.overflows);
    // The last column stays free: a terminal may wrap a line that fills it.
    const size_t width = terminal_width() - 1;
    if (strlen(line) > width) line[width] = '\0';
    fprintf(stderr, "\r%s\033[K", line);
    if (final_line) fputc('\n', stderr);
    mic_peak_ = sent_peak_ = mix_peak_ = 0;
}

void Call::report(double cpu, const DeviceHealth &health) {
    long lost = 0, late = 0;
    for (const Reorderer &r : reorderers_) {
        lost += r.lost();
        late += r.late();
    }
    const double audio_seconds = static_cast<double>(c_.frames) / 50.0;
    printf("call: %.2f s of audio, %ld frames of %d samples at %ld Hz (network %ld Hz)\n", audio_seconds,
           c_.frames, device_frame_, s_.device_rate, s_.network_rate);
    printf("devices: capture '%s', playback '%s'\n", devices_.capture_uid().c_str(),
           devices_.playback_uid().c_str());
    printf("uplink: %ld packets sent, %ld decrypted at the far end, %ld failed\n", c_.sent, c_.far_end_ok,
           c_.far_end_bad);
    printf("downlink: %ld packets received, %ld rejected, %ld reordered, %ld lost, %ld late\n", c_.received,
           c_.rejected, downlink_.reordered(), lost, late);
    for (size_t i = 0; i < speakers_.size(); ++i)
        printf("speaker %zu: %ld packets\n", i + 1, speaker_packets_[i]);
    printf("device provider: %s\n", health.provider);
    printf("playback underruns: %llu\n", health.underflows);
    printf("capture overruns: %llu\n", health.overflows);
    printf("device streams failed: %llu\n", health.failed);
    if (echo_ready_ && c_.captured_energy > 0)
        printf("echo cancellation: %.1f dB\n",
               10.0 * log10((c_.captured_energy + 1.0) / (c_.cancelled_energy + 1.0)));
    printf("cpu: %.1f ms per second of audio\n", audio_seconds > 0 ? 1000.0 * cpu / audio_seconds : 0.0);
    if (recording_.is_open()) printf("mix recorded to %s\n", s_.record.c_str());
}

int Call::run() {
    std::string error;
    if (!setup(&error)) return args_.error(error);
    const double cpu_start = cpu_seconds();
    const long frames = static_cast<long>(s_.seconds * 50.0 + 0.5);
    for (long now = 0; now < frames; ++now) {
        if (!tick(now, &error)) {
            show_status(true);
            return args_.error(error);
        }
        if (now % 12 == 0) show_status(false);
    }
    show_status(true);
    const double cpu = cpu_seconds() - cpu_start;
    const DeviceHealth health = device_health(device_start_);  // before the simulated devices go
    devices_.stop();
    recording_.close();
    report(cpu, health);
    return 0;
}

}  // namespace

int command_call(int argc, char **argv) {
    Args args("call", argc, argv);
    CallSettings settings;
    const int parsed = parse(args, &settings);
    if (parsed >= 0) return parsed;
    Call call(settings, args);
    const int status = call.run();
    exit_echocancellation();
    return status;
}
