// A stream of the platform layer below the sound library, for tests that
// drive a device provider directly: one unit on one device direction, PCM16
// of one or more channels, whose callback counts the frames and periods,
// notes when they ran, and calls an optional hook (on the provider's I/O
// thread). Playback may play a counting sequence; capture may keep what it
// got (the first channel).
#ifndef DRAVIK_TESTS_PLATFORM_STREAM_H
#define DRAVIK_TESTS_PLATFORM_STREAM_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "dravikplatform/platform.h"

namespace sound_test {

// The platform's devices, from a fresh enumeration, in its order.
inline std::vector<PlatDeviceId> device_ids() {
    uint32_t size = 0;
    if (plat_hardware_get_property_info(PLAT_HARDWARE_PROPERTY_DEVICES, &size, nullptr) != PLAT_OK) return {};
    std::vector<PlatDeviceId> ids(size / sizeof(PlatDeviceId));
    if (plat_hardware_get_property(PLAT_HARDWARE_PROPERTY_DEVICES, &size, ids.data()) != PLAT_OK) return {};
    ids.resize(size / sizeof(PlatDeviceId));
    return ids;
}

// A text property of device `id` (its UID, name, ...); "" when it has none.
inline std::string text_property(PlatDeviceId id, PlatPropertyId property) {
    PlatStringRef string = nullptr;
    uint32_t size = sizeof string;
    if (plat_device_get_property(id, 0, 0, property, &size, &string) != PLAT_OK) return "";
    char text[4096] = "";
    plat_string_get_cstring(string, text, sizeof text, PLAT_ENCODING_UTF8);
    plat_release(string);
    return text;
}

// The channels of device `id` in one direction, summed over its buffers.
inline uint32_t channels(PlatDeviceId id, bool isInput) {
    alignas(PlatBufferList) unsigned char room[512];
    uint32_t size = sizeof room;
    if (plat_device_get_property(id, 0, isInput, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION, &size, room) !=
        PLAT_OK)
        return 0;
    const auto *list = reinterpret_cast<const PlatBufferList *>(room);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i) sum += list->mBuffers[i].mNumberChannels;
    return sum;
}

// The id of the device whose UID is `uid`, from a fresh enumeration; 0 when none.
inline PlatDeviceId device_with_uid(const std::string &uid) {
    for (PlatDeviceId id : device_ids())
        if (text_property(id, PLAT_DEVICE_PROPERTY_UID) == uid) return id;
    return 0;
}

class PlatformStream {
   public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t kMaxFrames = 4096;  // the most a period may have

    PlatformStream(PlatDeviceId device, bool isInput, double rate, uint32_t channels = 1)
        : device_(device), isInput_(isInput), channels_(channels), scratch_(size_t{kMaxFrames} * channels) {
        const PlatComponentDescription any{0, 0, 0, 0, 0};
        if (plat_open_component(plat_find_next_component(nullptr, &any), &unit_) != 0) unit_ = nullptr;
        ok_ = unit_ && plat_unit_initialize(unit_) == PLAT_OK && enable(isInput) &&
              plat_unit_set_property(unit_, PLAT_UNIT_PROPERTY_CURRENT_DEVICE, PLAT_SCOPE_GLOBAL, 0, &device,
                                     sizeof device) == PLAT_OK &&
              set_format(rate) && set_callback();
    }
    ~PlatformStream() {
        if (unit_) plat_close_component(unit_);
    }
    PlatformStream(const PlatformStream &) = delete;
    PlatformStream &operator=(const PlatformStream &) = delete;

    // Whether the unit was set up; start and stop return the platform's status.
    bool ok() const { return ok_; }
    PlatStatus start() { return plat_output_unit_start(unit_); }
    PlatStatus stop() { return plat_output_unit_stop(unit_); }

    PlatDeviceId device() const { return device_; }
    bool isInput() const { return isInput_; }

    // Called at the end of every period, on the I/O thread; set before start.
    std::function<void()> hook;

    // Before start. Playback: every frame carries its index in the stream
    // (modulo 2^16) on every channel. Capture: keeps the first channel of up
    // to `samples` captured frames.
    void playSequence() { sequence_ = true; }
    void keepCaptured(size_t samples) { kept_.assign(samples, 0); }
    // What capture kept so far; any thread.
    std::vector<int16_t> kept() const {
        const size_t count = keptCount_.load(std::memory_order_acquire);
        return std::vector<int16_t>(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(count));
    }

    uint64_t frames() const { return frames_.load(); }
    uint64_t periods() const { return periods_.load(); }
    // The fewest and the most frames of any one period so far.
    uint32_t fewestFrames() const { return fewest_.load(); }
    uint32_t mostFrames() const { return most_.load(); }
    // Frames after the first period, and the time from the first period to the last.
    uint64_t framesAfterFirst() const { return frames_.load() - firstFrames_.load(); }
    double secondsAfterFirst() const {
        return std::chrono::duration<double>(Clock::time_point(Clock::duration(last_.load())) -
                                             Clock::time_point(Clock::duration(first_.load())))
            .count();
    }

   private:
    bool enable(bool isInput) {
        if (!isInput) return true;
        const uint32_t on = 1, off = 0;
        return plat_unit_set_property(unit_, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_INPUT, 1, &on,
                                      sizeof on) == PLAT_OK &&
               plat_unit_set_property(unit_, PLAT_UNIT_PROPERTY_ENABLE_IO, PLAT_SCOPE_OUTPUT, 0, &off,
                                      sizeof off) == PLAT_OK;
    }
    bool set_format(double rate) {
        const PlatStreamFormat format{rate,
                                      PLAT_FORMAT_LINEAR_PCM,
                                      PLAT_FORMAT_FLAG_SIGNED_INTEGER | PLAT_FORMAT_FLAG_PACKED,
                                      2 * channels_,
                                      1,
                                      2 * channels_,
                                      channels_,
                                      16,
                                      0};
        return plat_unit_set_property(unit_, PLAT_UNIT_PROPERTY_STREAM_FORMAT,
                                      isInput_ ? PLAT_SCOPE_OUTPUT : PLAT_SCOPE_INPUT, isInput_ ? 1 : 0,
                                      &format, sizeof format) == PLAT_OK;
    }
    bool set_callback() {
        const PlatRenderCallbackStruct callback{
            isInput_ ? &PlatformStream::captured : &PlatformStream::render, this};
        return plat_unit_set_property(
                   unit_,
                   isInput_ ? PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK : PLAT_UNIT_PROPERTY_SET_RENDER_CALLBACK,
                   PLAT_SCOPE_GLOBAL, 0, &callback, sizeof callback) == PLAT_OK;
    }

    void period(uint32_t frames) {
        const int64_t now = Clock::now().time_since_epoch().count();
        if (periods_.fetch_add(1) == 0) {
            first_ = now;
            firstFrames_ = frames;
        }
        last_ = now;
        frames_ += frames;
        fewest_ = std::min(fewest_.load(), frames);  // one I/O thread: no race between load and store
        most_ = std::max(most_.load(), frames);
        if (hook) hook();
    }

    void fill(int16_t *samples, uint32_t frames) {
        for (uint32_t f = 0; f < frames; ++f, ++played_)
            for (uint32_t c = 0; c < channels_; ++c)
                samples[f * channels_ + c] = static_cast<int16_t>(played_);
    }

    void keep(const int16_t *samples, uint32_t frames) {
        size_t count = keptCount_.load(std::memory_order_relaxed);  // written by this thread only
        for (uint32_t f = 0; f < frames && count < kept_.size(); ++f) kept_[count++] = samples[f * channels_];
        keptCount_.store(count, std::memory_order_release);
    }

    static PlatStatus render(void *self, uint32_t *, const PlatTimeStamp *, uint32_t, uint32_t frames,
                             PlatBufferList *list) {
        auto &s = *static_cast<PlatformStream *>(self);
        memset(list->mBuffers[0].mData, 0, list->mBuffers[0].mDataByteSize);
        if (s.sequence_) s.fill(static_cast<int16_t *>(list->mBuffers[0].mData), frames);
        s.period(frames);
        return PLAT_OK;
    }

    static PlatStatus captured(void *self, uint32_t *flags, const PlatTimeStamp *when, uint32_t bus,
                               uint32_t frames, PlatBufferList *) {
        auto &s = *static_cast<PlatformStream *>(self);
        const uint32_t bytes = static_cast<uint32_t>(s.scratch_.size() * sizeof(int16_t));
        PlatBufferList list{1, {{s.channels_, bytes, s.scratch_.data()}}};
        const PlatStatus status = plat_unit_render(s.unit_, flags, when, bus, frames, &list);
        if (status == PLAT_OK) s.keep(s.scratch_.data(), frames);
        s.period(frames);
        return status;
    }

    const PlatDeviceId device_;
    const bool isInput_;
    const uint32_t channels_;
    std::vector<int16_t> scratch_;  // capture: one period, I/O thread only
    bool sequence_ = false;
    uint64_t played_ = 0;  // playback: frames of the sequence so far, I/O thread only
    std::vector<int16_t> kept_;
    std::atomic<size_t> keptCount_{0};
    PlatUnit unit_ = nullptr;
    bool ok_ = false;
    std::atomic<uint64_t> frames_{0}, periods_{0}, firstFrames_{0};
    std::atomic<int64_t> first_{0}, last_{0};  // steady clock ticks
    std::atomic<uint32_t> fewest_{UINT32_MAX}, most_{0};
};

}  // namespace sound_test

#endif
