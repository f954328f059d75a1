// One stream on the sound server, on a thread of its own that does all of
// the stream's work: it runs a private libpulse main loop (not the threaded
// one) with a connection of its own, and calls the period handler straight
// from libpulse's read and write callbacks. No other thread touches the
// stream's libpulse objects, so no lock is taken and nothing wakes another
// thread on the way from the server to the handler; a slow handler holds up
// only its own stream.
// - Capture gathers tiny fragments (under a quarter of a period: a source
//   another client holds at a low latency sends fragments of a millisecond
//   or so) into whole periods, and meanwhile sleeps until a period is nearly
//   due instead of waking for each fragment. Sizeable fragments are handed
//   over as they come, up to a period at a time: holding a period back for
//   the server's next fragment would add up to a period of latency.
// - Playback renders straight into libpulse's write buffer what the server
//   asks for, up to a period at a time, the moment it asks.
// - Each stream has a connection of its own also because PipeWire's server
//   (0.3) holds back a record stream's audio for up to seconds when a
//   playback stream shares its connection.
// - A capture handler that falls behind the server by more than eight
//   periods (at least 8192 frames) loses that backlog, counted as an
//   overflow, so that capture does not lag for good.
// The host thread only starts the thread, waits for its report that the
// stream runs (or why not), and on stop raises a flag, wakes the loop
// (pa_mainloop_wakeup may be called from any thread) and joins it.
#ifndef DRAVIK_PLATFORM_PULSE_STREAM_H
#define DRAVIK_PLATFORM_PULSE_STREAM_H

#include <pulse/pulseaudio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "providers/provider.h"
#include "providers/stream_counters.h"

namespace dravik::platform::pulse {

class PulseStream final : public ProviderStream {
   public:
    PulseStream(const StreamConfig &config, uint32_t periodFrames, PeriodHandler &handler,
                StreamCounters &counters);
    ~PulseStream() override { stop(); }
    PulseStream(const PulseStream &) = delete;
    PulseStream &operator=(const PulseStream &) = delete;

    // Connects to the sink or source named `device`; null connects to the
    // server's default and follows it when it changes. A named device is
    // never swapped for another: when it goes away, the stream fails.
    // Waits up to `timeoutMs` for the server. Host thread.
    PlatStatus start(const char *device, int timeoutMs);
    // Ends the stream's thread, which disconnects first. Host thread;
    // returns also when the server is gone. No handler call runs after it.
    void stop() override;

   private:
    // Stream thread.
    void run(std::string device, bool named, int timeoutMs);
    PlatStatus open(const char *device, int timeoutMs);
    PlatStatus connectStream(const char *device);
    bool iterateUntil(bool (*done)(const PulseStream &), pa_usec_t deadline);
    PlatStatus failure() const;
    void close();
    void report(PlatStatus status);
    static void onState(pa_stream *stream, void *self);
    static void onContextState(pa_context *context, void *self);
    static void onReadable(pa_stream *stream, size_t bytes, void *self);
    static void onWritable(pa_stream *stream, size_t bytes, void *self);
    static void onUnderflow(pa_stream *stream, void *self);
    static void onOverflow(pa_stream *stream, void *self);
    static int pollCapture(struct pollfd *fds, unsigned long count, int timeoutMs, void *self);
    void endOnFailure();
    void takeCaptured();
    void noteFragment(size_t samples);
    bool tinyFragments() const;
    void gather(const int16_t *samples, size_t count);
    void deliver();
    void feedPlayback();
    bool renderInto(size_t samples);

    const StreamConfig config_;
    const size_t periodSamples_;
    const int64_t periodNs_;
    const int64_t backlogLimitNs_;  // capture: how far the handler may fall behind
    PeriodHandler &handler_;
    StreamCounters &counters_;

    // Stream thread only (the loop is made and freed by the host thread
    // around the stream thread's life).
    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_stream *stream_ = nullptr;
    std::vector<int16_t> period_;
    size_t gathered_ = 0;        // capture: samples in period_
    size_t toDrop_ = 0;          // capture: samples of backlog still to skip
    int64_t behindNs_ = 0;       // capture: how far the handler is behind the server
    int64_t deliveredNs_ = 0;    // capture: when the last period was handed over (CLOCK_MONOTONIC)
    int64_t windowStartNs_ = 0;  // capture: the window of fragment sizes (CLOCK_MONOTONIC)
    size_t largestNow_ = 0;      // capture: samples of the largest fragment in this window
    size_t largestBefore_ = 0;   // capture: and in the window before
    bool running_ = false;       // connected and reported as started

    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};  // the server ended the stream (device or server gone)
    std::thread thread_;              // host thread

    Mutex reportMutex_;
    ConditionVariable reported_;
    bool hasReport_ DRAVIK_GUARDED_BY(reportMutex_) = false;
    PlatStatus status_ DRAVIK_GUARDED_BY(reportMutex_) = PLAT_OK;
};

}  // namespace dravik::platform::pulse

#endif
