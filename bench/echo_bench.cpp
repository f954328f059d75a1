// Echo path quality and cost, side by side: the host's echo canceller
// (host/voice/echo), the client library's front (echo_cancel, then denoise, as
// `dravik call --echo-cancel front` runs it) and WebRTC's audio processing
// module (its echo canceller at moderate suppression), on the same material
// at 16 and 48 kHz. The host's canceller and WebRTC's are both told the
// room's 40 ms delay; the front has the 100 ms tail `dravik call` gives it.
//
// The material: two voices of espeak-ng (or the host's synthetic talker when
// espeak-ng is missing), a synthetic room (40 ms bulk delay, RT60 250 ms)
// that changes halfway (another room, its direct path 2.5 ms later and 2 dB
// louder), the echo at the near end's level and pink noise at -45 dBFS. Each
// half: 8 s far end alone, 1 s nobody, 2.5 s near end alone, 3.5 s both.
//
// First a table of quality figures per canceller, then Google Benchmark runs
// of each over the whole material; the CPU time per second of audio and its
// ratio to WebRTC's close the table.
#include <benchmark/benchmark.h>
#include <math.h>
#include <sndfile.h>
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dravikclient/dsp.h"
#include "synth/echo_scene.h"
#include "voice/echo/echo_canceller.h"

namespace {

constexpr int kRates[] = {16000, 48000};
constexpr double kBulkDelaySeconds = 0.040;
constexpr double kHostTailSeconds = 0.150;
// The second room's direct path arrives this much later (the loudspeaker
// moved away by 86 cm).
constexpr double kPathMoveSeconds = 0.0025;

const char kFarText[] =
    "The committee met on Tuesday to review the plans for the new library. Several members asked whether the "
    "budget would cover the cost of the heating system, and the architect promised a revised estimate before "
    "the end of the month. After a short break, the discussion turned to the opening hours, the number of "
    "staff needed on weekends, and the question of parking for visitors who come from the villages nearby. "
    "Nobody expected an easy answer, but by six o'clock most of the details had been settled.";
const char kNearText[] =
    "Yes, I can hear you, but the line keeps cutting out from time to time. Could you repeat the last part "
    "about the delivery dates? We were told the boxes would arrive on Thursday morning, and now the driver "
    "says it might be Friday afternoon instead. If that happens, we will have to move the meeting, call the "
    "printers again, and ask the team to stay late on Friday. Let me know as soon as you hear anything from "
    "the warehouse, and I will send everyone a short note.";

// ---- Material -------------------------------------------------------------------

std::vector<float> read_sound(const std::string &path, int *rate) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 32768.0f * frames[i * static_cast<size_t>(info.channels)];
    *rate = info.samplerate;
    return mono;
}

bool run_espeak(const char *voice, const char *text, const std::string &path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execlp("espeak-ng", "espeak-ng", "-v", voice, "-s", "165", "-w", path.c_str(), text,
               static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// speexdsp's resampler as libdravikclient exports it, quality 10.
std::vector<float> resample(const std::vector<float> &in, int from, int to) {
    if (from == to) return in;
    int error = 0;
    SpeexResamplerState *r =
        speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to), 10, &error);
    if (!r) return {};
    std::vector<float> out(in.size() * static_cast<size_t>(to) / static_cast<size_t>(from) + 1024);
    spx_uint32_t in_count = static_cast<spx_uint32_t>(in.size()),
                 out_count = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(r, 0, in.data(), &in_count, out.data(), &out_count);
    speex_resampler_destroy(r);
    out.resize(out_count);
    return out;
}

std::vector<float> repeat_to(std::vector<float> voice, double seconds, int rate) {
    const size_t wanted = static_cast<size_t>(seconds * rate) + static_cast<size_t>(rate);
    if (voice.empty()) return voice;
    const size_t once = voice.size();
    while (voice.size() < wanted)
        voice.insert(voice.end(), voice.begin(), voice.begin() + static_cast<long>(once));
    return voice;
}

struct Voices {
    std::vector<float> far_end, near_end;
    int rate = 0;
    bool spoken = false;
};

// Both voices at their own rate: espeak-ng's when it runs, else synthetic.
Voices make_voices(double seconds) {
    Voices v;
    char dir[] = "/tmp/echo_bench.XXXXXX";
    if (mkdtemp(dir)) {
        const std::string far_path = std::string(dir) + "/far.wav",
                          near_path = std::string(dir) + "/near.wav";
        int far_rate = 0, near_rate = 0;
        if (run_espeak("en-us", kFarText, far_path) && run_espeak("en-gb+f3", kNearText, near_path)) {
            v.far_end = read_sound(far_path, &far_rate);
            v.near_end = read_sound(near_path, &near_rate);
        }
        unlink(far_path.c_str());
        unlink(near_path.c_str());
        rmdir(dir);
        if (!v.far_end.empty() && !v.near_end.empty() && far_rate == near_rate) {
            v.rate = far_rate;
            v.spoken = true;
            v.far_end = repeat_to(v.far_end, seconds, far_rate);
            v.near_end = repeat_to(v.near_end, seconds, far_rate);
            return v;
        }
    }
    v.rate = 48000;
    v.far_end = synthetic_voice(v.rate, 0, seconds + 1.0);
    v.near_end = synthetic_voice(v.rate, 1, seconds + 1.0);
    return v;
}

std::vector<SceneSegment> layout() {
    const SceneSegment half[] = {
        {Talk::kFarEnd, 8.0}, {Talk::kNobody, 1.0}, {Talk::kNearEnd, 2.5}, {Talk::kDoubleTalk, 3.5}};
    std::vector<SceneSegment> segments(std::begin(half), std::end(half));
    segments.insert(segments.end(), std::begin(half), std::end(half));
    return segments;
}

double scene_seconds() {
    double total = 0;
    for (const SceneSegment &s : layout()) total += s.seconds;
    return total;
}

EchoScene make_scene(const Voices &voices, int rate) {
    Room first, second;
    first.bulk_delay_seconds = kBulkDelaySeconds;
    second.bulk_delay_seconds = kBulkDelaySeconds + kPathMoveSeconds;
    second.seed = 2;
    second.gain_db = 2.0;
    return make_echo_scene(rate, resample(voices.far_end, voices.rate, rate),
                           resample(voices.near_end, voices.rate, rate), layout(), first, second, 4);
}

// ---- The cancellers ---------------------------------------------------------------

class Canceller {
   public:
    virtual ~Canceller() = default;
    // One 20 ms frame.
    virtual void run(const int16_t *played, const int16_t *captured, int16_t *out) = 0;
    virtual std::string describe() const { return ""; }
};

class HostCanceller : public Canceller {
   public:
    explicit HostCanceller(int rate)
        : echo_(rate, rate / 50, static_cast<int>(kHostTailSeconds * rate),
                static_cast<int>(kBulkDelaySeconds * rate)) {}
    void run(const int16_t *played, const int16_t *captured, int16_t *out) override {
        echo_.process(played, captured, out);
    }
    std::string describe() const override {
        const EchoCanceller::Stats s = echo_.stats();
        char text[160];
        snprintf(text, sizeof text,
                 "delay estimate %.1f ms, filter delayed by %.1f ms, shadows started %ld, promoted %ld",
                 1000.0 * s.estimated_delay / echo_.rate(), 1000.0 * s.delay / echo_.rate(),
                 s.shadows_started, s.shadows_promoted);
        return text;
    }

   private:
    EchoCanceller echo_;
};

// The library's one canceller and one suppressor: one object at a time.
class FrontCanceller : public Canceller {
   public:
    explicit FrontCanceller(int rate) {
        init_echocancellation(rate / 10, rate / 50);
        init_denoise(rate / 50, rate);
    }
    ~FrontCanceller() override {
        exit_echocancellation();
        exit_denoise();
    }
    void run(const int16_t *played, const int16_t *captured, int16_t *out) override {
        echo_cancel(played, captured, out);
        denoise(out);
    }
};

class WebRtcCanceller : public Canceller {
   public:
    explicit WebRtcCanceller(int rate) : rate_(rate), apm_(webrtc::AudioProcessing::Create()) {
        apm_->echo_cancellation()->enable_drift_compensation(false);
        apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        apm_->echo_cancellation()->Enable(true);
    }
    void run(const int16_t *played, const int16_t *captured, int16_t *out) override {
        const int chunk = rate_ / 100;
        for (int part = 0; part < 2; ++part) {
            far_.UpdateFrame(0, 0, played + part * chunk, static_cast<size_t>(chunk), rate_,
                             webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
            near_.UpdateFrame(0, 0, captured + part * chunk, static_cast<size_t>(chunk), rate_,
                              webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
            apm_->ProcessReverseStream(&far_);
            apm_->set_stream_delay_ms(static_cast<int>(kBulkDelaySeconds * 1000));
            apm_->ProcessStream(&near_);
            std::copy_n(near_.data_, chunk, out + part * chunk);
        }
    }

   private:
    int rate_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::AudioFrame far_, near_;
};

struct Peer {
    const char *name;
    std::unique_ptr<Canceller> (*make)(int rate);
};

const Peer kPeers[] = {
    {"host canceller",
     [](int rate) -> std::unique_ptr<Canceller> { return std::make_unique<HostCanceller>(rate); }},
    {"library front",
     [](int rate) -> std::unique_ptr<Canceller> { return std::make_unique<FrontCanceller>(rate); }},
    {"WebRTC APM",
     [](int rate) -> std::unique_ptr<Canceller> { return std::make_unique<WebRtcCanceller>(rate); }},
};

std::vector<int16_t> run_scene(Canceller *c, const EchoScene &scene) {
    const size_t frame = static_cast<size_t>(scene.rate / 50);
    std::vector<int16_t> out(scene.captured.size(), 0);
    for (size_t start = 0; start + frame <= scene.captured.size(); start += frame)
        c->run(scene.played.data() + start, scene.captured.data() + start, out.data() + start);
    return out;
}

// ---- Measures ----------------------------------------------------------------------

struct Figures {
    double erle_median = 0, settle_start = 0, settle_change = 0, lowest_after_change = 0;
    NearEndQuality double_talk, near_alone;
    double residual_noise = 0;
    int latency = 0;
    double cpu_ms_per_s = 0;
};

// Seconds from `from` until the echo reduction stays at 10 dB or more, over
// the far-end span that starts there.
double settle_seconds(const std::vector<ErleWindow> &windows, double from, double to) {
    double settled = from;
    for (const ErleWindow &w : windows)
        if (w.seconds >= from && w.seconds < to && w.erle_db < 10.0) settled = w.seconds + 0.1;
    return settled - from;
}

Figures measure(const EchoScene &scene, const std::vector<int16_t> &out) {
    Figures f;
    f.latency = output_latency(scene, out);
    const std::vector<ErleWindow> windows = erle_windows(scene, out, f.latency);
    std::vector<double> values;
    for (const ErleWindow &w : windows) values.push_back(w.erle_db);
    f.erle_median = median(values);
    const double change = static_cast<double>(scene.path_change) / scene.rate;
    const double first_end = static_cast<double>(scene.spans[0].end) / scene.rate;
    const double second_end = static_cast<double>(scene.spans[4].end) / scene.rate;
    f.settle_start = settle_seconds(windows, 0.0, first_end);
    f.settle_change = settle_seconds(windows, change, second_end);
    f.lowest_after_change = 1e9;
    for (const ErleWindow &w : windows)
        if (w.seconds >= change) f.lowest_after_change = std::min(f.lowest_after_change, w.erle_db);
    f.double_talk = near_end_quality(scene, out, f.latency, Talk::kDoubleTalk);
    f.near_alone = near_end_quality(scene, out, f.latency, Talk::kNearEnd);
    f.residual_noise = residual_noise_dbfs(scene, out, f.latency);
    return f;
}

std::map<std::string, Figures> g_figures;  // by "name@rate"

std::string key(const char *name, int rate) { return std::string(name) + "@" + std::to_string(rate); }

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_echo_path(benchmark::State &state, const Peer *peer, const EchoScene *scene) {
    // The least CPU time of the runs: other work on the machine only adds.
    double cpu = 1e30;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        std::unique_ptr<Canceller> c = peer->make(scene->rate);
        std::vector<int16_t> out = run_scene(c.get(), *scene);
        benchmark::DoNotOptimize(out.data());
        cpu = std::min(cpu, thread_cpu_seconds() - start);
    }
    const double audio = static_cast<double>(scene->captured.size()) / scene->rate;
    const double ms_per_s = 1000.0 * cpu / audio;
    state.counters["cpu_ms_per_audio_s"] = ms_per_s;
    g_figures[key(peer->name, scene->rate)].cpu_ms_per_s = ms_per_s;
}

void print_table(int rate) {
    const Figures &webrtc = g_figures[key("WebRTC APM", rate)];
    printf(
        "\n%d Hz                 ERLE    to 10 dB   after change   lowest    double talk      near alone  "
        "   residual  cpu ms  cpu vs\n",
        rate);
    printf(
        "                     median   at start   to 10 dB      after     loss    c-SNR    loss          "
        "noise    "
        "per s   WebRTC\n");
    for (const Peer &peer : kPeers) {
        const Figures &f = g_figures[key(peer.name, rate)];
        printf(
            "%-18s %6.1f dB  %6.2f s  %8.2f s  %7.1f dB  %5.1f dB %5.1f dB  %5.1f dB    %6.1f dBFS  %6.1f  "
            "%6.2fx\n",
            peer.name, f.erle_median, f.settle_start, f.settle_change, f.lowest_after_change,
            f.double_talk.loss_db, f.double_talk.coherent_snr_db, f.near_alone.loss_db, f.residual_noise,
            f.cpu_ms_per_s, webrtc.cpu_ms_per_s > 0 ? f.cpu_ms_per_s / webrtc.cpu_ms_per_s : 0.0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const Voices voices = make_voices(scene_seconds());
    printf(
        "material: %s, %.0f s, room 40 ms bulk delay, RT60 250 ms, new room at %.0f s (direct path "
        "2.5 ms later,\n2 dB louder), echo at the near end's level, pink noise -45 dBFS\n",
        voices.spoken ? "espeak-ng voices en-us and en-gb+f3" : "synthetic voices (espeak-ng not found)",
        scene_seconds(), scene_seconds() / 2);
    printf(
        "ERLE: mic over output power in 100 ms windows of far-end single talk with the echo 15 dB above the "
        "noise;\n'to 10 dB': until every later window of that span stays at 10 dB or more; near-end loss and "
        "coherent SNR\nfrom a per-bin regression of the output on the near-end voice\n");

    std::vector<std::unique_ptr<EchoScene>> scenes;
    for (int rate : kRates) {
        scenes.push_back(std::make_unique<EchoScene>(make_scene(voices, rate)));
        for (const Peer &peer : kPeers) {
            std::unique_ptr<Canceller> c = peer.make(rate);
            g_figures[key(peer.name, rate)] = measure(*scenes.back(), run_scene(c.get(), *scenes.back()));
            const std::string about = c->describe();
            if (!about.empty()) printf("%s at %d Hz: %s\n", peer.name, rate, about.c_str());
        }
    }
    for (size_t i = 0; i < scenes.size(); ++i)
        for (const Peer &peer : kPeers)
            benchmark::RegisterBenchmark(
                (std::string("echo_path/") + peer.name + "/" + std::to_string(kRates[i])).c_str(),
                BM_echo_path, &peer, scenes[i].get())
                ->Unit(benchmark::kMillisecond)
                ->Iterations(5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int rate : kRates) print_table(rate);
    return 0;
}
