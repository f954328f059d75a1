// Sound-server streams: connection with explicit buffer attributes, the main
// loop's side of the data flow, and the I/O thread. See pulse_stream.h.
#include "providers/pulse/pulse_stream.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace dravik::platform::pulse {
namespace {

// The ring holds this many periods (and at least kMinRingFrames frames): the
// I/O thread may fall this far behind before capture loses audio.
constexpr size_t kRingPeriods = 8;
constexpr size_t kMinRingFrames = 8192;
// The I/O thread looks at its stop flag at least this often.
constexpr int kIdleWaitMs = 100;

constexpr int16_t kSilence[512] = {};

size_t ring_samples(uint32_t periodFrames, uint32_t channels) {
    return std::max<size_t>(kRingPeriods * periodFrames, kMinRingFrames) * channels;
}

pa_channel_map channel_map(uint32_t channels) {
    pa_channel_map map;
    if (!pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT))
        pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    return map;
}

// Playback targets about two periods in all, split by the server between
// its queue and the device (PA_STREAM_ADJUST_LATENCY), is asked for data in
// the server's own steps (a quarter of the target), and starts once a period
// is queued; capture comes in fragments of one period.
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

}  // namespace

PulseStream::PulseStream(PulseConnection &connection, const StreamConfig &config, uint32_t periodFrames,
                         PeriodHandler &handler, StreamCounters &counters)
    : connection_(connection),
      config_(config),
      periodFrames_(periodFrames),
      periodSamples_(static_cast<size_t>(periodFrames) * config.channels),
      handler_(handler),
      counters_(counters),
      ring_(ring_samples(periodFrames, config.channels)),
      period_(periodSamples_) {}

PlatStatus PulseStream::start(const char *device, int timeoutMs) {
    if (!wakeThread_.valid() || !wakeLoop_.valid()) return PLAT_ERR_NO_MEMORY;
    if (!connection_.mainloop()) return PLAT_ERR_BAD_DEVICE;
    MainloopLock lock(connection_.loop);
    if (!connection_.ready()) return PLAT_ERR_BAD_DEVICE;
    if (PlatStatus s = connectStream(device)) return s;
    connection_.waitFor(
        [this] {
            connection_.loop.assertHeld();
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        timeoutMs);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        const PlatStatus status = failure();
        release();
        return status;
    }
    running_ = true;
    try {
        thread_ = std::thread(&PulseStream::run, this);
    } catch (const std::exception &) {
        release();
        return PLAT_ERR_NO_MEMORY;
    }
    return PLAT_OK;
}

// Lock held.
PlatStatus PulseStream::connectStream(const char *device) {
    const pa_sample_spec format{PA_SAMPLE_S16NE, static_cast<uint32_t>(config_.sampleRate + 0.5),
                                static_cast<uint8_t>(config_.channels)};
    if (!pa_sample_spec_valid(&format)) return PLAT_ERR_FORMAT;
    const pa_channel_map map = channel_map(config_.channels);
    stream_ = pa_stream_new(connection_.context(), config_.isInput ? "dravik capture" : "dravik playback",
                            &format, &map);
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
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(connection_.mainloop());
        renderedEvent_ = api->io_new(api, wakeLoop_.fd(), PA_IO_EVENT_INPUT, &PulseStream::onRendered, this);
        pa_stream_set_write_callback(stream_, &PulseStream::onWritable, this);
        pa_stream_set_underflow_callback(stream_, &PulseStream::onUnderflow, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::onOverflow, this);
        result =
            renderedEvent_ ? pa_stream_connect_playback(stream_, device, &attr, flags, nullptr, nullptr) : -1;
    }
    if (result < 0) {
        const PlatStatus status = failure();
        release();
        return status;
    }
    return PLAT_OK;
}

// Lock held.
PlatStatus PulseStream::failure() const {
    if (!connection_.ready()) return PLAT_ERR_BAD_DEVICE;
    switch (pa_context_errno(connection_.context())) {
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

void PulseStream::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        wakeThread_.notify();
        thread_.join();
    }
    if (!connection_.mainloop()) return;  // never connected: nothing to release
    MainloopLock lock(connection_.loop);
    release();
}

// Lock held. After it, no callback of libpulse reaches this stream.
void PulseStream::release() {
    running_ = false;
    if (renderedEvent_) {
        pa_threaded_mainloop_get_api(connection_.mainloop())->io_free(renderedEvent_);
        renderedEvent_ = nullptr;
    }
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseStream::onState(pa_stream *stream, void *self) {
    auto &s = *static_cast<PulseStream *>(self);
    s.connection_.loop.assertHeld();
    if (s.running_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && !s.ended_.exchange(true)) {
        s.counters_.failed();
        s.wakeThread_.notify();
    }
    pa_threaded_mainloop_signal(s.connection_.mainloop(), 0);
}

void PulseStream::onReadable(pa_stream *, size_t, void *self) {
    auto &s = *static_cast<PulseStream *>(self);
    s.connection_.loop.assertHeld();
    s.takeCaptured();
}

void PulseStream::onWritable(pa_stream *, size_t, void *self) {
    auto &s = *static_cast<PulseStream *>(self);
    s.connection_.loop.assertHeld();
    s.feedPlayback();
}

void PulseStream::onUnderflow(pa_stream *, void *self) {
    static_cast<PulseStream *>(self)->counters_.underflow();
}

// The server had no room for what was written: audio lost on the way out.
void PulseStream::onOverflow(pa_stream *, void *self) {
    static_cast<PulseStream *>(self)->counters_.overflow();
}

void PulseStream::onRendered(pa_mainloop_api *, pa_io_event *, int, pa_io_event_flags_t, void *self) {
    auto &s = *static_cast<PulseStream *>(self);
    s.connection_.loop.assertHeld();
    s.wakeLoop_.clear();
    s.feedPlayback();
}

// Everything the server has sent goes into the ring; a ring that is full
// (the I/O thread fell far behind) loses the rest and counts an overflow.
void PulseStream::takeCaptured() {
    bool lost = false;
    for (;;) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
        size_t samples = bytes / sizeof(int16_t);
        if (data) {
            lost |= ring_.push(static_cast<const int16_t *>(data), samples) < samples;
        } else {  // a hole in the server's record: silence keeps the timing
            while (samples > 0) {
                const size_t run = std::min(samples, std::size(kSilence));
                lost |= ring_.push(kSilence, run) < run;
                samples -= run;
            }
        }
        pa_stream_drop(stream_);
    }
    if (lost) counters_.overflow();
    if (ring_.size() >= config_.channels) wakeThread_.notify();
}

// Writes what the ring holds, up to what the server takes, then asks the I/O
// thread for the periods still missing (counting those already asked for).
void PulseStream::feedPlayback() {
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<size_t>(-1)) return;
    const size_t channels = config_.channels;
    size_t missing = writable / (sizeof(int16_t) * channels) * channels;  // samples, whole frames
    while (missing > 0 && ring_.size() > 0) {
        size_t samples = std::min(missing, ring_.size());
        void *data = nullptr;
        size_t bytes = samples * sizeof(int16_t);
        if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data) return;
        samples = std::min(samples, bytes / (sizeof(int16_t) * channels) * channels);
        if (samples == 0) {
            pa_stream_cancel_write(stream_);
            return;
        }
        ring_.pop(static_cast<int16_t *>(data), samples);
        pa_stream_write(stream_, data, samples * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
        missing -= samples;
    }
    // Exactly the frames the server still has room for are asked of the I/O
    // thread (less those already asked for): rendering more would leave the
    // rest waiting in the ring, in front of every later sample. The server's
    // queue, still about a period deep, covers the I/O thread's render.
    const size_t asked = wanted_.load(std::memory_order_acquire) * channels;
    if (missing <= asked) return;
    // The I/O thread may have pushed frames it has not yet taken off `wanted_`.
    const size_t used = ring_.size() + asked;
    const size_t room = used < ring_.capacity() ? (ring_.capacity() - used) / channels : 0;
    const size_t more = std::min((missing - asked) / channels, room);
    if (more == 0) return;
    wanted_.fetch_add(more, std::memory_order_release);
    wakeThread_.notify();
}

void PulseStream::run() {
    pthread_setname_np(pthread_self(), config_.isInput ? "dravik-capture" : "dravik-playback");
    raise_io_priority();
    while (!stopping_.load(std::memory_order_acquire) && !ended_.load(std::memory_order_acquire)) {
        if (config_.isInput ? capturePeriod() : playPeriod()) continue;
        wakeThread_.wait(kIdleWaitMs);
    }
}

// Hands over what the server has sent, up to a period at a time, as soon as
// it is there: waiting for a whole period would hold captured audio back by
// up to a period whenever the server's fragments do not line up with it.
bool PulseStream::capturePeriod() {
    const uint32_t channels = config_.channels;
    const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(ring_.size() / channels, periodFrames_));
    if (frames == 0) return false;
    ring_.pop(period_.data(), size_t{frames} * channels);
    handler_.onPeriod(period_.data(), frames);
    counters_.delivered(true, frames);
    return true;
}

// Renders the frames the main loop asked for, up to a period at a time.
bool PulseStream::playPeriod() {
    const uint32_t frames =
        static_cast<uint32_t>(std::min<size_t>(wanted_.load(std::memory_order_acquire), periodFrames_));
    if (frames == 0) return false;
    const size_t samples = size_t{frames} * config_.channels;
    memset(period_.data(), 0, samples * sizeof(int16_t));
    handler_.onPeriod(period_.data(), frames);
    ring_.push(period_.data(), samples);  // fits: the main loop asks only for what has room
    wanted_.fetch_sub(frames, std::memory_order_release);
    counters_.delivered(false, frames);
    wakeLoop_.notify();
    return true;
}

}  // namespace dravik::platform::pulse
