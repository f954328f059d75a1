// Sound-server streams: connection with explicit buffer attributes, and the
// stream thread that runs the stream's main loop and its handler. See
// pulse_stream.h.
#include "providers/pulse/pulse_stream.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <iterator>

#include "providers/io_thread.h"
#include "providers/period_pacer.h"

namespace dravik::platform::pulse {
namespace {

// A capture handler may fall this many periods (and at least
// kMinBacklogFrames frames) behind the server before the backlog is dropped.
constexpr int64_t kRingPeriods = 8;
constexpr int64_t kMinBacklogFrames = 8192;
// Capture in small fragments: how long before a period is due the thread
// looks at what came.
constexpr int64_t kEarlyWakeNs = 1000000;
void sleep_until(int64_t monotonicNs) {
    const timespec at{static_cast<time_t>(monotonicNs / 1000000000),
                      static_cast<long>(monotonicNs % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

constexpr int64_t frames_ns(int64_t frames, double rate) {
    return static_cast<int64_t>(static_cast<double>(frames) * 1e9 / rate);
}

pa_channel_map channel_map(uint32_t channels) {
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT))
        pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    return map;
}

// Playback targets about two periods in all, split by the server between
// its queue and the device (PA_STREAM_ADJUST_LATENCY), is asked for data in
// the server's own steps, and starts once a period is queued; capture comes
// in fragments of one period where the source allows.
pa_buffer_attr buffer_attributes(bool isInput, uint32_t periodBytes) {
    constexpr uint32_t kServerChooses = static_cast<uint32_t>(-1);
    pa_buffer_attr attr;
    attr.maxlength = kServerChooses;
    attr.prebuf = isInput ? kServerChooses : periodBytes;  // playback (re)starts with one period queued
    attr.tlength = isInput ? kServerChooses : 2 * periodBytes;
    attr.minreq = kServerChooses;
    attr.fragsize = isInput ? periodBytes : kServerChooses;
    return attr;
}

bool context_settled(pa_context *context) {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

bool stream_settled(pa_stream *stream) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

}  // namespace

PulseStream::PulseStream(const StreamConfig &config, uint32_t periodFrames, PeriodHandler &handler,
                         StreamCounters &counters)
    : config_(config),
      periodSamples_(static_cast<size_t>(periodFrames) * config.channels),
      periodNs_(frames_ns(periodFrames, config.sampleRate)),
      backlogLimitNs_(frames_ns(std::max(kRingPeriods * periodFrames, kMinBacklogFrames), config.sampleRate)),
      handler_(handler),
      counters_(counters),
      period_(periodSamples_) {}

PlatStatus PulseStream::start(const char *device, int timeoutMs) {
    loop_ = pa_mainloop_new();
    if (!loop_) return PLAT_ERR_NO_MEMORY;
    try {
        thread_ = std::thread(&PulseStream::run, this, std::string(device ? device : ""), device != nullptr,
                              timeoutMs);
    } catch (const std::exception &) {
        pa_mainloop_free(loop_);
        loop_ = nullptr;
        return PLAT_ERR_NO_MEMORY;
    }
    PlatStatus status;
    {
        MutexLock lock(reportMutex_);
        while (!hasReport_) reported_.wait(reportMutex_);
        status = status_;
    }
    if (status != PLAT_OK) stop();
    return status;
}

void PulseStream::stop() {
    stopping_.store(true, std::memory_order_release);
    if (thread_.joinable()) {
        pa_mainloop_wakeup(loop_);
        thread_.join();
    }
    if (loop_) {
        pa_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

void PulseStream::report(PlatStatus status) {
    MutexLock lock(reportMutex_);
    status_ = status;
    hasReport_ = true;
    reported_.notify_all();
}

void PulseStream::run(std::string device, bool named, int timeoutMs) {
    pthread_setname_np(pthread_self(), config_.isInput ? "dravik-capture" : "dravik-playback");
    raise_io_priority();
    const PlatStatus status = open(named ? device.c_str() : nullptr, timeoutMs);
    running_ = status == PLAT_OK;
    report(status);
    // What the server asked for or sent while the stream was connecting.
    if (running_) config_.isInput ? takeCaptured() : feedPlayback();
    if (config_.isInput) pa_mainloop_set_poll_func(loop_, &PulseStream::pollCapture, this);
    while (running_ && !stopping_.load(std::memory_order_acquire) && !ended_.load(std::memory_order_relaxed))
        if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) endOnFailure();
    close();
}

// Connects the context and the stream, each within what is left of `timeoutMs`.
PlatStatus PulseStream::open(const char *device, int timeoutMs) {
    const pa_usec_t deadline = pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "dravik");
    if (!context_) return PLAT_ERR_NO_MEMORY;
    pa_context_set_state_callback(context_, &PulseStream::onContextState, this);
    // No server is started on the caller's behalf.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return PLAT_ERR_BAD_DEVICE;
    if (!iterateUntil([](const PulseStream &s) { return context_settled(s.context_); }, deadline) ||
        pa_context_get_state(context_) != PA_CONTEXT_READY)
        return PLAT_ERR_BAD_DEVICE;
    if (PlatStatus s = connectStream(device)) return s;
    iterateUntil([](const PulseStream &s) { return stream_settled(s.stream_); }, deadline);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return failure();
    return PLAT_OK;
}

// Runs the loop until `done` holds or `deadline` (pa_rtclock_now's time)
// passes; returns done.
bool PulseStream::iterateUntil(bool (*done)(const PulseStream &), pa_usec_t deadline) {
    while (!done(*this)) {
        const pa_usec_t now = pa_rtclock_now();
        if (now >= deadline) return false;
        const int timeoutUs = static_cast<int>(std::min<pa_usec_t>(deadline - now, 1000000));
        if (pa_mainloop_prepare(loop_, timeoutUs) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0)
            return done(*this);
    }
    return true;
}

PlatStatus PulseStream::connectStream(const char *device) {
    const pa_sample_spec format{PA_SAMPLE_S16NE, static_cast<uint32_t>(config_.sampleRate + 0.5),
                                static_cast<uint8_t>(config_.channels)};
    if (!pa_sample_spec_valid(&format)) return PLAT_ERR_FORMAT;
    const pa_channel_map map = channel_map(config_.channels);
    stream_ = pa_stream_new(context_, config_.isInput ? "dravik capture" : "dravik playback", &format, &map);
    if (!stream_) return PLAT_ERR_NO_MEMORY;
    pa_stream_set_state_callback(stream_, &PulseStream::onState, this);
    const pa_buffer_attr attr =
        buffer_attributes(config_.isInput, static_cast<uint32_t>(periodSamples_ * sizeof(int16_t)));
    const pa_stream_flags_t flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (device ? PA_STREAM_DONT_MOVE : 0));
    int result;
    if (config_.isInput) {
        pa_stream_set_read_callback(stream_, &PulseStream::onReadable, this);
        result = pa_stream_connect_record(stream_, device, &attr, flags);
    } else {
        pa_stream_set_write_callback(stream_, &PulseStream::onWritable, this);
        pa_stream_set_underflow_callback(stream_, &PulseStream::onUnderflow, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::onOverflow, this);
        result = pa_stream_connect_playback(stream_, device, &attr, flags, nullptr, nullptr);
    }
    return result < 0 ? failure() : PLAT_OK;
}

PlatStatus PulseStream::failure() const {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return PLAT_ERR_BAD_DEVICE;
    switch (pa_context_errno(context_)) {
        case PA_ERR_NOENTITY:
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_KILLED: return PLAT_ERR_BAD_DEVICE;
        case PA_ERR_INVALID:
        case PA_ERR_NOTSUPPORTED: return PLAT_ERR_FORMAT;
        case PA_ERR_TIMEOUT: return PLAT_ERR_TIMEOUT;
        default:
            return pa_stream_get_state(stream_) == PA_STREAM_CREATING ? PLAT_ERR_TIMEOUT
                                                                      : PLAT_ERR_BAD_DEVICE;
    }
}

// After it no callback of libpulse reaches this stream; the loop itself is
// freed by the host thread once this thread has ended.
void PulseStream::close() {
    running_ = false;
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

// The server ended the stream, or the connection broke: counted once, and
// the thread's loop ends.
void PulseStream::endOnFailure() {
    if (running_ && !ended_.exchange(true)) counters_.failed();
}

void PulseStream::onState(pa_stream *stream, void *self) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) static_cast<PulseStream *>(self)->endOnFailure();
}

void PulseStream::onContextState(pa_context *context, void *self) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) static_cast<PulseStream *>(self)->endOnFailure();
}

// The handler runs only once the stream is reported as started.
void PulseStream::onReadable(pa_stream *, size_t, void *self) {
    auto &s = *static_cast<PulseStream *>(self);
    if (s.running_) s.takeCaptured();
}

void PulseStream::onWritable(pa_stream *, size_t, void *self) {
    auto &s = *static_cast<PulseStream *>(self);
    if (s.running_) s.feedPlayback();
}

void PulseStream::onUnderflow(pa_stream *, void *self) {
    static_cast<PulseStream *>(self)->counters_.underflow();
}

// The server had no room for what was written: audio lost on the way out.
void PulseStream::onOverflow(pa_stream *, void *self) {
    static_cast<PulseStream *>(self)->counters_.overflow();
}

// Everything the server has sent goes into the period buffer; a hole in the
// server's record is silence, which keeps the timing. Tiny fragments are
// gathered into whole periods. Sizeable ones (a quarter of a period or more:
// a monitor of a sink that renders half a period at a time) are handed over
// as they come, up to a period at a time: they need not line up with the
// periods, and a period that waited for the server's next fragment would
// hold the rest of this one back by that long.
void PulseStream::takeCaptured() {
    while (!stopping_.load(std::memory_order_relaxed)) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
        noteFragment(bytes / sizeof(int16_t));
        gather(static_cast<const int16_t *>(data), bytes / sizeof(int16_t));
        pa_stream_drop(stream_);
    }
    if (!tinyFragments() && gathered_ >= periodSamples_ / 4) deliver();
}

// Keeps the largest fragment of the last two windows of two periods each.
void PulseStream::noteFragment(size_t samples) {
    const int64_t now = PeriodPacer::now_ns();
    if (now - windowStartNs_ > 2 * periodNs_) {
        windowStartNs_ = now;
        largestBefore_ = largestNow_;
        largestNow_ = 0;
    }
    largestNow_ = std::max(largestNow_, samples);
}

bool PulseStream::tinyFragments() const { return std::max(largestBefore_, largestNow_) < periodSamples_ / 4; }

// Appends `count` samples (null: silence), skipping a dropped backlog first,
// and hands over each period that fills up.
void PulseStream::gather(const int16_t *samples, size_t count) {
    while (count > 0) {
        size_t n = std::min(count, toDrop_);
        toDrop_ -= n;
        if (n == 0) {
            n = std::min(count, periodSamples_ - gathered_);
            if (samples)
                memcpy(period_.data() + gathered_, samples, n * sizeof(int16_t));
            else
                memset(period_.data() + gathered_, 0, n * sizeof(int16_t));
            gathered_ += n;
            if (gathered_ == periodSamples_) deliver();
        }
        if (samples) samples += n;
        count -= n;
    }
}

// Hands over what is gathered: a period, or less when the periods are put
// back in step with the server's bursts. The time the handler takes beyond
// the audio's own length is what capture falls behind the server by; past
// the limit, the backlog is dropped as the server delivers it.
void PulseStream::deliver() {
    const auto frames = static_cast<uint32_t>(gathered_ / config_.channels);
    gathered_ = 0;
    const int64_t began = PeriodPacer::now_ns();
    handler_.onPeriod(period_.data(), frames);
    counters_.delivered(true, frames);
    deliveredNs_ = PeriodPacer::now_ns();
    behindNs_ =
        std::max<int64_t>(0, behindNs_ + deliveredNs_ - began - frames_ns(frames, config_.sampleRate));
    if (behindNs_ <= backlogLimitNs_) return;
    const auto late = static_cast<size_t>(static_cast<double>(behindNs_) * config_.sampleRate / 1e9);
    toDrop_ = late * config_.channels;
    behindNs_ = 0;
    counters_.overflow();
}

// The capture loop's poll. While the server sends tiny fragments (a source
// another client holds at a low latency) and a part of a period is
// gathered, the thread sleeps until shortly before the period is due (a
// period after the last one was handed over) and then takes every fragment
// that came meanwhile at once, instead of waking for each one. It sleeps
// only when nothing is ready (a backlog is taken at once), and no longer
// than libpulse's own timers allow.
int PulseStream::pollCapture(struct pollfd *fds, unsigned long count, int timeoutMs, void *self) {
    auto &s = *static_cast<PulseStream *>(self);
    if (timeoutMs == 0 || s.gathered_ == 0 || !s.tinyFragments() ||
        s.stopping_.load(std::memory_order_relaxed))
        return poll(fds, count, timeoutMs);
    const int64_t now = PeriodPacer::now_ns();
    int64_t until = s.deliveredNs_ + s.periodNs_ - kEarlyWakeNs;
    if (timeoutMs > 0) until = std::min(until, now + int64_t{timeoutMs} * 1000000);
    if (until <= now) return poll(fds, count, timeoutMs);
    if (const int ready = poll(fds, count, 0)) return ready;
    sleep_until(until);
    if (timeoutMs > 0)
        timeoutMs = static_cast<int>(std::max<int64_t>(0, timeoutMs - (until - now) / 1000000));
    return poll(fds, count, timeoutMs);
}

// Renders what the server has room for, up to a period at a time, the
// moment it asks: rendering ahead would leave the audio waiting in the
// server's queue, and waiting for room for a whole period would keep the
// host's FIFO deeper by up to a period.
void PulseStream::feedPlayback() {
    const size_t frameBytes = sizeof(int16_t) * config_.channels;
    while (!stopping_.load(std::memory_order_relaxed) && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        const size_t writable = pa_stream_writable_size(stream_);
        if (writable == static_cast<size_t>(-1)) return;
        const size_t samples = std::min(writable / frameBytes * config_.channels, periodSamples_);
        if (samples == 0 || !renderInto(samples)) return;
    }
}

// Has the handler render up to `samples` samples into libpulse's buffer and
// writes them; false when libpulse had no buffer for them.
bool PulseStream::renderInto(size_t samples) {
    void *data = nullptr;
    size_t bytes = samples * sizeof(int16_t);
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data) return false;
    const size_t channels = config_.channels;
    samples = std::min(samples, bytes / (sizeof(int16_t) * channels) * channels);
    if (samples == 0) {
        pa_stream_cancel_write(stream_);
        return false;
    }
    auto *pcm = static_cast<int16_t *>(data);
    memset(pcm, 0, samples * sizeof(int16_t));
    const auto frames = static_cast<uint32_t>(samples / channels);
    handler_.onPeriod(pcm, frames);
    pa_stream_write(stream_, pcm, samples * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
    counters_.delivered(false, frames);
    return true;
}

}  // namespace dravik::platform::pulse
