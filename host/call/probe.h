// Mouth-to-ear latency on simulated devices. The sending endpoint's
// microphone plays a click once a second; the endpoint finds each click in
// what it captured and places it in time with the simulated capture clock
// (CLOCK_MONOTONIC); that stamp rides in-band on the next packet. The
// receiving endpoint finds the click in what its simulated speaker played,
// places it with the playback clock, and pairs it with the newest stamp
// received. Both clocks are the machine's monotonic clock, so on one machine
// the difference is the delay a listener would notice, including device
// buffering, framing, coding, the network and the jitter buffer.
#ifndef DRAVIK_HOST_CALL_PROBE_H
#define DRAVIK_HOST_CALL_PROBE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <vector>

#include "net/receiver.h"

// One second of microphone signal at `rate`: a 5 ms tone burst, then silence.
std::vector<int16_t> click_signal(int rate);

// Finds click onsets: the first sample above `threshold` after at least
// `quiet_ms` of samples below it.
class ClickDetector {
   public:
    ClickDetector(int rate, int threshold, int quiet_ms);
    // Scans `count` samples that start at index `first` of the stream and
    // appends the stream indices of click onsets.
    void scan(const int16_t *samples, size_t count, uint64_t first, std::vector<uint64_t> *onsets);

   private:
    int threshold_;
    uint64_t quiet_needed_;
    uint64_t quiet_run_;
};

class LatencyProbe {
   public:
    // `rate`: the device rate; `period`: the device period in frames.
    LatencyProbe(int rate, int period);

    // Sending side: the device frame just captured, in order from the
    // stream's start. A click found in it yields a stamp for take_stamp.
    void captured(const int16_t *frame, size_t count);
    // The stamp to send with the next packet (0: none), cleared once taken.
    uint64_t take_stamp();
    // Receiving side: reads what the simulated speaker played since the last
    // call and pairs each click in it with the newest stamp of the far end's
    // `streams`.
    void listen(const std::vector<StreamReport> &streams);

    size_t clicks_sent() const { return clicks_sent_; }
    const std::vector<double> &delays_ms() const { return delays_ms_; }
    void report(FILE *to) const;

   private:
    int rate_;
    int period_;
    ClickDetector mouth_, ear_;
    uint64_t captured_ = 0;
    uint64_t played_ = 0;
    uint64_t pending_stamp_ = 0;
    size_t clicks_sent_ = 0;
    std::map<uint32_t, uint64_t> used_;  // SSRC -> stamp already paired
    std::vector<int16_t> playback_;
    std::vector<uint64_t> onsets_;
    std::vector<double> delays_ms_;
};

// Summary of a set of delays: min, median, 95th percentile (nearest rank), max.
struct DelaySummary {
    double min = 0, median = 0, p95 = 0, max = 0;
};
DelaySummary summarize(std::vector<double> delays);

#endif
