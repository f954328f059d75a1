// Capture and playback streams: open, set up, start and stop, the two audio
// callbacks, and the host's data calls.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "sound_state.h"

using dravik::sound::fifo_length;
using dravik::sound::fifo_store;
using dravik::sound::fifo_take;
using dravik::sound::g_sound;
using dravik::sound::kCaptureBytes;
using dravik::sound::kFrameSize;
using dravik::sound::RegionHold;

extern "C" {
const int32_t FRAMESIZE = kFrameSize;
}

namespace {

void close_unit(PlatUnit &unit) {
    if (unit) plat_close_component(unit);
    unit = nullptr;
}

// Swaps the capture buffer inside the capture region; returns the old block.
void *swap_capture_buffer(void *block, uint32_t channels) {
    RegionHold hold(g_sound.m_CRIDIn);
    void *old = g_sound.m_buffers.mBuffers[0].mData;
    if (block)
        g_sound.m_buffers = PlatBufferList{1, {{channels, kCaptureBytes, block}}};
    else
        g_sound.m_buffers.mBuffers[0].mData = nullptr;
    return old;
}

DeviceInfo *find_by_uid(DeviceInfo *head, const char *uid, bool printVisited) {
    for (; head; head = head->nextDevice) {
        if (printVisited) puts(head->uid);
        if (!strcmp(head->uid, uid)) return head;
    }
    return nullptr;
}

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
        puts("Audio error: Could not find component");
        return false;
    }
    if (!open_unit(component, unit)) {
        puts("Audio error: Could not open component");
        return false;
    }
    if (plat_unit_initialize(unit) != PLAT_OK) {
        puts("Audio error: Could not initialize audio unit");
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
        puts("Audio error: Device not initialized yet!");
        return false;
    }
    PlatStreamFormat format{};
    uint32_t size = sizeof format;
    if (plat_unit_get_property(plan.unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, plan.deviceSide.scope,
                               plan.deviceSide.element, &format, &size) != PLAT_OK) {
        fputs(plan.texts->getFormat, stdout);
        return false;
    }
    fill_format(format, sampleRate, bitsPerSample, channels);
    if (plat_unit_set_property(plan.unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, plan.clientSide.scope,
                               plan.clientSide.element, &format, sizeof format) != PLAT_OK) {
        fputs(plan.texts->setFormat, stdout);
        return false;
    }
    const PlatRenderCallbackStruct callback{plan.callback, nullptr};
    if (plat_unit_set_property(plan.unit, plan.callbackProperty, PLAT_SCOPE_GLOBAL, 0, &callback,
                               sizeof callback) != PLAT_OK) {
        fputs(plan.texts->setCallback, stdout);
        return false;
    }
    // Without an active device (a set-up after a failed open) the platform refuses id 0.
    const PlatDeviceId deviceId = plan.device ? plan.device->deviceId : 0;
    const uint32_t frames = kFrameSize;
    if (plat_device_set_property(deviceId, nullptr, 0, plan.isInput, PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE,
                                 sizeof frames, &frames) != PLAT_OK) {
        fputs(plan.texts->setFrameSize, stdout);
        return false;
    }
    return true;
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
        printf("Audio error: Device '%s' not found\n", uid);
        return 0;
    }
    if (!open_stream_unit(g_sound.m_auInput)) return 0;
    if (!set_enable_io(g_sound.m_auInput, PLAT_SCOPE_INPUT, 1, 1) ||
        !set_enable_io(g_sound.m_auInput, PLAT_SCOPE_OUTPUT, 0, 0)) {
        puts("Audio error: Could not set enableIO property");
        return 0;
    }
    if (!set_current_device(g_sound.m_auInput, *device)) {
        puts("Audio error: Could not set device for output");
        return 0;
    }
    g_sound.m_ActiveInputDevice = device;
    printf("Input device '%s' ready\n", uid);
    return 1;
}

int32_t sound_initPlayback(const char *uid) {
    DeviceInfo *device = find_by_uid(g_sound.m_OutputDevices, uid, true);
    if (!device) {
        printf("Audio error: Device '%s' not found\n", uid);
        return 0;
    }
    if (!open_stream_unit(g_sound.m_auOutput)) return 0;
    if (!set_current_device(g_sound.m_auOutput, *device)) {
        puts("Audio error: Could not set device for audio unit");
        return 0;
    }
    g_sound.m_ActiveOutputDevice = device;
    printf("Output device '%s' ready\n", uid);
    return 1;
}

int32_t sound_setupRecordDevice(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    if (!setup_stream(record_plan(), sampleRate, bitsPerSample, channels)) return 0;
    // A new zeroed block each time; the one it replaces is released.
    void *block = calloc(1, kCaptureBytes);
    if (!block) {
        puts("Audio error: Could not allocate the capture buffer");
        return 0;
    }
    free(swap_capture_buffer(block, channels));
    fputs(kRecordTexts.done, stdout);
    return 1;
}

int32_t sound_setupPlaybackDevice(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    if (!setup_stream(playback_plan(), sampleRate, bitsPerSample, channels)) return 0;
    fputs(kPlaybackTexts.done, stdout);
    return 1;
}

int32_t sound_record(void) {
    if (plat_output_unit_start(g_sound.m_auInput) != PLAT_OK) {
        puts("Audio error: Could not start recording");
        return 0;
    }
    puts("Recording");
    return 1;
}

int32_t sound_play(void) {
    if (plat_output_unit_start(g_sound.m_auOutput) != PLAT_OK) {
        puts("Audio error: Could not start playback");
        return 0;
    }
    puts("Playing");
    return 1;
}

void sound_exitRecord(void) {
    if (!g_sound.m_auInput) return;
    if (plat_output_unit_stop(g_sound.m_auInput) != PLAT_OK) puts("Audio error: Could not stop recording");
    free(swap_capture_buffer(nullptr, 0));
    puts("Recording stopped");
}

void sound_exitPlayback(void) {
    if (!g_sound.m_auOutput) return;
    if (plat_output_unit_stop(g_sound.m_auOutput) != PLAT_OK) puts("Audio error: Could not stop playback");
    puts("Playback stopped");
}

int32_t inputCallback(void *reference, uint32_t *flags, const PlatTimeStamp *timeStamp, uint32_t bus,
                      uint32_t frameCount, PlatBufferList *bufferList) {
    (void)reference;
    (void)bufferList;
    PlatStatus status = PLAT_OK;
    {
        // One region hold covers the render and the enqueue, so the capture
        // buffer cannot be swapped or released in between.
        RegionHold hold(g_sound.m_CRIDIn);
        PlatBuffer &block = g_sound.m_buffers.mBuffers[0];
        if (!block.mData) return PLAT_OK;  // stopped: the buffer was released
        status = plat_unit_render(g_sound.m_auInput, flags, timeStamp, bus, frameCount, &g_sound.m_buffers);
        if (status == PLAT_OK && g_sound.m_QueueIn) {
            const uint32_t room = block.mDataByteSize / sizeof(int16_t);
            fifo_store(*g_sound.m_QueueIn, static_cast<const int16_t *>(block.mData),
                       static_cast<int32_t>(std::min(frameCount, room)));
        }
    }
    if (status != PLAT_OK)
        printf("Audio error: AudioUnitRender failed. %i - %i - %s - %s\n", static_cast<int>(frameCount),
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
    RegionHold hold(g_sound.m_CRIDOut);
    if (g_sound.m_QueueOut)
        fifo_take(*g_sound.m_QueueOut, samples, static_cast<int32_t>(frames));
    else
        memset(samples, 0, sizeof(int16_t) * frames);
    return PLAT_OK;
}

int32_t sound_inputData(int16_t *samples, int32_t count) {
    if (!g_sound.m_QueueIn) {
        if (count > 0) memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(count));
        return 0;
    }
    RegionHold hold(g_sound.m_CRIDIn);
    fifo_take(*g_sound.m_QueueIn, samples, count);
    return 1;
}

int32_t sound_outputData(const int16_t *samples, int32_t count) {
    if (!g_sound.m_QueueOut) return 0;
    RegionHold hold(g_sound.m_CRIDOut);
    fifo_store(*g_sound.m_QueueOut, samples, count);
    return 1;
}

int32_t sound_getRecordBufferlen(void) {
    if (!g_sound.m_QueueIn) return 0;
    RegionHold hold(g_sound.m_CRIDIn);
    return fifo_length(*g_sound.m_QueueIn);
}

int32_t sound_getPlayBufferlen(void) {
    if (!g_sound.m_QueueOut) return 0;
    RegionHold hold(g_sound.m_CRIDOut);
    return fifo_length(*g_sound.m_QueueOut);
}

int32_t AudioConverterProc(void *converter, int32_t second, ...) {
    (void)converter;
    printf("Convert: %i\n", static_cast<int>(second));
    return 0;
}

}  // extern "C"
