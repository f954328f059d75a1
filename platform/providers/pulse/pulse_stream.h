// One stream on the sound server, with its own I/O thread.
//
// libpulse moves the audio on its main loop's thread, with the main loop's
// lock held; the period handler must not run there (the host may wait for
// that lock, and a slow handler would hold up every other stream). So each
// stream has an I/O thread of its own that calls the handler with at most
// a period at a time, and a lock-free ring between the two threads:
// - capture: the main loop pushes what the server sends into the ring and
//   wakes the I/O thread, which hands it to the handler at once (the server
//   sends fragments that need not line up with periods);
// - playback: when the server asks for data, the main loop writes what the
//   ring holds and asks the I/O thread for the frames still missing; the
//   I/O thread renders exactly those into the ring and wakes the main loop,
//   which writes them. The server's buffer (about two periods) is the only
//   cushion, so the handler renders audio just before it is needed.
// Wake-ups in both directions are eventfds. The I/O thread takes no lock
// and allocates nothing.
#ifndef DRAVIK_PLATFORM_PULSE_STREAM_H
#define DRAVIK_PLATFORM_PULSE_STREAM_H

#include <pulse/pulseaudio.h>

#include <atomic>
#include <thread>
#include <vector>

#include "providers/io_thread.h"
#include "providers/provider.h"
#include "providers/pulse/pulse_connection.h"
#include "providers/spsc_ring.h"
#include "providers/stream_counters.h"

namespace dravik::platform::pulse {

class PulseStream final : public ProviderStream {
   public:
    PulseStream(PulseConnection &connection, const StreamConfig &config, uint32_t periodFrames,
                PeriodHandler &handler, StreamCounters &counters);
    ~PulseStream() override { stop(); }
    PulseStream(const PulseStream &) = delete;
    PulseStream &operator=(const PulseStream &) = delete;

    // Connects to the sink or source named `device`; null connects to the
    // server's default and follows it when it changes. A named device is
    // never swapped for another: when it goes away, the stream fails.
    // Waits up to `timeoutMs` for the server. Host thread.
    PlatStatus start(const char *device, int timeoutMs);
    // Ends the I/O thread and disconnects. Host thread; returns also when the
    // server is gone.
    void stop() override;

   private:
    PlatStatus connectStream(const char *device) DRAVIK_REQUIRES(connection_.loop);
    void release() DRAVIK_REQUIRES(connection_.loop);
    PlatStatus failure() const DRAVIK_REQUIRES(connection_.loop);

    // Main loop thread, lock held.
    static void onState(pa_stream *stream, void *self);
    static void onReadable(pa_stream *stream, size_t bytes, void *self);
    static void onWritable(pa_stream *stream, size_t bytes, void *self);
    static void onUnderflow(pa_stream *stream, void *self);
    static void onOverflow(pa_stream *stream, void *self);
    static void onRendered(pa_mainloop_api *api, pa_io_event *event, int fd, pa_io_event_flags_t flags,
                           void *self);
    void takeCaptured() DRAVIK_REQUIRES(connection_.loop);
    void feedPlayback() DRAVIK_REQUIRES(connection_.loop);

    // I/O thread.
    void run();
    bool capturePeriod();
    bool playPeriod();

    PulseConnection &connection_;
    const StreamConfig config_;
    const uint32_t periodFrames_;
    const size_t periodSamples_;
    PeriodHandler &handler_;
    StreamCounters &counters_;
    SpscRing ring_;                // capture: main loop to I/O thread; playback: the other way
    std::vector<int16_t> period_;  // I/O thread only
    Wakeup wakeThread_, wakeLoop_;
    std::atomic<size_t> wanted_{0};  // playback: frames asked of the I/O thread, not yet in the ring
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};  // the server ended the stream (device or server gone)
    pa_stream *stream_ DRAVIK_GUARDED_BY(connection_.loop) = nullptr;
    pa_io_event *renderedEvent_ DRAVIK_GUARDED_BY(connection_.loop) = nullptr;
    bool running_ DRAVIK_GUARDED_BY(connection_.loop) = false;  // connected and started
    std::thread thread_;                                        // host thread
};

}  // namespace dravik::platform::pulse

#endif
