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

#include <string>
#include <vector>

#include "common/mutex.h"

namespace dravik::platform::pulse {

// The main loop's lock, as a capability that the thread-safety analysis
// follows: what libpulse touches from outside its thread is guarded by it.
// libpulse calls every callback with it held (callbacks say so with
// assertHeld). It refers to its connection's main loop, which must be
// running before the lock is taken.
class DRAVIK_CAPABILITY("main loop lock") MainloopMutex {
   public:
    explicit MainloopMutex(pa_threaded_mainloop *const &mainloop) : mainloop_(mainloop) {}
    MainloopMutex(const MainloopMutex &) = delete;
    MainloopMutex &operator=(const MainloopMutex &) = delete;

    void lock() DRAVIK_ACQUIRE() { pa_threaded_mainloop_lock(mainloop_); }
    void unlock() DRAVIK_RELEASE() { pa_threaded_mainloop_unlock(mainloop_); }
    // In a libpulse callback, or in a wait's condition: the lock is held.
    void assertHeld() const DRAVIK_ASSERT_CAPABILITY(this) {}

   private:
    pa_threaded_mainloop *const &mainloop_;
};

// Holds the main loop's lock for its lifetime.
class DRAVIK_SCOPED_CAPABILITY MainloopLock {
   public:
    explicit MainloopLock(MainloopMutex &mutex) DRAVIK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MainloopLock() DRAVIK_RELEASE() { mutex_.unlock(); }
    MainloopLock(const MainloopLock &) = delete;
    MainloopLock &operator=(const MainloopLock &) = delete;

   private:
    MainloopMutex &mutex_;
};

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
    bool connect(int timeoutMs) DRAVIK_EXCLUDES(loop);
    // Connects when needed and has the server answer one request, all within
    // `timeoutMs`: a context that is ready may belong to a server that has
    // just gone. Host threads; takes the lock.
    bool ping(int timeoutMs) DRAVIK_EXCLUDES(loop);
    // Reads every sink and source; false when the server does not answer
    // within `timeoutMs`. Host threads; connects first when needed.
    bool listDevices(int timeoutMs, ServerDevices &out) DRAVIK_EXCLUDES(loop);

    // The main loop; null until the first connect.
    pa_threaded_mainloop *mainloop() const { return mainloop_; }
    // The current context; lock held. Null before the first connect.
    pa_context *context() const DRAVIK_REQUIRES(loop) { return context_; }
    // Whether the current context is ready; lock held.
    bool ready() const DRAVIK_REQUIRES(loop);

    // Waits (lock held) until `done()` holds, the context fails, or
    // `timeoutMs` passes; returns done(). Callbacks that change what done()
    // reads must call pa_threaded_mainloop_signal(mainloop, 0). done() runs
    // with the lock held (a condition that reads guarded data says so with
    // loop.assertHeld()).
    template <class Done>
    bool waitFor(Done done, int timeoutMs) DRAVIK_REQUIRES(loop) {
        const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000;
        pa_time_event *timer = pa_context_rttime_new(context_, deadline, &PulseConnection::onTimer, this);
        while (!done() && pa_context_get_state(context_) != PA_CONTEXT_FAILED &&
               pa_context_get_state(context_) != PA_CONTEXT_TERMINATED && pa_rtclock_now() < deadline)
            pa_threaded_mainloop_wait(mainloop_);
        if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
        return done();
    }

    MainloopMutex loop{mainloop_};

   private:
    bool startMainloop() DRAVIK_EXCLUDES(startMutex_);
    bool newContext() DRAVIK_REQUIRES(loop);
    static void onContextState(pa_context *context, void *self);
    static void onTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);

    Mutex startMutex_;                          // the start of the main loop
    pa_threaded_mainloop *mainloop_ = nullptr;  // set once; never freed: its thread serves the process
    pa_context *context_ DRAVIK_GUARDED_BY(loop) = nullptr;
};

}  // namespace dravik::platform::pulse

#endif
