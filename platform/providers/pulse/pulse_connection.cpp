// The connection to the sound server: start of the main loop, (re)connection
// with a deadline, and the device lists.
#include "providers/pulse/pulse_connection.h"

#include <algorithm>

#include "providers/io_thread.h"

namespace dravik::platform::pulse {
namespace {

// What the device-list queries fill in; main loop thread, lock held.
struct DeviceQuery {
    pa_threaded_mainloop *mainloop;
    ServerDevices *out;
    int pending = 3;  // server info, sinks, sources
};

void finish_one(DeviceQuery &query) {
    --query.pending;
    pa_threaded_mainloop_signal(query.mainloop, 0);
}

void on_server_info(pa_context *, const pa_server_info *info, void *data) {
    auto &query = *static_cast<DeviceQuery *>(data);
    if (info) {
        query.out->defaultSink = info->default_sink_name ? info->default_sink_name : "";
        query.out->defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    finish_one(query);
}

ServerDevice describe(const char *name, const char *description, uint8_t channels) {
    ServerDevice d;
    d.name = name ? name : "";
    d.description = description && *description ? description : d.name;
    d.channels = channels;
    return d;
}

void on_sink(pa_context *, const pa_sink_info *info, int eol, void *data) {
    auto &query = *static_cast<DeviceQuery *>(data);
    if (eol) return finish_one(query);
    if (info && info->name)
        query.out->sinks.push_back(describe(info->name, info->description, info->sample_spec.channels));
}

void on_source(pa_context *, const pa_source_info *info, int eol, void *data) {
    auto &query = *static_cast<DeviceQuery *>(data);
    if (eol) return finish_one(query);
    if (info && info->name)
        query.out->sources.push_back(describe(info->name, info->description, info->sample_spec.channels));
}

// Runs once on the main loop's thread: it carries the streams' data, so it
// gets the same priority as the I/O threads.
void raise_loop_priority(pa_mainloop_api *, void *) { raise_io_priority(); }

}  // namespace

bool PulseConnection::startMainloop() {
    MutexLock lock(startMutex_);
    if (mainloop_) return true;
    pa_threaded_mainloop *mainloop = pa_threaded_mainloop_new();
    if (!mainloop) return false;
    pa_threaded_mainloop_set_name(mainloop, "dravik-pulse");
    // Before the start the loop is not running: no lock is needed yet.
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(mainloop), raise_loop_priority, nullptr);
    if (pa_threaded_mainloop_start(mainloop) < 0) {
        pa_threaded_mainloop_free(mainloop);
        return false;
    }
    mainloop_ = mainloop;
    return true;
}

// Replaces the context by a new one on its way to the server; lock held.
bool PulseConnection::newContext() {
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_context *context = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "dravik");
    if (!context) return false;
    pa_context_set_state_callback(context, &PulseConnection::onContextState, this);
    // No server is started on the caller's behalf: without one the machine's
    // other devices are used.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_unref(context);
        return false;
    }
    context_ = context;
    return true;
}

bool PulseConnection::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseConnection::connect(int timeoutMs) {
    if (!startMainloop()) return false;
    MainloopLock lock(loop);
    const bool usable = context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    if (!usable && !newContext()) return false;
    return waitFor(
        [this] {
            loop.assertHeld();
            return ready();
        },
        timeoutMs);
}

bool PulseConnection::ping(int timeoutMs) {
    const pa_usec_t start = pa_rtclock_now();
    if (!connect(timeoutMs)) return false;
    const int left = timeoutMs - static_cast<int>((pa_rtclock_now() - start) / 1000);
    MainloopLock lock(loop);
    bool answered = false;
    struct Reply {
        pa_threaded_mainloop *mainloop;
        bool *answered;
    } reply{mainloop_, &answered};
    pa_operation *op = pa_context_get_server_info(
        context_,
        [](pa_context *, const pa_server_info *, void *data) {
            auto *r = static_cast<Reply *>(data);
            *r->answered = true;
            pa_threaded_mainloop_signal(r->mainloop, 0);
        },
        &reply);
    if (!op) return false;
    waitFor([&answered] { return answered; }, std::max(left, 1));
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return answered;
}

bool PulseConnection::listDevices(int timeoutMs, ServerDevices &out) {
    out = ServerDevices{};
    if (!connect(timeoutMs)) return false;
    MainloopLock lock(loop);
    DeviceQuery query{mainloop_, &out};
    pa_operation *ops[] = {pa_context_get_server_info(context_, on_server_info, &query),
                           pa_context_get_sink_info_list(context_, on_sink, &query),
                           pa_context_get_source_info_list(context_, on_source, &query)};
    for (pa_operation *op : ops)
        if (!op) --query.pending;
    const bool done = waitFor([&query] { return query.pending == 0; }, timeoutMs);
    // An operation still running must not call back into the query, which
    // ends with this function.
    for (pa_operation *op : ops) {
        if (!op) continue;
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    return done;
}

void PulseConnection::onContextState(pa_context *, void *self) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection *>(self)->mainloop_, 0);
}

void PulseConnection::onTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection *>(self)->mainloop_, 0);
}

}  // namespace dravik::platform::pulse
