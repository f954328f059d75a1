// Mouth-to-ear latency on simulated devices. The sending endpoint's
// microphone plays a click once a second, each a tone burst whose pitch is
// one of kClickCodes codes, the codes in turn. The endpoint finds each click
// in what it captured, reads its code and places it in time with the
// simulated capture clock (CLOCK_MONOTONIC, or the virtual clock); that stamp, its low bits
// replaced by the code, rides in-band on a following packet. The receiving
// endpoint finds the click in what its simulated speaker played, reads its
// code, places it with the playback clock, and pairs it with the stamp of
// the same code among the latest its far ends sent. A click is thus paired
// with its own stamp even when the playout is seconds late after a stall, or
// when a trim or a shed backlog took a click out: a click never heard is
// never paired, and no stamp is paired twice. Both clocks are the machine's
// monotonic clock, so on one machine the difference is the delay a listener
// would notice, including device buffering, framing, coding, the network and
// the jitter buffer. In virtual time both ends are on the virtual clock.
//
// Threads: the call's thread.
#ifndef DRAVIK_HOST_CALL_PROBE_H
#define DRAVIK_HOST_CALL_PROBE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "io/devices.h"
#include "net/receiver.h"

// Click codes: code k is a burst at click_hz(k); a stamp's low 4 bits
// carry its click's code (the stamp loses at most 15 ns).
constexpr int kClickCodes = 16;
constexpr uint64_t kClickCodeMask = 15;
double click_hz(int code);

// kClickCodes seconds of microphone signal at `rate` (looped): second k
// starts with a 30 ms burst of code k, then silence.
std::vector<int16_t> click_signal(int rate);

// Finds click onsets (the first sample above `threshold` after at least
// `quiet_ms` of samples below it) and reads each click's code from the
// burst that follows its onset.
class ClickReader {
   public:
    enum class Event { kNone, kOnset, kClick };

    ClickReader(int rate, int threshold, int quiet_ms);
    // Takes the next sample of the stream. kOnset: a click starts at this
    // sample; kClick: the click that started last is read, code() says its
    // code (-1: no code stood out, as when a trim cut into the burst).
    Event push(int16_t sample);
    int code() const { return code_; }

   private:
    int decode() const;

    int threshold_;
    uint64_t quiet_needed_;
    uint64_t quiet_run_;
    size_t window_;         // samples of the burst read for its code
    size_t in_window_ = 0;  // samples read so far; 0: no click being read
    bool reading_ = false;
    double coeff_[kClickCodes];
    double s1_[kClickCodes], s2_[kClickCodes];  // Goertzel states
    int code_ = -1;
};

// The sending side of a voice rendered frame by frame on a clock (a
// simulated peer): reads the clicks in what it spoke and gives the stamps.
class ClickStamper {
   public:
    explicit ClickStamper(int rate);
    // `count` samples spoken during the 20 ms before `sent_ns`. Returns the
    // stamp for the packet that carries them (0: none).
    uint64_t spoken(const int16_t *frame, int count, int64_t sent_ns);
    size_t clicks() const { return clicks_; }

   private:
    int rate_;
    ClickReader mouth_;
    int64_t onset_ns_ = 0;
    size_t clicks_ = 0;
};

class LatencyProbe {
   public:
    // `rate`: the device rate; `period`: the device period in frames;
    // `devices` (simulated, outliving the probe) place its periods in time.
    LatencyProbe(int rate, int period, const SoundDevices &devices);

    // Sending side: the device frame just captured, in order from the
    // stream's start. A click read in it yields a stamp for take_stamp.
    void captured(const int16_t *frame, size_t count);
    // The stamp to send with the next packet (0: none), cleared once taken.
    uint64_t take_stamp();
    // Receiving side: reads what the simulated speaker played since the last
    // call and pairs each click in it with its stamp among the far end's
    // `streams`.
    void listen(const std::vector<StreamReport> &streams);
    // The same for `count` played samples from stream index `first` on,
    // with the playback period that had played `frames_before` frames before
    // it ran at `period_ns`.
    void heard(const int16_t *samples, size_t count, uint64_t first, uint64_t frames_before,
               uint64_t period_ns, const std::vector<StreamReport> &streams);

    // The stamp for a click of `code` found at `ns`.
    static uint64_t stamp_of(uint64_t ns, int code) {
        return (ns & ~kClickCodeMask) | static_cast<uint64_t>(code);
    }

    size_t clicks_sent() const { return clicks_sent_; }
    // Clicks heard with no stamp of their code sent within kMaxPairingNs.
    size_t unmatched() const { return unmatched_; }
    const std::vector<double> &delays_ms() const { return delays_ms_; }
    void report(FILE *to) const;

    // A click heard longer than this after its stamp is not paired.
    static constexpr int64_t kMaxPairingNs = 8'000'000'000;

   private:
    void pair(int code, int64_t ear_ns, const std::vector<StreamReport> &streams);
    bool paired_before(uint64_t stamp) const;

    int rate_;
    int period_;
    const SoundDevices &devices_;
    ClickReader mouth_, ear_;
    uint64_t captured_ = 0;
    uint64_t played_ = 0;
    uint64_t mouth_ns_ = 0;  // the onset of the click being read
    int64_t ear_ns_ = 0;
    uint64_t pending_stamp_ = 0;
    size_t clicks_sent_ = 0;
    size_t unmatched_ = 0;
    std::vector<uint64_t> paired_;  // stamps paired already, the latest few
    std::vector<int16_t> playback_;
    std::vector<double> delays_ms_;
};

// Summary of a set of delays: min, median, 95th percentile (nearest rank), max.
struct DelaySummary {
    double min = 0, median = 0, p95 = 0, max = 0;
};
DelaySummary summarize(std::vector<double> delays);

#endif
