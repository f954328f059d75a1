// soak_call: a long call through the sound library, checked sample by
// sample. Run by scripts/soak.sh on a private sound server whose null sink
// is played to and whose monitor is captured.
//
// The call runs on 20 ms frames paced by capture, as a host's call does:
// each frame taken from sound_inputData is answered by one frame given to
// sound_outputData. Every played sample carries a sequence number (its
// index, modulo 2^16); the monitor must give them back in order. After the
// first second (start-up) the program counts samples lost and repeated,
// the provider's underflows, overflows and failed streams, and samples the
// resident set size every interval.
//
// The call loop runs at real-time priority where that is allowed (below the
// providers' I/O threads): the soak checks the path through the provider and
// the server, and a loaded machine must not starve the loop that feeds it.
//
// Exit status: 0 when nothing was lost or repeated, no xrun or failure
// happened and the RSS grew by less than 1 MiB; 1 when a goal failed; 2
// when the call could not start.
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravikmacaudio.h"
#include "dravikplatform/provider_stats.h"
#include "io/clock.h"
#include "io/period_clock.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr int kFrame = kRate / 50;            // 20 ms
constexpr long kWarmupFrames = 50;            // the first second
constexpr double kCaptureStallSeconds = 3.0;  // no audio for this long ends the call
constexpr long kRssGoalBytes = 1024 * 1024;

struct Options {
    double minutes = 1.0;
    double rssInterval = 60.0;  // seconds
    std::string capture, playback;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char *value = argv[++i];
        if (arg == "--minutes")
            o.minutes = atof(value);
        else if (arg == "--rss-interval")
            o.rssInterval = atof(value);
        else if (arg == "--capture")
            o.capture = value;
        else if (arg == "--playback")
            o.playback = value;
        else
            return false;
    }
    return o.minutes > 0 && o.rssInterval > 0 && !o.capture.empty() && !o.playback.empty();
}

double now_seconds() { return 1e-9 * static_cast<double>(monotonic_now_ns()); }

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

long rss_bytes() {
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

// Follows the sequence numbers of the captured samples. It locks on at the
// first two consecutive numbers, then counts every step that is not +1:
// forward steps as lost samples, backward steps as repeated ones.
class SequenceCheck {
   public:
    void take(const int16_t *samples, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const uint16_t value = static_cast<uint16_t>(samples[i]);
            if (!locked_) {
                locked_ = have_previous_ && value == static_cast<uint16_t>(previous_ + 1);
                have_previous_ = true;
            } else if (const int16_t step =
                           static_cast<int16_t>(value - static_cast<uint16_t>(previous_ + 1))) {
                ++breaks_;
                (step > 0 ? lost_ : repeated_) += step > 0 ? step : -step;
            }
            previous_ = value;
            if (locked_) ++checked_;
        }
    }
    bool locked() const { return locked_; }
    uint64_t checked() const { return checked_; }
    uint64_t lost() const { return lost_; }
    uint64_t repeated() const { return repeated_; }
    uint64_t breaks() const { return breaks_; }

   private:
    bool locked_ = false, have_previous_ = false;
    uint16_t previous_ = 0;
    uint64_t checked_ = 0, lost_ = 0, repeated_ = 0, breaks_ = 0;
};

DravikProviderStats provider_stats() {
    DravikProviderStats s{};
    dravik_provider_stats(&s);
    return s;
}

// Opens both devices at 48 kHz mono and starts them behind a cushion of
// silence (one device period and two frames), as the example host does.
bool start_call(const Options &o) {
    sound_init();
    sound_enumerateDevices();
    if (!sound_initRecord(o.capture.c_str()) || !sound_setupRecordDevice(kRate, 16, 1) ||
        !sound_initPlayback(o.playback.c_str()) || !sound_setupPlaybackDevice(kRate, 16, 1))
        return false;
    std::vector<int16_t> cushion(static_cast<size_t>(FRAMESIZE + 2 * kFrame), 0);
    sound_outputData(cushion.data(), static_cast<int32_t>(cushion.size()));
    return sound_play() && sound_record();
}

void stop_call() {
    sound_exitRecord();
    sound_exitPlayback();
    sound_cleanup();
}

void raise_priority() {
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Waits for captured samples as the host does: asleep until the capture
// device's next period is due (period_clock.h), polling only around it.
class CaptureWait {
   public:
    bool wait(int count) {
        const int64_t deadline = monotonic_now_ns() + static_cast<int64_t>(kCaptureStallSeconds * 1e9);
        for (;;) {
            const int64_t now = monotonic_now_ns();
            const int length = sound_getRecordBufferlen();
            clock_.look(length - seen_, now);
            seen_ = length;
            if (length >= count) return true;
            if (now > deadline) return false;
            sleep_until_or_poll(monotonic_clock(), clock_.quiet_until(clock_.changes_for(count - length)),
                                kPollNs);
        }
    }
    void took(int count) { seen_ -= count; }

   private:
    static constexpr int64_t kPollNs = 250'000;

    PeriodClock clock_{static_cast<int>(kRate), 500'000, 750'000};
    int seen_ = 0;
};

// Prints each underflow as it is counted, with the wall-clock time and the
// wait for the capture frame just taken: a long wait on both directions at
// once points at a stall of the whole machine or of the server.
void report_underflow(const DravikProviderStats &base, double gap, long frame, uint64_t &seen) {
    const uint64_t underflows = provider_stats().underflows - base.underflows;
    if (underflows == seen) return;
    seen = underflows;
    const time_t now = time(nullptr);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", localtime(&now));
    fprintf(stderr, "soak: underflow %llu at %.2f min (%s), capture frame after %.1f ms\n",
            static_cast<unsigned long long>(underflows), static_cast<double>(frame) / 3000.0, clock,
            1000.0 * gap);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: soak_call --minutes M --capture UID --playback UID [--rss-interval SECONDS]\n");
        return 2;
    }
    raise_priority();
    // The library's own messages go to standard output; the report is on standard error.
    if (!start_call(o)) {
        fprintf(stderr, "soak: cannot start the call on '%s' and '%s'\n", o.capture.c_str(),
                o.playback.c_str());
        stop_call();
        return 2;
    }
    const long frames = static_cast<long>(o.minutes * 60.0 * 50.0 + 0.5);
    std::vector<int16_t> captured(kFrame), played(kFrame);
    SequenceCheck check;
    CaptureWait capture;
    uint16_t sequence = 0;
    DravikProviderStats base{};
    long rss_base = 0, rss_max = 0;
    double cpu_base = 0, next_sample = 0;
    bool stalled = false;
    double last_take = 0, longest_gap = 0;  // between two frames taken from capture
    uint64_t underflows_seen = 0;
    long frame = 0;
    for (; frame < frames; ++frame) {
        if (!capture.wait(kFrame)) {
            stalled = true;
            break;
        }
        sound_inputData(captured.data(), kFrame);
        capture.took(kFrame);
        const double taken = now_seconds();
        if (frame >= kWarmupFrames) {
            check.take(captured.data(), captured.size());
            longest_gap = std::max(longest_gap, taken - last_take);
            report_underflow(base, taken - last_take, frame, underflows_seen);
        }
        last_take = taken;
        for (int16_t &s : played) s = static_cast<int16_t>(sequence++);
        sound_outputData(played.data(), kFrame);

        const double audio_seconds = static_cast<double>(frame + 1) / 50.0;
        if (frame + 1 == kWarmupFrames) {
            base = provider_stats();
            rss_base = rss_max = rss_bytes();
            cpu_base = cpu_seconds();
            next_sample = audio_seconds + o.rssInterval;
            fprintf(stderr, "soak: provider %s, rss %ld KiB after the first second\n", base.provider,
                    rss_base / 1024);
        } else if (frame >= kWarmupFrames && audio_seconds >= next_sample) {
            const long rss = rss_bytes();
            rss_max = std::max(rss_max, rss);
            const DravikProviderStats now = provider_stats();
            fprintf(
                stderr,
                "soak: %6.1f min  rss %ld KiB  lost %llu  repeated %llu  underflows %llu  overflows %llu\n",
                audio_seconds / 60.0, rss / 1024, static_cast<unsigned long long>(check.lost()),
                static_cast<unsigned long long>(check.repeated()),
                static_cast<unsigned long long>(now.underflows - base.underflows),
                static_cast<unsigned long long>(now.overflows - base.overflows));
            next_sample += o.rssInterval;
        }
    }
    const double cpu = cpu_seconds() - cpu_base;
    const DravikProviderStats end = provider_stats();
    const long rss_end = rss_bytes();
    rss_max = std::max(rss_max, rss_end);
    stop_call();

    const double measured = static_cast<double>(frame - kWarmupFrames) / 50.0;
    const unsigned long long underflows = end.underflows - base.underflows,
                             overflows = end.overflows - base.overflows,
                             failed = end.failedStreams - base.failedStreams;
    const long growth = rss_max - rss_base;
    fprintf(stderr,
            "soak: %.1f s of audio checked after the first second on the %s provider\n"
            "soak: samples checked %llu, lost %llu, repeated %llu (breaks in the sequence: %llu)\n"
            "soak: underflows %llu, overflows %llu, streams failed %llu\n"
            "soak: rss %ld KiB after the first second, %ld KiB at the end, growth %ld KiB\n"
            "soak: longest wait between two captured frames %.1f ms\n"
            "soak: cpu %.1f ms per second of audio\n",
            measured, end.provider, static_cast<unsigned long long>(check.checked()),
            static_cast<unsigned long long>(check.lost()), static_cast<unsigned long long>(check.repeated()),
            static_cast<unsigned long long>(check.breaks()), underflows, overflows, failed, rss_base / 1024,
            rss_end / 1024, growth / 1024, 1000.0 * longest_gap,
            measured > 0 ? 1000.0 * cpu / measured : 0.0);
    // Exit 1: the provider is broken (a stall, a sequence that never came
    // back, a failed stream, a leak). Exit 3: the audio had gaps, which a
    // machine too loaded to serve the sound server in time can also cause.
    const bool working = !stalled && check.locked() && failed == 0 && growth < kRssGoalBytes;
    const bool gapless = check.lost() == 0 && check.repeated() == 0 && underflows == 0 && overflows == 0;
    if (stalled) fprintf(stderr, "soak: capture stalled after %.1f s\n", static_cast<double>(frame) / 50.0);
    if (!check.locked()) fprintf(stderr, "soak: the sequence never came back\n");
    fprintf(stderr, "soak: %s\n", working && gapless ? "all goals met" : "GOALS NOT MET");
    if (!working) return 1;
    return gapless ? 0 : 3;
}
