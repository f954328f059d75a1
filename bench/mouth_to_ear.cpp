// Mouth-to-ear delay of a call between two dravik endpoints on loopback,
// through a private PulseAudio server, measured from outside the endpoints.
//
// Four null sinks: A's microphone and loudspeaker, B's microphone and
// loudspeaker; each endpoint captures its microphone sink's monitor and
// plays to its loudspeaker sink. This program's own libpulse client plays a
// tone-burst click a second into A's microphone sink and records two
// monitors: A's microphone (the mouth) and B's loudspeaker (the ear). Each
// recorded sample is placed in time as read time less the stream's latency
// (pa_stream_get_latency), the same way for both streams, and each click
// heard is paired with the click made before it. The server is started by
// the program and killed by its process id at the end.
//
// Prints median, p95 and the spread of the delay over the clicks after the
// first `--settle` seconds, the clicks one by one, B's receiver's late,
// concealed and inserted frames after the stream's first second, and both
// endpoints' reports.
//
// usage: mouth_to_ear [--codec opus|l16] [--plain] [--seconds N] [--settle N]
//   --plain: no echo canceller and no noise suppression at either end.
#include <fcntl.h>
#include <math.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sound_server.h"
#include "support/call_tools.h"

namespace {

using sound_test::ServerKind;
using sound_test::SoundServer;

constexpr int kRate = 48000;
constexpr double kClickHz = 1000.0;
constexpr int kClickSamples = kRate / 100;  // 10 ms
constexpr int kThreshold = 4000;
constexpr int kQuietSamples = kRate * 3 / 10;

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Onsets of clicks in a recorded stream, each placed in time.
struct Recorder {
    const char *source = nullptr;
    pa_stream *stream = nullptr;
    uint64_t quiet = kQuietSamples;  // samples below the threshold since the last above it
    std::mutex mutex;
    std::vector<int64_t> onsets_ns;  // guarded by mutex

    // Takes `count` samples read, the first captured at `first_ns`.
    void take(const int16_t *samples, size_t count, int64_t first_ns) {
        for (size_t i = 0; i < count; ++i) {
            if (abs(samples[i]) < kThreshold) {
                ++quiet;
                continue;
            }
            if (quiet >= static_cast<uint64_t>(kQuietSamples)) {
                const std::lock_guard<std::mutex> lock(mutex);
                onsets_ns.push_back(first_ns + static_cast<int64_t>(i) * 1'000'000'000 / kRate);
            }
            quiet = 0;
        }
    }
};

class Meter {
   public:
    ~Meter() { close(); }

    std::string open(const std::string &mouth_sink, const std::string &mouth, const std::string &ear) {
        mouth_name_ = mouth;
        ear_name_ = ear;
        mouth_.source = mouth_name_.c_str();
        ear_.source = ear_name_.c_str();
        mainloop_ = pa_threaded_mainloop_new();
        if (!mainloop_ || pa_threaded_mainloop_start(mainloop_) < 0) return "no libpulse main loop";
        pa_threaded_mainloop_lock(mainloop_);
        const std::string why = connect(mouth_sink);
        pa_threaded_mainloop_unlock(mainloop_);
        return why;
    }

    void close() {
        if (!mainloop_) return;
        pa_threaded_mainloop_lock(mainloop_);
        for (pa_stream *s : {clicks_, mouth_.stream, ear_.stream}) {
            if (!s) continue;
            pa_stream_set_write_callback(s, nullptr, nullptr);
            pa_stream_set_read_callback(s, nullptr, nullptr);
            pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
        clicks_ = mouth_.stream = ear_.stream = nullptr;
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(mainloop_);
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }

    std::vector<int64_t> mouth_onsets() { return onsets(mouth_); }
    std::vector<int64_t> ear_onsets() { return onsets(ear_); }

   private:
    static std::vector<int64_t> onsets(Recorder &r) {
        const std::lock_guard<std::mutex> lock(r.mutex);
        return r.onsets_ns;
    }

    std::string connect(const std::string &mouth_sink) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "mouth-to-ear meter");
        pa_context_set_state_callback(context_, signal_context, mainloop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return "cannot connect to the server";
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(mainloop_);
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) return "the server refused the meter";
        const pa_sample_spec format{PA_SAMPLE_S16NE, kRate, 1};
        const uint32_t fragment = kRate / 100 * 2;  // 10 ms
        const pa_buffer_attr play_attr{static_cast<uint32_t>(-1), 2 * fragment, fragment,
                                       static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
        const pa_buffer_attr record_attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                         static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), fragment};
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                           PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        clicks_ = pa_stream_new(context_, "clicks", &format, nullptr);
        pa_stream_set_state_callback(clicks_, signal_stream, mainloop_);
        pa_stream_set_write_callback(clicks_, on_write, this);
        if (pa_stream_connect_playback(clicks_, mouth_sink.c_str(), &play_attr, flags, nullptr, nullptr) < 0)
            return "cannot play the clicks";
        for (Recorder *r : {&mouth_, &ear_}) {
            r->stream = pa_stream_new(context_, r->source, &format, nullptr);
            pa_stream_set_state_callback(r->stream, signal_stream, mainloop_);
            pa_stream_set_read_callback(r->stream, on_read, r);
            if (pa_stream_connect_record(r->stream, r->source, &record_attr, flags) < 0)
                return std::string("cannot record ") + r->source;
        }
        for (pa_stream *s : {clicks_, mouth_.stream, ear_.stream})
            while (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && pa_stream_get_state(s) != PA_STREAM_READY)
                pa_threaded_mainloop_wait(mainloop_);
        for (pa_stream *s : {clicks_, mouth_.stream, ear_.stream})
            if (pa_stream_get_state(s) != PA_STREAM_READY) return "a meter stream did not start";
        return "";
    }

    static void signal_context(pa_context *, void *mainloop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(mainloop), 0);
    }
    static void signal_stream(pa_stream *, void *mainloop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(mainloop), 0);
    }

    // A click of 10 ms at the start of every second of the played stream.
    static void on_write(pa_stream *stream, size_t bytes, void *self) {
        Meter &m = *static_cast<Meter *>(self);
        std::vector<int16_t> out(bytes / sizeof(int16_t));
        for (int16_t &sample : out) {
            const uint64_t at = m.played_++ % kRate;
            sample = at < static_cast<uint64_t>(kClickSamples)
                         ? static_cast<int16_t>(lrint(16000.0 * sin(2.0 * M_PI * kClickHz * at / kRate)))
                         : 0;
        }
        pa_stream_write(stream, out.data(), out.size() * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
    }

    static void on_read(pa_stream *stream, size_t, void *self) {
        Recorder &r = *static_cast<Recorder *>(self);
        const void *data = nullptr;
        size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            pa_usec_t latency = 0;
            int negative = 0;
            const int64_t now = monotonic_ns();
            if (data && pa_stream_get_latency(stream, &latency, &negative) == 0) {
                const int64_t behind = (negative ? -1 : 1) * static_cast<int64_t>(latency) * 1000;
                r.take(static_cast<const int16_t *>(data), bytes / sizeof(int16_t), now - behind);
            }
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop *mainloop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *clicks_ = nullptr;
    Recorder mouth_, ear_;
    std::string mouth_name_, ear_name_;
    uint64_t played_ = 0;  // on the main loop's thread only
};

// An endpoint: dravik call on the sound server, its output to a file.
pid_t start_endpoint(const std::vector<std::string> &arguments, const std::string &output) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    setenv("DRAVIK_AUDIO_PROVIDER", "pulse", 1);
    std::vector<char *> argv{const_cast<char *>(DRAVIK_BINARY)};
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(DRAVIK_BINARY, argv.data());
    _exit(127);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(ceil(p * static_cast<double>(v.size())));
    return v[std::max<size_t>(rank, 1) - 1];
}

struct Options {
    std::string codec = "opus";
    bool plain = false;
    double seconds = 20.0;
    double settle = 2.0;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plain")
            o->plain = true;
        else if (a == "--codec" && i + 1 < argc)
            o->codec = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            o->seconds = atof(argv[++i]);
        else if (a == "--settle" && i + 1 < argc)
            o->settle = atof(argv[++i]);
        else
            return false;
    }
    return o->seconds > o->settle + 2;
}

std::vector<std::string> call_arguments(const Options &o, const std::string &name, int listen, int peer,
                                        const std::string &key, double seconds) {
    std::vector<std::string> a{"call",       "--quiet",
                               "--seconds",  std::to_string(seconds),
                               "--capture",  "m2e_mic_" + name + ".monitor",
                               "--playback", "m2e_spk_" + name,
                               "--listen",   "127.0.0.1:" + std::to_string(listen),
                               "--peer",     "127.0.0.1:" + std::to_string(peer),
                               "--key-file", key,
                               "--codec",    o.codec};
    if (o.plain) a.insert(a.end(), {"--no-echo-cancel", "--no-denoise"});
    return a;
}

// Each click heard paired with the last click made before it, within 1 s.
std::vector<double> delays_ms(const std::vector<int64_t> &mouth, const std::vector<int64_t> &ear,
                              int64_t from_ns, std::vector<int64_t> *heard_at) {
    std::vector<double> delays;
    for (int64_t e : ear) {
        const auto after = std::upper_bound(mouth.begin(), mouth.end(), e);
        if (after == mouth.begin()) continue;
        const int64_t m = *(after - 1);
        if (m < from_ns || e - m > 1'000'000'000) continue;
        delays.push_back(static_cast<double>(e - m) / 1e6);
        heard_at->push_back(e);
    }
    return delays;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: mouth_to_ear [--codec opus|l16] [--plain] [--seconds N] [--settle N]\n");
        return 2;
    }
    SoundServer server(ServerKind::PulseAudio);
    if (const std::string why = server.start(); !why.empty()) {
        fprintf(stderr, "mouth_to_ear: %s\n", why.c_str());
        return 1;
    }
    for (const char *sink : {"m2e_mic_a", "m2e_spk_a", "m2e_mic_b", "m2e_spk_b"})
        if (server.loadNullSink(sink, sink) < 0) {
            fprintf(stderr, "mouth_to_ear: cannot load the null sink %s\n", sink);
            return 1;
        }
    char dir_pattern[] = "/tmp/dravik-m2e-XXXXXX";
    if (!mkdtemp(dir_pattern)) return 1;
    const std::string dir = dir_pattern;
    const std::string key = dir + "/call.key";
    {
        FILE *f = fopen(key.c_str(), "w");
        fputs("8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0\n", f);
        fclose(f);
        chmod(key.c_str(), 0600);
    }
    const int pa = test_support::free_port(), pb = test_support::free_port();
    Meter meter;
    if (const std::string why = meter.open("m2e_mic_a", "m2e_mic_a.monitor", "m2e_spk_b.monitor");
        !why.empty()) {
        fprintf(stderr, "mouth_to_ear: %s\n", why.c_str());
        return 1;
    }
    const int64_t start = monotonic_ns();
    const pid_t b = start_endpoint(call_arguments(o, "b", pb, pa, key, o.seconds - 0.5), dir + "/b.out");
    const pid_t a = start_endpoint(call_arguments(o, "a", pa, pb, key, o.seconds), dir + "/a.out");
    int status_a = 0, status_b = 0;
    waitpid(a, &status_a, 0);
    waitpid(b, &status_b, 0);
    meter.close();
    server.stop();

    const std::string report_b = slurp(dir + "/b.out");
    std::vector<int64_t> heard_at;
    const std::vector<int64_t> mouth = meter.mouth_onsets(), ear = meter.ear_onsets();
    const std::vector<double> d =
        delays_ms(mouth, ear, start + static_cast<int64_t>(o.settle * 1e9), &heard_at);
    printf("mouth_to_ear: codec %s%s, %.0f s, clicks made %zu, heard %zu, measured after %.0f s: %zu\n",
           o.codec.c_str(), o.plain ? " (no canceller, no suppressor)" : "", o.seconds, mouth.size(),
           ear.size(), o.settle, d.size());
    for (size_t i = 0; i < d.size(); ++i)
        printf("  click at %6.2f s: %6.1f ms\n", static_cast<double>(heard_at[i] - start) / 1e9, d[i]);
    const double median = percentile(d, 0.5), p95 = percentile(d, 0.95);
    printf("delay: median %.1f ms, p95 %.1f ms, p95 - median %.1f ms, min %.1f ms, max %.1f ms\n", median,
           p95, p95 - median, percentile(d, 0.0), percentile(d, 1.0));
    const size_t settled = report_b.find("  after its first second: ");
    if (settled != std::string::npos)
        printf("receiver B, A's stream%s",
               report_b.substr(settled + 1, report_b.find('\n', settled) - settled).c_str());
    printf("endpoint B (exit %d):\n%s", WIFEXITED(status_b) ? WEXITSTATUS(status_b) : -1, report_b.c_str());
    printf("endpoint A (exit %d):\n%s", WIFEXITED(status_a) ? WEXITSTATUS(status_a) : -1,
           slurp(dir + "/a.out").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
