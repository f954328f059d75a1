// Capture and playback streams: open, set up, start and stop, the two audio
// callbacks, and the host's data calls.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "sound_state.h"

using dravik::sound::CriticalRegion;
using dravik::sound::fifo_length;
using dravik::sound::fifo_store;
using dravik::sound::fifo_take;
using dravik::sound::g_sound;
using dravik::sound::kCaptureBytes;
using dravik::sound::kFrameSize;
using dravik::sound::log_format;
using dravik::sound::log_line;
using dravik::sound::log_text;

extern "C" {
const int32_t FRAMESIZE = kFrameSize;
}

namespace {

void close_unit(PlatUnit &unit) {
    if (unit) plat_close_component(unit);
    unit = nullptr;
}

void note_skipped() { g_sound.m_Skipped.fetch_add(1, std::memory_order_relaxed); }

// Enters the region of a FIFO for one operation. False without the FIFO, or
// when the region cannot be entered: the operation is then skipped, and counted.
bool enter_fifo(CriticalRegion &region, const SampleQueue *queue) DRAVIK_TRY_ACQUIRE(true, region) {
    if (!queue) return false;
    if (region.enter()) return true;
    note_skipped();
    return false;
}

// Puts `block` (NULL: none) in place of the capture buffer's block; returns the old one.
void *swap_capture_block(void *block, uint32_t channels) DRAVIK_REQUIRES(g_sound.m_CRIDIn) {
    void *old = g_sound.m_buffers.mBuffers[0].mData;
    if (block)
        g_sound.m_buffers = PlatBufferList{1, {{channels, kCaptureBytes, block}}};
    else
        g_sound.m_buffers.mBuffers[0].mData = nullptr;
    return old;
}

// Set-up swaps the capture buffer inside the capture region, since the unit
// of a failed stop may still run. False, with nothing changed, when the
// region cannot be entered.
bool install_capture_block(void *block, uint32_t channels, void *&old) {
    if (!g_sound.m_CRIDIn.enter()) return false;
    old = swap_capture_block(block, channels);
    g_sound.m_CRIDIn.exit();
    return true;
}

// A stopped unit runs no callback, so its capture block is taken out without the region.
void *remove_capture_block_of_stopped_unit() DRAVIK_NO_THREAD_SAFETY_ANALYSIS {
    return swap_capture_block(nullptr, 0);
}

// Takes the capture block out for release, inside the capture region. When
// the region cannot be entered the block is taken out only if the unit
// stopped; otherwise it stays for the callbacks of the running unit (the next
// set-up or sound_cleanup releases it) and NULL is returned.
void *remove_capture_block(bool unitStopped) {
    if (g_sound.m_CRIDIn.enter()) {
        void *old = swap_capture_block(nullptr, 0);
        g_sound.m_CRIDIn.exit();
        return old;
    }
    return unitStopped ? remove_capture_block_of_stopped_unit() : nullptr;
}

// The record whose UID equals `uid`; a NULL `uid` matches none.
DeviceInfo *find_by_uid(DeviceInfo *head, const char *uid, bool printVisited) {
    for (; head; head = head->nextDevice) {
        if (printVisited) log_line(head->uid);
        if (uid && !strcmp(head->uid, uid)) return head;
    }
    return nullptr;
}

const char *printable(const char *uid) { return uid ? uid : "(null)"; }

// Opens a device output unit. On success a unit already in `slot` is stopped
// and released before the new one takes its place; on failure `slot` is kept.
bool open_unit(PlatComponent component, PlatUnit &slot) {
    PlatUnit fresh = nullptr;
    if (plat_open_component(component, &fresh) != PLAT_OK || !fresh) return false;
    close_unit(slot);
    slot = fresh;
    return true;
}

PlatComponent find_output_unit() {
    const PlatComponentDescription wanted{PLAT_UNIT_TYPE_OUTPUT, PLAT_UNIT_SUBTYPE_DEVICE_OUTPUT,
                                          PLAT_UNIT_MANUFACTURER_SYSTEM, 0, 0};
    return plat_find_next_component(nullptr, &wanted);
}

// Opens, initialises and (for capture) enables input on a unit; prints the
// failing step's message. The device is selected by the caller.
bool open_stream_unit(PlatUnit &unit) {
    PlatComponent component = find_output_unit();
    if (!component) {
        log_line("Audio error: Could not find component");
        return false;
    }
    if (!open_unit(component, unit)) {
        log_line("Audio error: Could not open component");
        return false;
    }
    if (plat_unit_initialize(unit) != PLAT_OK) {
        log_line("Audio error: Could not initialize audio unit");
        return false;
    }
    return true;
}

bool set_enable_io(PlatUnit unit, uint32_t scope, uint32_t element, uint32_t enable) {
    return plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_ENABLE_IO, scope, element, &enable,
                                  sizeof enable) == PLAT_OK;
}

bool set_current_device(PlatUnit unit, const DeviceInfo &device) {
    return plat_unit_set_property(unit, PLAT_UNIT_PROPERTY_CURRENT_DEVICE, PLAT_SCOPE_GLOBAL, 0,
                                  &device.deviceId, sizeof device.deviceId) == PLAT_OK;
}

void fill_format(PlatStreamFormat &format, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    const uint32_t bytesPerFrame = bitsPerSample / 8 * channels;
    format.mSampleRate = static_cast<double>(sampleRate);
    format.mFormatID = PLAT_FORMAT_LINEAR_PCM;
    format.mFormatFlags = PLAT_FORMAT_FLAG_SIGNED_INTEGER | PLAT_FORMAT_FLAG_PACKED;
    format.mBytesPerPacket = bytesPerFrame;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = bytesPerFrame;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = bitsPerSample;
}

// The text of each set-up step's failure, per direction.
struct SetupTexts {
    const char *getFormat;
    const char *setFormat;
    const char *setCallback;
    const char *setFrameSize;
    const char *done;
};

const SetupTexts kRecordTexts{
    "Audio error: Could not get streaming format for recording\n",
    "Audio error: Could not set streaming format for recording\n",
    "Audio error: Could not set callback for recording\n",
    "Audio error: Could not set framesize for recording\n",
    "Input device setup\n",
};

// The render-callback text ends in "/n" and no line break.
const SetupTexts kPlaybackTexts{
    "Audio error: Could not retrieve streaming format for playback\n",
    "Audio error: Could not set streaming format for playback\n",
    "Audio error: Could not set render callback for playback/n",
    "Audio error: Could not set framesize for playback\n",
    "Output device setup\n",
};

// A scope and element of a unit.
struct UnitElement {
    uint32_t scope = 0;
    uint32_t element = 0;
};

// What a set-up does, per direction.
struct SetupPlan {
    PlatUnit unit = nullptr;
    UnitElement deviceSide;  // whose format is fetched
    UnitElement clientSide;  // where the client's format is set
    uint32_t callbackProperty = 0;
    PlatRenderCallback callback = nullptr;
    const DeviceInfo *device = nullptr;  // the active device, asked for its frame size
    PlatBool isInput = 0;
    const SetupTexts *texts = nullptr;
};

SetupPlan record_plan() {
    SetupPlan plan;
    plan.unit = g_sound.m_auInput;
    plan.deviceSide = {PLAT_SCOPE_INPUT, 1};
    plan.clientSide = {PLAT_SCOPE_OUTPUT, 1};
    plan.callbackProperty = PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK;
    plan.callback = inputCallback;
    plan.device = g_sound.m_ActiveInputDevice;
    plan.isInput = 1;
    plan.texts = &kRecordTexts;
    return plan;
}

SetupPlan playback_plan() {
    SetupPlan plan;
    plan.unit = g_sound.m_auOutput;
    plan.deviceSide = {PLAT_SCOPE_OUTPUT, 0};
    plan.clientSide = {PLAT_SCOPE_INPUT, 0};
    plan.callbackProperty = PLAT_UNIT_PROPERTY_SET_RENDER_CALLBACK;
    plan.callback = outputCallback;
    plan.device = g_sound.m_ActiveOutputDevice;
    plan.isInput = 0;
    plan.texts = &kPlaybackTexts;
    return plan;
}

// Steps 1 to 6 of either set-up: format, callback and device frame size.
bool setup_stream(const SetupPlan &plan, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    if (!plan.unit) {
        log_line("Audio error: Device not initialized yet!");
        return false;
    }
    PlatStreamFormat format{};
    uint32_t size = sizeof format;
    if (plat_unit_get_property(plan.unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, plan.deviceSide.scope,
                               plan.deviceSide.element, &format, &size) != PLAT_OK) {
        log_text(plan.texts->getFormat);
        return false;
    }
    fill_format(format, sampleRate, bitsPerSample, channels);
    if (plat_unit_set_property(plan.unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, plan.clientSide.scope,
                               plan.clientSide.element, &format, sizeof format) != PLAT_OK) {
        log_text(plan.texts->setFormat);
        return false;
    }
    const PlatRenderCallbackStruct callback{plan.callback, nullptr};
    if (plat_unit_set_property(plan.unit, plan.callbackProperty, PLAT_SCOPE_GLOBAL, 0, &callback,
                               sizeof callback) != PLAT_OK) {
        log_text(plan.texts->setCallback);
        return false;
    }
    // Without an active device (a set-up after a failed open) the platform refuses id 0.
    const PlatDeviceId deviceId = plan.device ? plan.device->deviceId : 0;
    const uint32_t frames = kFrameSize;
    if (plat_device_set_property(deviceId, nullptr, 0, plan.isInput, PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE,
                                 sizeof frames, &frames) != PLAT_OK) {
        log_text(plan.texts->setFrameSize);
        return false;
    }
    return true;
}

// The capture period inside the capture region: render into the capture
// buffer and queue what was rendered (at most the buffer's room).
PlatStatus capture_period(uint32_t *flags, const PlatTimeStamp *timeStamp, uint32_t bus, uint32_t frameCount)
    DRAVIK_REQUIRES(g_sound.m_CRIDIn) {
    PlatBuffer &block = g_sound.m_buffers.mBuffers[0];
    if (!block.mData) return PLAT_OK;  // stopped: the buffer was released
    const PlatStatus status =
        plat_unit_render(g_sound.m_auInput, flags, timeStamp, bus, frameCount, &g_sound.m_buffers);
    if (status == PLAT_OK && g_sound.m_QueueIn) {
        const uint32_t room = block.mDataByteSize / sizeof(int16_t);
        fifo_store(*g_sound.m_QueueIn, static_cast<const int16_t *>(block.mData),
                   static_cast<int32_t>(std::min(frameCount, room)));
    }
    return status;
}

}  // namespace

namespace dravik::sound {

// The capture buffer is released outside its region: with both units closed
// no callback can run.
void end_streams() DRAVIK_NO_THREAD_SAFETY_ANALYSIS {
    close_unit(g_sound.m_auInput);
    close_unit(g_sound.m_auOutput);
    free(g_sound.m_buffers.mBuffers[0].mData);
    g_sound.m_buffers = PlatBufferList{0, {{0, 0, nullptr}}};
    g_sound.m_ActiveInputDevice = nullptr;
    g_sound.m_ActiveOutputDevice = nullptr;
}

}  // namespace dravik::sound

extern "C" {

int32_t sound_initRecord(const char *uid) {
    DeviceInfo *device = find_by_uid(g_sound.m_InputDevices, uid, false);
    if (!device) {
        log_format("Audio error: Device '%s' not found\n", printable(uid));
        return 0;
    }
    if (!open_stream_unit(g_sound.m_auInput)) return 0;
    if (!set_enable_io(g_sound.m_auInput, PLAT_SCOPE_INPUT, 1, 1) ||
        !set_enable_io(g_sound.m_auInput, PLAT_SCOPE_OUTPUT, 0, 0)) {
        log_line("Audio error: Could not set enableIO property");
        return 0;
    }
    if (!set_current_device(g_sound.m_auInput, *device)) {
        log_line("Audio error: Could not set device for output");
        return 0;
    }
    g_sound.m_ActiveInputDevice = device;
    log_format("Input device '%s' ready\n", uid);
    return 1;
}

int32_t sound_initPlayback(const char *uid) {
    DeviceInfo *device = find_by_uid(g_sound.m_OutputDevices, uid, true);
    if (!device) {
        log_format("Audio error: Device '%s' not found\n", printable(uid));
        return 0;
    }
    if (!open_stream_unit(g_sound.m_auOutput)) return 0;
    if (!set_current_device(g_sound.m_auOutput, *device)) {
        log_line("Audio error: Could not set device for audio unit");
        return 0;
    }
    g_sound.m_ActiveOutputDevice = device;
    log_format("Output device '%s' ready\n", uid);
    return 1;
}

int32_t sound_setupRecordDevice(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    if (!setup_stream(record_plan(), sampleRate, bitsPerSample, channels)) return 0;
    // A new zeroed block each time; the one it replaces is released.
    void *block = calloc(1, kCaptureBytes);
    if (!block) {
        log_line("Audio error: Could not allocate the capture buffer");
        return 0;
    }
    void *old = nullptr;
    if (!install_capture_block(block, channels, old)) {
        free(block);
        log_line("Audio error: Could not install the capture buffer");
        return 0;
    }
    free(old);
    log_text(kRecordTexts.done);
    return 1;
}

int32_t sound_setupPlaybackDevice(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    if (!setup_stream(playback_plan(), sampleRate, bitsPerSample, channels)) return 0;
    log_text(kPlaybackTexts.done);
    return 1;
}

int32_t sound_record(void) {
    if (plat_output_unit_start(g_sound.m_auInput) != PLAT_OK) {
        log_line("Audio error: Could not start recording");
        return 0;
    }
    log_line("Recording");
    return 1;
}

int32_t sound_play(void) {
    if (plat_output_unit_start(g_sound.m_auOutput) != PLAT_OK) {
        log_line("Audio error: Could not start playback");
        return 0;
    }
    log_line("Playing");
    return 1;
}

void sound_exitRecord(void) {
    if (!g_sound.m_auInput) return;
    const bool stopped = plat_output_unit_stop(g_sound.m_auInput) == PLAT_OK;
    if (!stopped) log_line("Audio error: Could not stop recording");
    free(remove_capture_block(stopped));
    log_line("Recording stopped");
}

void sound_exitPlayback(void) {
    if (!g_sound.m_auOutput) return;
    if (plat_output_unit_stop(g_sound.m_auOutput) != PLAT_OK)
        log_line("Audio error: Could not stop playback");
    log_line("Playback stopped");
}

int32_t inputCallback(void *reference, uint32_t *flags, const PlatTimeStamp *timeStamp, uint32_t bus,
                      uint32_t frameCount, PlatBufferList *bufferList) {
    (void)reference;
    (void)bufferList;
    // One region hold covers the render and the enqueue, so the capture
    // buffer cannot be swapped or released in between. Without the region
    // the period is dropped.
    if (!g_sound.m_CRIDIn.enter()) {
        note_skipped();
        return PLAT_OK;
    }
    const PlatStatus status = capture_period(flags, timeStamp, bus, frameCount);
    g_sound.m_CRIDIn.exit();
    if (status != PLAT_OK)
        log_format("Audio error: AudioUnitRender failed. %i - %i - %s - %s\n", static_cast<int>(frameCount),
                   static_cast<int>(status), plat_status_error_string(status),
                   plat_status_comment_string(status));
    return status;
}

int32_t outputCallback(void *reference, uint32_t *flags, const PlatTimeStamp *timeStamp, uint32_t bus,
                       uint32_t frameCount, PlatBufferList *bufferList) {
    (void)reference;
    (void)flags;
    (void)timeStamp;
    (void)bus;
    PlatBuffer &out = bufferList->mBuffers[0];
    auto *samples = static_cast<int16_t *>(out.mData);
    const uint32_t frames = std::min<uint32_t>(frameCount, out.mDataByteSize / sizeof(int16_t));
    // Without the region (or without a FIFO) the period plays silence.
    if (!g_sound.m_CRIDOut.enter()) {
        memset(samples, 0, sizeof(int16_t) * frames);
        note_skipped();
        return PLAT_OK;
    }
    if (g_sound.m_QueueOut)
        fifo_take(*g_sound.m_QueueOut, samples, static_cast<int32_t>(frames));
    else
        memset(samples, 0, sizeof(int16_t) * frames);
    g_sound.m_CRIDOut.exit();
    return PLAT_OK;
}

int32_t sound_inputData(int16_t *samples, int32_t count) {
    if (!enter_fifo(g_sound.m_CRIDIn, g_sound.m_QueueIn)) {
        if (count > 0) memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(count));
        return 0;
    }
    fifo_take(*g_sound.m_QueueIn, samples, count);
    g_sound.m_CRIDIn.exit();
    return 1;
}

int32_t sound_outputData(const int16_t *samples, int32_t count) {
    if (!enter_fifo(g_sound.m_CRIDOut, g_sound.m_QueueOut)) return 0;
    fifo_store(*g_sound.m_QueueOut, samples, count);
    g_sound.m_CRIDOut.exit();
    return 1;
}

int32_t sound_getRecordBufferlen(void) {
    if (!enter_fifo(g_sound.m_CRIDIn, g_sound.m_QueueIn)) return 0;
    const int32_t length = fifo_length(*g_sound.m_QueueIn);
    g_sound.m_CRIDIn.exit();
    return length;
}

int32_t sound_getPlayBufferlen(void) {
    if (!enter_fifo(g_sound.m_CRIDOut, g_sound.m_QueueOut)) return 0;
    const int32_t length = fifo_length(*g_sound.m_QueueOut);
    g_sound.m_CRIDOut.exit();
    return length;
}

int64_t sound_getSkippedOperations(void) { return g_sound.m_Skipped.load(std::memory_order_relaxed); }

int32_t AudioConverterProc(void *converter, int32_t second, ...) {
    (void)converter;
    log_format("Convert: %i\n", static_cast<int>(second));
    return 0;
}

}  // extern "C"
