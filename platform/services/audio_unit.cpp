// The device output unit. Properties are plain fields set on the host
// thread; start takes a snapshot of them into one run object per enabled
// direction, so the audio thread reads only its run object.
#include "dravikplatform/audio_unit.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "providers/provider.h"
#include "services/faults.h"

// Implements the device output unit as a C interface over PlatUnitRecord. A client finds and opens
// the component, sets properties, initializes, then starts; start builds one run object for each
// enabled direction and hands it to the active provider as its period handler. For each period the
// provider calls onPeriod, which calls the client: capture lends its samples to plat_unit_render
// during that callback, playback lends a scratch buffer and copies it out afterwards. A property
// set while the unit runs takes effect only after a stop and a new start. Each entry point asks
// injected_fault before it does anything else.
struct PlatComponentRecord {
    PlatComponentDescription description;
};

namespace {

using namespace dravik::platform;

// The only component there is: find returns its address and open accepts no other, so it is
// recognized by address and not by its contents.
PlatComponentRecord g_deviceOutputUnit{
    {PLAT_UNIT_TYPE_OUTPUT, PLAT_UNIT_SUBTYPE_DEVICE_OUTPUT, PLAT_UNIT_MANUFACTURER_SYSTEM, 0, 0}};

constexpr uint32_t kCaptureElement = 1;
constexpr uint32_t kPlaybackElement = 0;
// Limit that start_run enforces, 8 bytes for each channel. The widest sample is_supported lets in
// has 32 bits, so 4 bytes.
constexpr uint32_t kMaxBytesPerFrame = kMaxStreamChannels * 8;

// Interleaved stereo PCM16 at 48 kHz: 2 channels of 2 bytes give 4 bytes a frame, so is_pcm16
// holds and an unset format is copied straight through.
PlatStreamFormat default_format() {
    return PlatStreamFormat{48000.0,
                            PLAT_FORMAT_LINEAR_PCM,
                            PLAT_FORMAT_FLAG_SIGNED_INTEGER | PLAT_FORMAT_FLAG_PACKED,
                            4,
                            1,
                            4,
                            2,
                            16,
                            0};
}

// steady_clock does not move when the wall clock is set, so the times of successive periods never
// go backwards.
uint64_t host_time_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Client formats that map one to one onto the provider's interleaved PCM16.
bool is_pcm16(const PlatStreamFormat &format, uint32_t channels) {
    // Stereo needs 2 * 2 = 4 bytes a frame. 16-bit mono padded to 4 bytes fails, as 4 is not 2 *
    // 1, and a plain memcpy would put its samples in the wrong places.
    return format.mBitsPerChannel == 16 && format.mBytesPerFrame == 2 * channels;
}

uint32_t stream_channels(const PlatStreamFormat &format) {
    return std::max<uint32_t>(1, format.mChannelsPerFrame);
}

// Capture side: keeps the provider's period reachable while the client's callback runs, so that
// render can copy from it without a buffer in between.
class CaptureRun final : public PeriodHandler {
   public:
    CaptureRun(const PlatRenderCallbackStruct &callback, const PlatStreamFormat &format)
        : callback_(callback), format_(format), channels_(stream_channels(format)) {}

    PlatStatus onPeriod(int16_t *samples, uint32_t frames) override {
        period_ = samples;
        periodFrames_ = frames;
        uint32_t flags = 0;
        const PlatTimeStamp when{sampleTime_, host_time_ns(), 1, 0};
        PlatStatus status = PLAT_OK;
        // The callback gets no buffer list. It fetches the samples by calling plat_unit_render,
        // which ends in render below while period_ is still set.
        if (callback_.inputProc)
            status = callback_.inputProc(callback_.inputProcRefCon, &flags, &when, kCaptureElement, frames,
                                         nullptr);
        // A render that comes after the callback finds null and gets PLAT_ERR_NOT_RENDERING
        // instead of reading samples that are no longer lent.
        period_ = nullptr;
        // Advances even when the callback fails, so the next time stamp still matches the stream
        // position: 960 after two periods of 480 frames.
        sampleTime_ += frames;
        return status;
    }

    // Copies from the start of the period and keeps no read position, so two renders in one
    // callback get the same samples.
    PlatStatus render(uint32_t bus, uint32_t frames, PlatBufferList *list) const {
        if (!period_) return PLAT_ERR_NOT_RENDERING;
        if (bus != kCaptureElement || !list || list->mNumberBuffers < 1 || !list->mBuffers[0].mData)
            return PLAT_ERR_PARAM;
        if (frames > periodFrames_) return PLAT_ERR_TOO_MANY_FRAMES;
        // 64 bits wide, so the product cannot wrap and pass the size test below. 480 frames of 4
        // bytes need 1920 bytes.
        const uint64_t bytes = uint64_t{frames} * format_.mBytesPerFrame;
        if (bytes > list->mBuffers[0].mDataByteSize) return PLAT_ERR_TOO_MANY_FRAMES;
        // Only PCM16 matches the provider's samples byte for byte; other formats get zero bytes of
        // the length asked for.
        if (is_pcm16(format_, channels_))
            memcpy(list->mBuffers[0].mData, period_, static_cast<size_t>(bytes));
        else
            memset(list->mBuffers[0].mData, 0, static_cast<size_t>(bytes));
        return PLAT_OK;
    }

    std::unique_ptr<ProviderStream> stream;

   private:
    const PlatRenderCallbackStruct callback_;
    const PlatStreamFormat format_;
    const uint32_t channels_;
    const int16_t *period_ = nullptr;  // audio thread only, set during a period
    uint32_t periodFrames_ = 0;
    double sampleTime_ = 0.0;
};

// Playback side: the client writes to scratch_ in its own format, not to the device's samples. The
// buffer is allocated once for kMaxPeriodFrames, so onPeriod allocates nothing itself and relies
// on the provider asking for no more frames than that.
class PlaybackRun final : public PeriodHandler {
   public:
    PlaybackRun(const PlatRenderCallbackStruct &callback, const PlatStreamFormat &format)
        : callback_(callback),
          format_(format),
          channels_(stream_channels(format)),
          scratch_(size_t{kMaxPeriodFrames} * std::max<uint32_t>(1, format.mBytesPerFrame)) {}

    PlatStatus onPeriod(int16_t *samples, uint32_t frames) override {
        const uint32_t bytes = frames * format_.mBytesPerFrame;
        // Cleared for each period, so a PCM16 client that writes nothing, or only a part, plays
        // silence there and not the previous period.
        memset(scratch_.data(), 0, bytes);
        PlatBufferList list{1, {{format_.mChannelsPerFrame, bytes, scratch_.data()}}};
        uint32_t flags = 0;
        const PlatTimeStamp when{sampleTime_, host_time_ns(), 1, 0};
        PlatStatus status = PLAT_OK;
        if (callback_.inputProc)
            status = callback_.inputProc(callback_.inputProcRefCon, &flags, &when, kPlaybackElement, frames,
                                         &list);
        // Runs whatever status the callback returned. The length is the one worked out above, so a
        // size the client changes in the list has no effect. With a format other than PCM16,
        // samples stays as the provider passed it.
        if (is_pcm16(format_, channels_)) memcpy(samples, scratch_.data(), bytes);
        sampleTime_ += frames;
        return status;
    }

    std::unique_ptr<ProviderStream> stream;

   private:
    const PlatRenderCallbackStruct callback_;
    const PlatStreamFormat format_;
    const uint32_t channels_;
    std::vector<uint8_t> scratch_;
    double sampleTime_ = 0.0;
};

}  // namespace

// State behind a PlatUnit handle. Outside start_run, a non-null capture or playback means that
// this direction was started and that its stream is set.
struct PlatUnitRecord {
    static constexpr uint32_t kMagic = 0x554E4954;  // "UNIT"
    uint32_t magic = kMagic;
    bool initialized = false;
    uint32_t enableInput = 0;
    // On from the beginning, so a capture-only client must set it to 0; otherwise start refuses
    // for want of a render callback.
    uint32_t enableOutput = 1;
    PlatDeviceId device = 0;
    // Start reads two of the four: output scope, element 1 for capture, and input scope, element 0
    // for playback. The other two can be set and read back but steer no stream.
    PlatStreamFormat formats[2][2] = {{default_format(), default_format()},
                                      {default_format(), default_format()}};  // [scope - 1][element]
    PlatRenderCallbackStruct inputCallback{nullptr, nullptr};
    PlatRenderCallbackStruct renderCallback{nullptr, nullptr};
    std::unique_ptr<CaptureRun> capture;
    std::unique_ptr<PlaybackRun> playback;
};

namespace {

bool is_unit(PlatUnit unit) { return unit && unit->magic == PlatUnitRecord::kMagic; }

// Each stream is stopped before its run is destroyed, because the stream calls into the run.
// Destruction alone would not do: members go in reverse order, so scratch_ would be freed before
// stream. Empty slots are skipped, so stopping twice does no harm.
void stop_runs(PlatUnitRecord &unit) {
    if (unit.capture) unit.capture->stream->stop();
    if (unit.playback) unit.playback->stream->stop();
    unit.capture.reset();
    unit.playback.reset();
}

// Where a property's value lives in the unit and its exact size, so that get and set share one
// lookup.
struct Field {
    void *data;
    uint32_t size;
};

// Maps property, scope and element to a field of the unit. It fills out only when it returns
// PLAT_OK.
PlatStatus locate(PlatUnitRecord &unit, uint32_t property, uint32_t scope, uint32_t element, Field &out) {
    const bool global = scope == PLAT_SCOPE_GLOBAL && element == 0;
    switch (property) {
        case PLAT_UNIT_PROPERTY_STREAM_FORMAT:
            if ((scope != PLAT_SCOPE_INPUT && scope != PLAT_SCOPE_OUTPUT) || element > 1)
                return PLAT_ERR_PARAM;
            // The test above leaves scope - 1 and element at 0 or 1, inside the 2 by 2 table.
            out = {&unit.formats[scope - 1][element], sizeof(PlatStreamFormat)};
            return PLAT_OK;
        case PLAT_UNIT_PROPERTY_SET_RENDER_CALLBACK:
            if (!global && !(scope == PLAT_SCOPE_INPUT && element == 0)) return PLAT_ERR_PARAM;
            out = {&unit.renderCallback, sizeof(PlatRenderCallbackStruct)};
            return PLAT_OK;
        case PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK:
            if (!global) return PLAT_ERR_PARAM;
            out = {&unit.inputCallback, sizeof(PlatRenderCallbackStruct)};
            return PLAT_OK;
        case PLAT_UNIT_PROPERTY_CURRENT_DEVICE:
            if (!global) return PLAT_ERR_PARAM;
            out = {&unit.device, sizeof(PlatDeviceId)};
            return PLAT_OK;
        // Each direction has one address: input scope with element 1, output scope with element 0.
        // The crossed pairs are refused.
        case PLAT_UNIT_PROPERTY_ENABLE_IO:
            if (scope == PLAT_SCOPE_INPUT && element == kCaptureElement)
                out = {&unit.enableInput, sizeof(uint32_t)};
            else if (scope == PLAT_SCOPE_OUTPUT && element == kPlaybackElement)
                out = {&unit.enableOutput, sizeof(uint32_t)};
            else
                return PLAT_ERR_PARAM;
            return PLAT_OK;
        default: return PLAT_ERR_UNKNOWN_PROPERTY;
    }
}

// Client formats that every provider runs: linear PCM of 8, 16, 24 or 32
// bits, 1 to kMaxStreamChannels channels, kMinRate to kMaxRate frames a second.
constexpr double kMinRate = 1000.0;
constexpr double kMaxRate = 384000.0;

bool is_supported(const PlatStreamFormat &format) {
    const uint32_t bits = format.mBitsPerChannel;
    return format.mFormatID == PLAT_FORMAT_LINEAR_PCM &&
           (bits == 8 || bits == 16 || bits == 24 || bits == 32) && format.mChannelsPerFrame >= 1 &&
           format.mChannelsPerFrame <= kMaxStreamChannels && format.mSampleRate >= kMinRate &&
           format.mSampleRate <= kMaxRate;
}

// A direction that is enabled has its callback: without one it was never set up.
bool callbacks_installed(const PlatUnitRecord &unit) {
    return (!unit.enableInput || unit.inputCallback.inputProc) &&
           (!unit.enableOutput || unit.renderCallback.inputProc);
}

// Reads as many bytes as the property's type has, so the caller must have checked the size.
// Properties other than the format and the device pass unchecked.
PlatStatus check_value(uint32_t property, const void *data) {
    if (property == PLAT_UNIT_PROPERTY_STREAM_FORMAT) {
        PlatStreamFormat format;
        // Copied out because the client's pointer need not be aligned for the struct.
        memcpy(&format, data, sizeof format);
        if (!is_supported(format)) return PLAT_ERR_FORMAT;
    } else if (property == PLAT_UNIT_PROPERTY_CURRENT_DEVICE) {
        PlatDeviceId id = 0;
        memcpy(&id, data, sizeof id);
        DeviceDescription description;
        if (!active_provider().findDevice(id, description)) return PLAT_ERR_BAD_DEVICE;
    }
    return PLAT_OK;
}

// Fills slot and starts its stream. After a failure the slot is empty again, which start and
// stop_runs take as not running.
template <class Run>
PlatStatus start_run(PlatUnitRecord &unit, bool isInput, const PlatRenderCallbackStruct &callback,
                     const PlatStreamFormat &format, std::unique_ptr<Run> &slot) {
    // Tested before the scratch buffer is sized from it, since is_supported looks at bits and
    // channels but not at the bytes of a frame.
    if (format.mBytesPerFrame > kMaxBytesPerFrame) return PLAT_ERR_FORMAT;
    // In place before the first period, which may run before startStream returns.
    try {
        slot = std::make_unique<Run>(callback, format);
    } catch (const std::exception &) {
        return PLAT_ERR_NO_MEMORY;
    }
    const StreamConfig config{unit.device, isInput, format.mSampleRate, stream_channels(format), format};
    std::unique_ptr<ProviderStream> stream;
    // PLAT_OK is zero, so only a failure enters the branch. The run has to go then: a filled slot
    // without a stream would make stop_runs call stop through a null pointer.
    if (PlatStatus s = active_provider().startStream(config, *slot, stream)) {
        slot.reset();
        return s;
    }
    slot->stream = std::move(stream);
    return PLAT_OK;
}

}  // namespace

extern "C" {

// With a single component, the search ends as soon as previous is given. A zero type, subtype or
// manufacturer matches anything; the rest of the description is not compared.
PlatComponent plat_find_next_component(PlatComponent previous, const PlatComponentDescription *description) {
    if (injected_fault(Call::FindNextComponent) != PLAT_OK) return nullptr;
    if (previous || !description) return nullptr;
    const PlatComponentDescription &have = g_deviceOutputUnit.description;
    auto matches = [](uint32_t wanted, uint32_t actual) { return wanted == 0 || wanted == actual; };
    if (!matches(description->componentType, have.componentType) ||
        !matches(description->componentSubType, have.componentSubType) ||
        !matches(description->componentManufacturer, have.componentManufacturer))
        return nullptr;
    return &g_deviceOutputUnit;
}

int16_t plat_open_component(PlatComponent component, PlatUnit *unit) {
    if (PlatStatus s = injected_fault(Call::OpenComponent)) return static_cast<int16_t>(s);
    if (component != &g_deviceOutputUnit || !unit) return PLAT_ERR_PARAM;
    *unit = new (std::nothrow) PlatUnitRecord;
    return *unit ? int16_t{PLAT_OK} : int16_t{-108};  // -108: out of memory, in 16 bits
}

int16_t plat_close_component(PlatUnit unit) {
    if (PlatStatus s = injected_fault(Call::CloseComponent)) return static_cast<int16_t>(s);
    if (!is_unit(unit)) return PLAT_ERR_PARAM;
    // A running unit may be closed: its streams stop before the record that owns them is freed.
    stop_runs(*unit);
    unit->magic = 0;
    delete unit;
    return PLAT_OK;
}

PlatStatus plat_unit_initialize(PlatUnit unit) {
    if (PlatStatus s = injected_fault(Call::UnitInitialize)) return s;
    if (!is_unit(unit)) return PLAT_ERR_BAD_UNIT;
    unit->initialized = true;
    return PLAT_OK;
}

PlatStatus plat_unit_get_property(PlatUnit unit, uint32_t property, uint32_t scope, uint32_t element,
                                  void *data, uint32_t *size) {
    if (PlatStatus s = injected_fault(Call::UnitGetProperty, property)) return s;
    if (!is_unit(unit)) return PLAT_ERR_BAD_UNIT;
    if (!data || !size) return PLAT_ERR_PARAM;
    Field field{};
    if (PlatStatus s = locate(*unit, property, scope, element, field)) return s;
    // The size must match exactly, so a larger buffer is refused too.
    if (*size != field.size) return PLAT_ERR_BAD_SIZE;
    memcpy(data, field.data, field.size);
    return PLAT_OK;
}

PlatStatus plat_unit_set_property(PlatUnit unit, uint32_t property, uint32_t scope, uint32_t element,
                                  const void *data, uint32_t size) {
    if (PlatStatus s = injected_fault(Call::UnitSetProperty, property)) return s;
    if (!is_unit(unit)) return PLAT_ERR_BAD_UNIT;
    if (!data) return PLAT_ERR_PARAM;
    Field field{};
    if (PlatStatus s = locate(*unit, property, scope, element, field)) return s;
    if (size != field.size) return PLAT_ERR_BAD_SIZE;
    // Comes after the size check, which ensures there are enough bytes to read, and before the
    // copy, so a refused value leaves the old one in place.
    if (PlatStatus s = check_value(property, data)) return s;
    memcpy(field.data, data, size);
    return PLAT_OK;
}

PlatStatus plat_unit_render(PlatUnit unit, uint32_t *flags, const PlatTimeStamp *timeStamp, uint32_t bus,
                            uint32_t frameCount, PlatBufferList *bufferList) {
    if (PlatStatus s = injected_fault(Call::UnitRender)) return s;
    if (!is_unit(unit)) return PLAT_ERR_BAD_UNIT;
    (void)flags;
    (void)timeStamp;
    if (!unit->capture) return PLAT_ERR_NOT_RENDERING;
    return unit->capture->render(bus, frameCount, bufferList);
}

PlatStatus plat_output_unit_start(PlatUnit unit) {
    if (PlatStatus s = injected_fault(Call::OutputUnitStart)) return s;
    if (!is_unit(unit)) return PLAT_ERR_BAD_UNIT;
    if (!unit->initialized) return PLAT_ERR_UNINITIALIZED;
    // Starting a running unit succeeds without doing anything, even if only one direction runs and
    // the other has been enabled since.
    if (unit->capture || unit->playback) return PLAT_OK;
    if (!callbacks_installed(*unit)) return PLAT_ERR_UNINITIALIZED;
    if (unit->device == 0) return PLAT_ERR_NO_DEVICE_SET;
    if (unit->enableInput) {
        PlatStatus s = start_run(*unit, true, unit->inputCallback,
                                 unit->formats[PLAT_SCOPE_OUTPUT - 1][kCaptureElement], unit->capture);
        // start_run has emptied its slot and playback has not begun, so there is nothing to undo.
        if (s != PLAT_OK) return s;
    }
    if (unit->enableOutput) {
        PlatStatus s = start_run(*unit, false, unit->renderCallback,
                                 unit->formats[PLAT_SCOPE_INPUT - 1][kPlaybackElement], unit->playback);
        if (s != PLAT_OK) {
            // Capture may be running by now. A start that fails leaves neither direction running.
            stop_runs(*unit);
            return s;
        }
    }
    return PLAT_OK;
}

PlatStatus plat_output_unit_stop(PlatUnit unit) {
    if (PlatStatus s = injected_fault(Call::OutputUnitStop)) return s;
    if (!is_unit(unit)) return PLAT_ERR_BAD_UNIT;
    stop_runs(*unit);
    return PLAT_OK;
}

}  // extern "C"
