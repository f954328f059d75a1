// Echo path quality and cost, side by side: the host's echo canceller
// (host/voice/echo) as `dravik call` runs it (the delay measured, never told) and
// WebRTC's audio processing module (its echo canceller at moderate
// suppression, told the true delay as a host with exact device latencies
// would tell it), on the same material at 16 and 48 kHz, under one setting
// of the suppressors for both: on (the host's noise suppression, WebRTC's
// noise suppressor at moderate level) or off (the host's residual echo
// suppression alone, WebRTC's echo canceller alone). A third column runs the
// host's canceller told the true delay, to show what measuring it costs.
//
// The material is made here: two voices of espeak-ng (or the host's synthetic
// talker when espeak-ng is missing), synthetic rooms, the echo at the near
// end's level and pink noise at -45 dBFS, laid out as far end alone, nobody,
// near end alone, both, far end alone, both, far end alone. The conditions
// vary one thing each from a 55 ms bulk delay in a room of RT60 250 ms: the
// bulk delay, the room, a clock drift, a loudspeaker that clips softly at
// 0.7 of full scale (driven as is, or 6 dB harder), babble in place of the
// pink noise, the pink noise 20 dB below the voices, a change of room, the
// voices.
//
// A last table holds each condition to the goals: ERLE median at least
// WebRTC's, ERLE 10th percentile at most 3 dB below WebRTC's, near-end loss
// in double talk at most 1 dB, back to 10 dB within 1 s of the path change,
// CPU at most 1.5 times WebRTC's.
//
// ERLE counts 100 ms windows of far-end single talk with the echo at least
// 25 dB above the noise, so that removing noise does not pass for removing
// echo. CPU is the thread time of each run, the runs spread over a few
// threads; the Google Benchmark runs at the end time the first condition
// alone.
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
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "synth/echo_scene.h"
#include "voice/echo/echo_canceller.h"

namespace {

constexpr int kRates[] = {16000, 48000};
constexpr double kHostTailSeconds = 0.150;
constexpr double kEchoOverNoiseDb = 25.0;
constexpr int kThreads = 4;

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
    // libsndfile expects a zeroed SF_INFO when opening for reading, and fills in the format
    // itself.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    // An empty vector is the failure signal that make_voices tests; rate is left unchanged in that
    // case.
    if (!file) return {};
    std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(static_cast<size_t>(info.frames));
    // Keeps the first channel of the interleaved frames. libsndfile delivers floats between -1 and
    // 1, so the factor brings them to 16-bit scale: 0.5 becomes 16384.
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 32768.0f * frames[i * static_cast<size_t>(info.channels)];
    *rate = info.samplerate;
    return mono;
}

// Runs espeak-ng as a child process and waits for it to write the file. The result is true only
// for a normal exit with status 0, so a missing program, an error and a killing signal all count
// as failure.
bool run_espeak(const char *voice, const char *text, const std::string &path) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Each text is passed as a single argument with no shell in between, so its quotes and
        // commas need no escaping. On success execlp does not return.
        execlp("espeak-ng", "espeak-ng", "-v", voice, "-s", "165", "-w", path.c_str(), text,
               static_cast<char *>(nullptr));
        // Reached only when the program could not be started. _exit leaves the child without
        // running exit handlers or flushing stdio buffers copied from the parent, which could
        // otherwise print output twice.
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// speexdsp's resampler as libdravikclient exports it, quality 10.
std::vector<float> resample(const std::vector<float> &in, int from, int to) {
    // With equal rates the samples pass through untouched, without any filtering.
    if (from == to) return in;
    int error = 0;
    SpeexResamplerState *r =
        speex_resampler_init(1, static_cast<spx_uint32_t>(from), static_cast<spx_uint32_t>(to), 10, &error);
    if (!r) return {};
    // The expected output length plus slack: 22050 samples from 22050 to 16000 Hz give 16000 +
    // 1024. The multiplication comes first so that the integer division does not lose the ratio.
    std::vector<float> out(in.size() * static_cast<size_t>(to) / static_cast<size_t>(from) + 1024);
    spx_uint32_t in_count = static_cast<spx_uint32_t>(in.size()),
                 out_count = static_cast<spx_uint32_t>(out.size());
    // Both counts are in and out: they enter as the space available and come back as samples
    // consumed and produced, which is why the vector is cut to out_count afterwards.
    speex_resampler_process_float(r, 0, in.data(), &in_count, out.data(), &out_count);
    speex_resampler_destroy(r);
    out.resize(out_count);
    return out;
}

std::vector<float> repeat_to(std::vector<float> voice, double seconds, int rate) {
    // One second more than requested: for the 30 s scene at 22050 Hz this is 31 * 22050 = 683550
    // samples.
    const size_t wanted = static_cast<size_t>(seconds * rate) + static_cast<size_t>(rate);
    // An empty voice can never reach the wanted length by repetition, so it has to leave before
    // the loop.
    if (voice.empty()) return voice;
    const size_t once = voice.size();
    while (voice.size() < wanted)
        voice.insert(voice.end(), voice.begin(), voice.begin() + static_cast<long>(once));
    return voice;
}

struct VoicePair {
    const char *far_voice, *near_voice;  // espeak-ng's names
};
constexpr VoicePair kEnglish = {"en-us", "en-gb+f3"};
constexpr VoicePair kOthers = {"de+m3", "fr+f2"};

// Both voices share the one rate. spoken records where they came from and only affects the
// material line that main prints.
struct Voices {
    std::vector<float> far_end, near_end;
    int rate = 0;
    bool spoken = false;
};

// Both voices at their own rate: espeak-ng's when it runs, else synthetic.
Voices make_voices(const VoicePair &pair, double seconds) {
    Voices v;
    char dir[] = "/tmp/echo_bench.XXXXXX";
    if (mkdtemp(dir)) {
        const std::string far_path = std::string(dir) + "/far.wav",
                          near_path = std::string(dir) + "/near.wav";
        int far_rate = 0, near_rate = 0;
        if (run_espeak(pair.far_voice, kFarText, far_path) &&
            run_espeak(pair.near_voice, kNearText, near_path)) {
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
    const int seed = pair.far_voice == kEnglish.far_voice ? 0 : 2;
    v.far_end = synthetic_voice(v.rate, seed, seconds + 1.0);
    v.near_end = synthetic_voice(v.rate, seed + 1, seconds + 1.0);
    return v;
}

// The second far-end span (index 4) is where a second room takes over.
const std::vector<SceneSegment> &layout() {
    static const std::vector<SceneSegment> segments = {
        {Talk::kFarEnd, 6.0}, {Talk::kNobody, 1.0},     {Talk::kNearEnd, 2.5}, {Talk::kDoubleTalk, 3.5},
        {Talk::kFarEnd, 6.0}, {Talk::kDoubleTalk, 3.0}, {Talk::kFarEnd, 8.0}};
    return segments;
}
constexpr int kChangeSegment = 4;

double scene_seconds() {
    double total = 0;
    for (const SceneSegment &s : layout()) total += s.seconds;
    return total;
}

Room room(double bulk, double rt60) {
    Room r;
    r.bulk_delay_seconds = bulk;
    r.rt60_seconds = rt60;
    return r;
}

SceneDevices drift(double ppm) {
    SceneDevices d;
    d.drift_ppm = ppm;
    return d;
}

SceneDevices clipping(double drive_db) {
    SceneDevices d;
    d.clip_level = 0.7;
    d.drive_db = drive_db;
    return d;
}

SceneDevices pink(double below_db) {
    SceneDevices d;
    d.pink_below_db = below_db;
    return d;
}

SceneDevices babble(double below_db) {
    SceneDevices d;
    d.babble_below_db = below_db;
    return d;
}

struct Condition {
    const char *name;
    Room first;
    bool path_change;  // to a room 2.5 ms further, 2 dB louder
    SceneDevices devices;
    bool other_voices;
};

const Condition kConditions[] = {
    {"bulk 50 ms", room(0.050, 0.25), false, {}, false},
    {"bulk 100 ms", room(0.100, 0.25), false, {}, false},
    {"bulk 150 ms", room(0.150, 0.25), false, {}, false},
    {"bulk 200 ms", room(0.200, 0.25), false, {}, false},
    {"room RT60 150 ms", room(0.055, 0.15), false, {}, false},
    {"room RT60 400 ms", room(0.055, 0.40), false, {}, false},
    {"drift 50 ppm", room(0.055, 0.25), false, drift(50.0), false},
    {"drift 200 ppm", room(0.055, 0.25), false, drift(200.0), false},
    {"clip 0.7 FS", room(0.055, 0.25), false, clipping(0.0), false},
    {"clip, 6 dB hard", room(0.055, 0.25), false, clipping(6.0), false},
    {"babble 20 dB SNR", room(0.055, 0.25), false, babble(20.0), false},
    {"pink 20 dB SNR", room(0.055, 0.25), false, pink(20.0), false},
    {"path change", room(0.055, 0.25), true, {}, false},
    {"voices de, fr", room(0.055, 0.25), false, {}, true},
};

EchoScene make_scene(const Condition &c, const Voices &voices, int rate) {
    Room second = c.first;
    second.bulk_delay_seconds += 0.0025;
    second.seed = 2;
    second.gain_db = 2.0;
    return make_echo_scene(rate, resample(voices.far_end, voices.rate, rate),
                           resample(voices.near_end, voices.rate, rate), layout(), c.first, second,
                           c.path_change ? kChangeSegment : -1, c.devices);
}

// ---- The cancellers ---------------------------------------------------------------

class Canceller {
   public:
    // Cancellers are owned through base pointers, so the destructor must be virtual; otherwise
    // FrontCanceller's release of the library state would not run.
    virtual ~Canceller() = default;
    // One 20 ms frame.
    virtual void run(const int16_t *played, const int16_t *captured, int16_t *out) = 0;
    // An empty text tells main to print no line for this canceller.
    virtual std::string describe() const { return ""; }
};

class HostCanceller : public Canceller {
   public:
    // `told`: the true delay in seconds, or 0 to leave it to be measured.
    HostCanceller(int rate, bool suppress, double told)
        : echo_(rate, rate / 50, static_cast<int>(kHostTailSeconds * rate), static_cast<int>(told * rate)) {
        echo_.set_noise_suppression(suppress);
    }
    void run(const int16_t *played, const int16_t *captured, int16_t *out) override {
        echo_.process(played, captured, out);
    }
    std::string describe() const override {
        const EchoCanceller::Stats s = echo_.stats();
        char text[100];
        snprintf(text, sizeof text, "%5.1f %5.1f %2ld/%-2ld %+6.1f %4.2f",
                 1000.0 * s.estimated_delay / echo_.rate(), 1000.0 * s.delay / echo_.rate(),
                 s.shadows_promoted, s.shadows_started, s.drift_ppm, s.saturation);
        return text;
    }

   private:
    EchoCanceller echo_;
};

class WebRtcCanceller : public Canceller {
   public:
    WebRtcCanceller(int rate, bool suppress, double told)
        : rate_(rate),
          delay_ms_(static_cast<int>(lround(told * 1000))),
          apm_(webrtc::AudioProcessing::Create()) {
        apm_->echo_cancellation()->enable_drift_compensation(false);
        apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        apm_->echo_cancellation()->Enable(true);
        apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
        apm_->noise_suppression()->Enable(suppress);
    }
    void run(const int16_t *played, const int16_t *captured, int16_t *out) override {
        const int chunk = rate_ / 100;
        for (int part = 0; part < 2; ++part) {
            far_.UpdateFrame(0, 0, played + part * chunk, static_cast<size_t>(chunk), rate_,
                             webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
            near_.UpdateFrame(0, 0, captured + part * chunk, static_cast<size_t>(chunk), rate_,
                              webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
            apm_->ProcessReverseStream(&far_);
            apm_->set_stream_delay_ms(delay_ms_);
            apm_->ProcessStream(&near_);
            std::copy_n(near_.data_, chunk, out + part * chunk);
        }
    }

   private:
    int rate_, delay_ms_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::AudioFrame far_, near_;
};

enum Peer { kHostMeasured, kWebRtc, kHostTold, kPeers };
const char *const kPeerNames[kPeers] = {"host (delay measured)", "WebRTC APM", "host (delay told)"};

std::unique_ptr<Canceller> make_canceller(Peer peer, int rate, bool suppress, double told) {
    switch (peer) {
        case kHostMeasured: return std::make_unique<HostCanceller>(rate, suppress, 0.0);
        case kHostTold: return std::make_unique<HostCanceller>(rate, suppress, told);
        default: return std::make_unique<WebRtcCanceller>(rate, suppress, told);
    }
}

// WebRTC's module fills tables shared by its instances on their first frame:
// cancellers are made and given their first frame one at a time.
std::mutex g_first_frame;

// Feeds the scene through in 20 ms frames. The output has the length of the capture and the same
// positions, so the measures can compare them sample by sample. A last part shorter than a frame
// is not processed and stays zero.
std::vector<int16_t> run_scene(Canceller *c, const EchoScene &scene) {
    const size_t frame = static_cast<size_t>(scene.rate / 50);
    std::vector<int16_t> out(scene.captured.size(), 0);
    for (size_t start = 0; start + frame <= scene.captured.size(); start += frame)
        c->run(scene.played.data() + start, scene.captured.data() + start, out.data() + start);
    return out;
}

// ---- Measures ----------------------------------------------------------------------

struct Figures {
    double erle_median = 0, erle_p10 = 0;
    double settle_change = -1;  // seconds after the path change to 10 dB, -1 without one
    double double_talk_loss = 0;
    double cpu_ms_per_s = 0;
    std::string about;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[at];
}

// Seconds from `from` until the echo reduction stays at 10 dB or more, over
// the far-end span that starts there.
double settle_seconds(const std::vector<ErleWindow> &windows, double from, double to) {
    // Each window below 10 dB inside the span pushes the settling time to 0.1 s past that window.
    // If the last such window is at 1.2 s and the span starts at 0, the result is 1.3 s. With no
    // window below 10 dB it is 0, and if the final window is still below, it is about the whole
    // span.
    double settled = from;
    for (const ErleWindow &w : windows)
        if (w.seconds >= from && w.seconds < to && w.erle_db < 10.0) settled = w.seconds + 0.1;
    return settled - from;
}

Figures measure(const EchoScene &scene, const std::vector<int16_t> &out) {
    Figures f;
    const int latency = output_latency(scene, out);
    const std::vector<ErleWindow> windows = erle_windows(scene, out, latency, kEchoOverNoiseDb);
    std::vector<double> values;
    for (const ErleWindow &w : windows) values.push_back(w.erle_db);
    f.erle_median = median(values);
    f.erle_p10 = percentile(values, 0.1);
    if (scene.path_change > 0) {
        const EchoScene::Span &span = scene.spans[kChangeSegment];
        f.settle_change = settle_seconds(windows, static_cast<double>(span.begin) / scene.rate,
                                         static_cast<double>(span.end) / scene.rate);
    }
    f.double_talk_loss = near_end_quality(scene, out, latency, Talk::kDoubleTalk).loss_db;
    return f;
}

// Counts only the calling thread's CPU time, so waiting and other processes are left out, and so
// is work done on any other thread.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Run {
    size_t scene;  // index into the scenes
    double told;   // the true bulk delay, seconds
    Peer peer;
    bool suppress;
    Figures figures;
};

void execute(Run *run, const EchoScene &scene) {
    std::unique_ptr<Canceller> c;
    const size_t frame = static_cast<size_t>(scene.rate / 50);
    std::vector<int16_t> out(scene.captured.size(), 0);
    const double start = thread_cpu_seconds();
    {
        std::lock_guard<std::mutex> one_at_a_time(g_first_frame);
        c = make_canceller(run->peer, scene.rate, run->suppress, run->told);
        c->run(scene.played.data(), scene.captured.data(), out.data());
    }
    for (size_t at = frame; at + frame <= scene.captured.size(); at += frame)
        c->run(scene.played.data() + at, scene.captured.data() + at, out.data() + at);
    const double cpu = thread_cpu_seconds() - start;
    run->figures = measure(scene, out);
    run->figures.cpu_ms_per_s = 1000.0 * cpu / (static_cast<double>(scene.captured.size()) / scene.rate);
    run->figures.about = c->describe();
}

void execute_all(std::vector<Run> *runs, const std::vector<EchoScene> &scenes) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            for (size_t i = next++; i < runs->size(); i = next++)
                execute(&(*runs)[i], scenes[(*runs)[i].scene]);
        });
    for (std::thread &w : workers) w.join();
}

const Figures &find(const std::vector<Run> &runs, size_t scene, Peer peer, bool suppress) {
    for (const Run &r : runs)
        if (r.scene == scene && r.peer == peer && r.suppress == suppress) return r.figures;
    static const Figures none;
    return none;
}

void print_table(const std::vector<Run> &runs, bool suppress) {
    printf(
        "\nsuppressors %s (both): ERLE median / p10 in dB, ratio of medians to WebRTC's; near-end loss in "
        "double "
        "talk;\nCPU ms per audio s; the host's delay estimate, filter delay (ms), filters kept/started, "
        "drift\n"
        "(ppm) and loudspeaker curve (clip level; 0: linear)\n",
        suppress ? "on" : "off");
    printf("%-17s %5s | %-17s | %-11s %5s | %-11s | %-10s | %-11s %5s | %-19s\n", "condition", "rate",
           "host measured", "WebRTC", "ratio", "host told", "DT loss", "CPU h/W", "ratio",
           "estimate, filter");
    size_t scene = 0;
    for (const Condition &c : kConditions)
        for (int rate : kRates) {
            const Figures &h = find(runs, scene, kHostMeasured, suppress),
                          &w = find(runs, scene, kWebRtc, suppress),
                          &t = find(runs, scene, kHostTold, suppress);
            char change[32] = "";
            if (h.settle_change >= 0)
                snprintf(change, sizeof change, "  to 10 dB %.1f / %.1f s", h.settle_change, w.settle_change);
            printf(
                "%-17s %5d | %5.1f / %5.1f     | %5.1f / %5.1f %5.2fx | %5.1f / %5.1f | %4.1f / %4.1f | "
                "%5.2f / %5.2f "
                "%5.2fx | %s%s\n",
                c.name, rate, h.erle_median, h.erle_p10, w.erle_median, w.erle_p10,
                w.erle_median > 0 ? h.erle_median / w.erle_median : 0.0, t.erle_median, t.erle_p10,
                h.double_talk_loss, w.double_talk_loss, h.cpu_ms_per_s, w.cpu_ms_per_s,
                w.cpu_ms_per_s > 0 ? h.cpu_ms_per_s / w.cpu_ms_per_s : 0.0, h.about.c_str(), change);
            ++scene;
        }
}

// The goals, per condition and rate, under both settings.
constexpr double kP10Margin = 3.0, kMostLossDb = 1.0, kMostSettleSeconds = 1.0, kMostCpuRatio = 1.5;

std::string misses(const Figures &h, const Figures &w) {
    std::string missed;
    auto miss = [&](bool failed, const char *goal) {
        if (!failed) return;
        missed += missed.empty() ? "" : ",";
        missed += goal;
    };
    miss(h.erle_median < w.erle_median, "median");
    miss(h.erle_p10 < w.erle_p10 - kP10Margin, "p10");
    miss(h.double_talk_loss > kMostLossDb, "loss");
    miss(h.settle_change > kMostSettleSeconds, "settle");
    miss(h.cpu_ms_per_s > kMostCpuRatio * w.cpu_ms_per_s, "cpu");
    return missed.empty() ? "met" : missed;
}

void print_verdicts(const std::vector<Run> &runs) {
    printf(
        "\ngoals: ERLE median >= WebRTC's, p10 >= WebRTC's - 3 dB, near-end loss in double talk <= 1 dB,\n"
        "10 dB within 1 s of the path change, CPU <= 1.5x WebRTC's. Per setting: ERLE median ratio, p10\n"
        "difference (dB), loss (dB), CPU ratio, then the goals missed\n");
    printf("%-17s %5s | %-46s | %-46s\n", "condition", "rate", "suppressors on", "suppressors off");
    size_t scene = 0;
    for (const Condition &c : kConditions)
        for (int rate : kRates) {
            printf("%-17s %5d", c.name, rate);
            for (bool suppress : {true, false}) {
                const Figures &h = find(runs, scene, kHostMeasured, suppress),
                              &w = find(runs, scene, kWebRtc, suppress);
                printf(" | %5.2fx %+5.1f %4.1f %5.2fx %-22s",
                       w.erle_median > 0 ? h.erle_median / w.erle_median : 0.0, h.erle_p10 - w.erle_p10,
                       h.double_talk_loss, w.cpu_ms_per_s > 0 ? h.cpu_ms_per_s / w.cpu_ms_per_s : 0.0,
                       misses(h, w).c_str());
            }
            printf("\n");
            ++scene;
        }
}

void BM_echo_path(benchmark::State &state, Peer peer, const EchoScene *scene, double told) {
    // The least CPU time of the runs: other work on the machine only adds.
    double cpu = 1e30;
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        std::unique_ptr<Canceller> c = make_canceller(peer, scene->rate, true, told);
        std::vector<int16_t> out = run_scene(c.get(), *scene);
        benchmark::DoNotOptimize(out.data());
        cpu = std::min(cpu, thread_cpu_seconds() - start);
    }
    state.counters["cpu_ms_per_audio_s"] =
        1000.0 * cpu / (static_cast<double>(scene->captured.size()) / scene->rate);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const Voices english = make_voices(kEnglish, scene_seconds()),
                 others = make_voices(kOthers, scene_seconds());
    printf("material: %s, %.0f s each:\n",
           english.spoken ? "espeak-ng voices en-us and en-gb+f3 (de+m3 and fr+f2 where named)"
                          : "synthetic voices (espeak-ng not found)",
           scene_seconds());
    printf(
        "far end 6 s, nobody 1, near end 2.5, both 3.5, far end 6, both 3, far end 8; a room of RT60 250 ms\n"
        "and a 55 ms bulk delay unless the condition says otherwise; the path change at %.1f s (a room 2.5 "
        "ms\n"
        "further, 2 dB louder); echo at the near end's level; pink noise at -45 dBFS, or babble of four\n"
        "synthetic talkers\n",
        6.0 + 1.0 + 2.5 + 3.5);

    std::vector<EchoScene> scenes;
    std::vector<Run> runs;
    for (const Condition &c : kConditions)
        for (int rate : kRates) {
            scenes.push_back(make_scene(c, c.other_voices ? others : english, rate));
            for (bool suppress : {true, false})
                for (int peer = 0; peer < kPeers; ++peer)
                    runs.push_back(Run{scenes.size() - 1, c.first.bulk_delay_seconds, static_cast<Peer>(peer),
                                       suppress, Figures{}});
        }
    execute_all(&runs, scenes);
    print_table(runs, true);
    print_table(runs, false);
    print_verdicts(runs);
    fflush(stdout);

    for (size_t i = 0; i < 2; ++i)
        for (Peer peer : {kHostMeasured, kWebRtc})
            benchmark::RegisterBenchmark((std::string("echo_path/") + kPeerNames[peer] + "/" +
                                          std::to_string(scenes[i].rate) + "/" + kConditions[0].name)
                                             .c_str(),
                                         BM_echo_path, peer, &scenes[i],
                                         kConditions[0].first.bulk_delay_seconds)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
