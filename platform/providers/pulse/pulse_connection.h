// One connection to a PulseAudio server (or a server speaking its protocol),
// on libpulse's threaded main loop.
//
// The main loop runs one thread for the life of the process; the context on
// it is replaced when the server went away and a caller asks again. Every
// libpulse call on the context or its streams from outside the main loop's
// thread must hold the main loop's lock (MainloopLock). The callbacks of
// libpulse run on the main loop's thread with the lock held.
#ifndef DRAVIK_PLATFORM_PULSE_CONNECTION_H
#define DRAVIK_PLATFORM_PULSE_CONNECTION_H

#include <pulse/pulseaudio.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace dravik::platform::pulse {

// A sink or a source as the server describes it.
struct ServerDevice {
    std::string name;         // the server's name, stable across restarts
    std::string description;  // what a user sees
    uint32_t channels = 0;
};

struct ServerDevices {
    std::string defaultSink, defaultSource;  // names; empty when the server has none
    std::vector<ServerDevice> sinks, sources;
};

class PulseConnection {
   public:
    PulseConnection() = default;
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    // Connects unless a connection is ready (or still on its way), waiting up
    // to `timeoutMs` for the server to answer. Returns whether the context is
    // ready. Host threads; takes the lock.
    bool connect(int timeoutMs);
    // Connects when needed and has the server answer one request, all within
    // `timeoutMs`: a context that is ready may belong to a server that has
    // just gone. Host threads; takes the lock.
    bool ping(int timeoutMs);
    // Reads every sink and source; false when the server does not answer
    // within `timeoutMs`. Host threads; connects first when needed.
    bool listDevices(int timeoutMs, ServerDevices &out);

    // The main loop; null until the first connect.
    pa_threaded_mainloop *mainloop() const { return mainloop_; }
    // The current context; lock held. Null before the first connect.
    pa_context *context() const { return context_; }
    // Whether the current context is ready; lock held.
    bool ready() const;

    // Waits (lock held) until `done()` holds, the context fails, or
    // `timeoutMs` passes; returns done(). Callbacks that change what done()
    // reads must call pa_threaded_mainloop_signal(mainloop, 0).
    template <class Done>
    bool waitFor(Done done, int timeoutMs) {
        const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000;
        pa_time_event *timer = pa_context_rttime_new(context_, deadline, &PulseConnection::onTimer, this);
        while (!done() && pa_context_get_state(context_) != PA_CONTEXT_FAILED &&
               pa_context_get_state(context_) != PA_CONTEXT_TERMINATED && pa_rtclock_now() < deadline)
            pa_threaded_mainloop_wait(mainloop_);
        if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
        return done();
    }

   private:
    bool startMainloop();
    bool newContext();
    static void onContextState(pa_context *context, void *self);
    static void onTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);

    std::mutex startMutex_;                     // the start of the main loop
    pa_threaded_mainloop *mainloop_ = nullptr;  // set once; never freed: its thread serves the process
    pa_context *context_ = nullptr;             // lock held
};

// Holds the main loop's lock for its lifetime.
class MainloopLock {
   public:
    explicit MainloopLock(pa_threaded_mainloop *mainloop) : mainloop_(mainloop) {
        pa_threaded_mainloop_lock(mainloop_);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(mainloop_); }
    MainloopLock(const MainloopLock &) = delete;
    MainloopLock &operator=(const MainloopLock &) = delete;

   private:
    pa_threaded_mainloop *mainloop_;
};

}  // namespace dravik::platform::pulse

#endif
