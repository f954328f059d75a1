// Sound library: sample FIFOs, the device registry, and the capture and
// playback streams.
//
// All platform services come from dravikplatform/. The audio callbacks touch
// only the two FIFOs, each inside its critical region, and the capture
// buffer, which the capture region also guards (set-up and sound_exitRecord
// swap or release it inside that region, so that a callback of a unit whose
// stop failed never sees a released buffer).

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "common/pcm16_ring.h"
#include "dravikmacaudio/sample_queue.h"
#include "dravikmacaudio/sound.h"
#include "dravikplatform/platform.h"

struct SampleQueue {
    int32_t readPos;
    int32_t writePos;
    int32_t capacity;
    int32_t fill;
    int16_t *samples;
};

extern "C" {

SampleQueue *queue_create(int32_t capacity) {
    if (capacity < 0) return nullptr;
    SampleQueue *queue = new (std::nothrow) SampleQueue{0, 0, capacity, 0, nullptr};
    if (!queue) return nullptr;
    queue->samples = dravik::ring_allocate(capacity);
    if (!queue->samples) {
        delete queue;
        return nullptr;
    }
    return queue;
}

void queue_delete(SampleQueue *queue) {
    if (!queue) return;
    free(queue->samples);
    delete queue;
}

void queue_enqueue(SampleQueue *queue, const int16_t *samples, int32_t count) {
    if (!queue || count <= 0) return;
    dravik::ring_store(queue->samples, queue->capacity, queue->writePos, queue->fill, samples, count);
}

void queue_dequeue(SampleQueue *queue, int16_t *out, int32_t count) {
    if (count <= 0) return;
    int32_t taken = 0;
    if (queue) {
        taken =
            dravik::ring_take_into(queue->samples, queue->capacity, queue->readPos, queue->fill, out, count);
    }
    if (taken < count) memset(out + taken, 0, sizeof(int16_t) * static_cast<size_t>(count - taken));
}

int32_t queue_getLength(SampleQueue *queue) { return queue ? queue->fill : 0; }

}  // extern "C"

// ---------------------------------------------------------------------------
// Device registry and library start and end.

namespace {

constexpr int32_t kQueueSize = 100000;
constexpr int32_t kFrameSize = 512;
constexpr uint32_t kCaptureBytes = kFrameSize * sizeof(int16_t);
constexpr int32_t kTextSize = 4096;

}  // namespace

extern "C" {
const int32_t QUEUE_SIZE = kQueueSize;
const int32_t FRAMESIZE = kFrameSize;
}

// Registry state: host threads only.
static DeviceInfo *m_InputDevices = nullptr;
static DeviceInfo *m_OutputDevices = nullptr;
static int32_t m_InputDeviceCount = 0;
static int32_t m_OutputDeviceCount = 0;

static SampleQueue *m_QueueIn = nullptr;   // guarded by m_CRIDIn
static SampleQueue *m_QueueOut = nullptr;  // guarded by m_CRIDOut
static PlatRegionId m_CRIDIn = nullptr;
static PlatRegionId m_CRIDOut = nullptr;

// Stream state: written on host threads while the unit's callbacks cannot run.
static PlatUnit m_auInput = nullptr;
static PlatUnit m_auOutput = nullptr;
static DeviceInfo *m_ActiveInputDevice = nullptr;
static DeviceInfo *m_ActiveOutputDevice = nullptr;
static PlatBufferList m_buffers = {0, {{0, 0, nullptr}}};  // guarded by m_CRIDIn

namespace {

// Copies `string` into a 4096-byte text field. Text too long for the field
// is cut at a UTF-8 character boundary and stays NUL-terminated.
void copy_text(PlatStringRef string, char *field) {
    if (plat_string_get_cstring(string, field, kTextSize, PLAT_ENCODING_UTF8)) return;
    int32_t used = 0;
    plat_string_get_bytes(string, PLAT_ENCODING_UTF8, reinterpret_cast<uint8_t *>(field), kTextSize - 1,
                          &used);
    field[std::clamp(used, 0, kTextSize - 1)] = '\0';
}

// Total channels of a device direction: 0 when it has none or its stream
// configuration cannot be read (after printing why).
uint32_t device_channels(PlatDeviceId deviceId, PlatBool isInput) {
    uint32_t size = 0;
    if (plat_device_get_property_info(deviceId, 0, isInput, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION, &size,
                                      nullptr) != PLAT_OK) {
        puts("Audio error: Could not retrieve streaming format info length");
        return 0;
    }
    auto *config = static_cast<PlatBufferList *>(size >= sizeof(uint32_t) ? malloc(size) : nullptr);
    if (!config || plat_device_get_property(deviceId, 0, isInput, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION,
                                            &size, config) != PLAT_OK) {
        puts("Audio error: Could not retrieve streaming format info");
        free(config);
        return 0;
    }
    const size_t room = size > offsetof(PlatBufferList, mBuffers)
                            ? (size - offsetof(PlatBufferList, mBuffers)) / sizeof(PlatBuffer)
                            : 0;
    const size_t buffers = std::min<size_t>(config->mNumberBuffers, room);
    uint32_t channels = 0;
    for (size_t i = 0; i < buffers; ++i) channels += config->mBuffers[i].mNumberChannels;
    free(config);
    return channels;
}

void free_list(DeviceInfo *&head) {
    while (head) {
        DeviceInfo *next = head->nextDevice;
        plat_release(head->uidRef);
        free(head);
        head = next;
    }
}

void link_front(DeviceInfo *record, DeviceInfo *&head, int32_t &count) {
    record->nextDevice = head;
    head = record;
    ++count;
}

void copy_entry(const DeviceInfo *head, char *nameOut, char *uidOut, int32_t index) {
    if (index < 0) return;
    for (; head && index > 0; --index) head = head->nextDevice;
    if (!head) return;
    memcpy(nameOut, head->name, strlen(head->name) + 1);
    memcpy(uidOut, head->uid, strlen(head->uid) + 1);
}

void close_unit(PlatUnit &unit) {
    if (unit) plat_close_component(unit);
    unit = nullptr;
}

// Swaps the capture buffer inside the capture region; returns the old block.
void *swap_capture_buffer(void *block, uint32_t channels) {
    plat_region_enter(m_CRIDIn, PLAT_DURATION_FOREVER);
    void *old = m_buffers.mBuffers[0].mData;
    if (block)
        m_buffers = PlatBufferList{1, {{channels, kCaptureBytes, block}}};
    else
        m_buffers.mBuffers[0].mData = nullptr;
    plat_region_exit(m_CRIDIn);
    return old;
}

}  // namespace

extern "C" {

void sound_init(void) {
    if (!m_CRIDIn) plat_region_create(&m_CRIDIn);
    if (!m_CRIDOut) plat_region_create(&m_CRIDOut);
    if (!m_QueueIn) m_QueueIn = queue_create(kQueueSize);
    if (!m_QueueOut) m_QueueOut = queue_create(kQueueSize);
}

DeviceInfo *sound_getDeviceInfo(uint32_t deviceId, uint8_t isInput) {
    if (device_channels(deviceId, isInput) == 0) return nullptr;

    PlatStringRef name = nullptr;
    uint32_t size = sizeof name;
    if (plat_device_get_property(deviceId, 0, 0, PLAT_DEVICE_PROPERTY_NAME_STRING, &size, &name) != PLAT_OK ||
        !name) {
        puts("Audio error: Could not get device name");
        return nullptr;
    }
    auto *info = static_cast<DeviceInfo *>(calloc(1, sizeof(DeviceInfo)));
    if (!info) {
        plat_release(name);
        return nullptr;
    }
    info->deviceId = deviceId;
    copy_text(name, info->name);
    plat_release(name);

    size = sizeof info->uidRef;
    if (plat_device_get_property(deviceId, 0, 0, PLAT_DEVICE_PROPERTY_UID, &size, &info->uidRef) != PLAT_OK ||
        !info->uidRef) {
        puts("Audio error: Could not get device UID");
        plat_release(info->uidRef);
        free(info);
        return nullptr;
    }
    copy_text(info->uidRef, info->uid);
    printf("Found device '%s' with UID '%s'\n", info->name, info->uid);
    return info;
}

void sound_enumerateDevices(void) {
    uint32_t size = 0;
    if (plat_hardware_get_property_info(PLAT_HARDWARE_PROPERTY_DEVICES, &size, nullptr) != PLAT_OK) return;
    auto *ids = static_cast<PlatDeviceId *>(malloc(std::max<size_t>(size, 1)));
    if (!ids) return;
    if (plat_hardware_get_property(PLAT_HARDWARE_PROPERTY_DEVICES, &size, ids) != PLAT_OK) {
        free(ids);
        return;
    }
    const uint32_t count = size / sizeof(PlatDeviceId);
    for (uint32_t i = 0; i < count; ++i) {
        if (DeviceInfo *input = sound_getDeviceInfo(ids[i], 1))
            link_front(input, m_InputDevices, m_InputDeviceCount);
        if (DeviceInfo *output = sound_getDeviceInfo(ids[i], 0))
            link_front(output, m_OutputDevices, m_OutputDeviceCount);
    }
    free(ids);
}

int32_t sound_getRecordDeviceCount(void) { return m_InputDeviceCount; }

int32_t sound_getPlaybackDeviceCount(void) { return m_OutputDeviceCount; }

void sound_getRecordDeviceName(char *nameOut, char *uidOut, int32_t index) {
    copy_entry(m_InputDevices, nameOut, uidOut, index);
}

void sound_getPlaybackDeviceName(char *nameOut, char *uidOut, int32_t index) {
    copy_entry(m_OutputDevices, nameOut, uidOut, index);
}

void sound_cleanup(void) {
    // Units first: once closed, no callback can reach the buffer, FIFOs or regions.
    close_unit(m_auInput);
    close_unit(m_auOutput);
    free(m_buffers.mBuffers[0].mData);
    m_buffers = PlatBufferList{0, {{0, 0, nullptr}}};
    m_ActiveInputDevice = nullptr;
    m_ActiveOutputDevice = nullptr;

    free_list(m_InputDevices);
    free_list(m_OutputDevices);
    m_InputDeviceCount = 0;
    m_OutputDeviceCount = 0;
    if (m_CRIDIn) plat_region_delete(m_CRIDIn);
    if (m_CRIDOut) plat_region_delete(m_CRIDOut);
    m_CRIDIn = nullptr;
    m_CRIDOut = nullptr;
    queue_delete(m_QueueIn);
    m_QueueIn = nullptr;
    queue_delete(m_QueueOut);
    m_QueueOut = nullptr;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Capture and playback streams.

namespace {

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

struct SetupPlan {
    PlatUnit unit;
    uint32_t fetchScope, fetchElement, setScope, setElement;
    uint32_t callbackProperty;
    PlatRenderCallback callback;
    const DeviceInfo *device;
    PlatBool isInput;
    const SetupTexts &texts;
};

// Steps 1 to 6 of either set-up: format, callback and device frame size.
bool setup_stream(const SetupPlan &plan, uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    if (!plan.unit) {
        puts("Audio error: Device not initialized yet!");
        return false;
    }
    PlatStreamFormat format{};
    uint32_t size = sizeof format;
    if (plat_unit_get_property(plan.unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, plan.fetchScope,
                               plan.fetchElement, &format, &size) != PLAT_OK) {
        fputs(plan.texts.getFormat, stdout);
        return false;
    }
    fill_format(format, sampleRate, bitsPerSample, channels);
    if (plat_unit_set_property(plan.unit, PLAT_UNIT_PROPERTY_STREAM_FORMAT, plan.setScope, plan.setElement,
                               &format, sizeof format) != PLAT_OK) {
        fputs(plan.texts.setFormat, stdout);
        return false;
    }
    const PlatRenderCallbackStruct callback{plan.callback, nullptr};
    if (plat_unit_set_property(plan.unit, plan.callbackProperty, PLAT_SCOPE_GLOBAL, 0, &callback,
                               sizeof callback) != PLAT_OK) {
        fputs(plan.texts.setCallback, stdout);
        return false;
    }
    // Without an active device (a set-up after a failed open) the platform refuses id 0.
    const PlatDeviceId deviceId = plan.device ? plan.device->deviceId : 0;
    const uint32_t frames = kFrameSize;
    if (plat_device_set_property(deviceId, nullptr, 0, plan.isInput, PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE,
                                 sizeof frames, &frames) != PLAT_OK) {
        fputs(plan.texts.setFrameSize, stdout);
        return false;
    }
    return true;
}

// Holds one critical region for the lifetime of the object.
class Region {
   public:
    explicit Region(PlatRegionId region) : region_(region) {
        plat_region_enter(region_, PLAT_DURATION_FOREVER);
    }
    ~Region() { plat_region_exit(region_); }
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;

   private:
    PlatRegionId region_;
};

}  // namespace

extern "C" {

int32_t sound_initRecord(const char *uid) {
    DeviceInfo *device = find_by_uid(m_InputDevices, uid, false);
    if (!device) {
        printf("Audio error: Device '%s' not found\n", uid);
        return 0;
    }
    if (!open_stream_unit(m_auInput)) return 0;
    if (!set_enable_io(m_auInput, PLAT_SCOPE_INPUT, 1, 1) ||
        !set_enable_io(m_auInput, PLAT_SCOPE_OUTPUT, 0, 0)) {
        puts("Audio error: Could not set enableIO property");
        return 0;
    }
    if (!set_current_device(m_auInput, *device)) {
        puts("Audio error: Could not set device for output");
        return 0;
    }
    m_ActiveInputDevice = device;
    printf("Input device '%s' ready\n", uid);
    return 1;
}

int32_t sound_initPlayback(const char *uid) {
    DeviceInfo *device = find_by_uid(m_OutputDevices, uid, true);
    if (!device) {
        printf("Audio error: Device '%s' not found\n", uid);
        return 0;
    }
    if (!open_stream_unit(m_auOutput)) return 0;
    if (!set_current_device(m_auOutput, *device)) {
        puts("Audio error: Could not set device for audio unit");
        return 0;
    }
    m_ActiveOutputDevice = device;
    printf("Output device '%s' ready\n", uid);
    return 1;
}

int32_t sound_setupRecordDevice(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels) {
    const SetupPlan plan{
        m_auInput,     PLAT_SCOPE_INPUT,    1, PLAT_SCOPE_OUTPUT, 1, PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK,
        inputCallback, m_ActiveInputDevice, 1, kRecordTexts};
    if (!setup_stream(plan, sampleRate, bitsPerSample, channels)) return 0;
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
    const SetupPlan plan{
        m_auOutput,     PLAT_SCOPE_OUTPUT,    0, PLAT_SCOPE_INPUT, 0, PLAT_UNIT_PROPERTY_SET_RENDER_CALLBACK,
        outputCallback, m_ActiveOutputDevice, 0, kPlaybackTexts};
    if (!setup_stream(plan, sampleRate, bitsPerSample, channels)) return 0;
    fputs(kPlaybackTexts.done, stdout);
    return 1;
}

int32_t sound_record(void) {
    if (plat_output_unit_start(m_auInput) != PLAT_OK) {
        puts("Audio error: Could not start recording");
        return 0;
    }
    puts("Recording");
    return 1;
}

int32_t sound_play(void) {
    if (plat_output_unit_start(m_auOutput) != PLAT_OK) {
        puts("Audio error: Could not start playback");
        return 0;
    }
    puts("Playing");
    return 1;
}

void sound_exitRecord(void) {
    if (!m_auInput) return;
    if (plat_output_unit_stop(m_auInput) != PLAT_OK) puts("Audio error: Could not stop recording");
    free(swap_capture_buffer(nullptr, 0));
    puts("Recording stopped");
}

void sound_exitPlayback(void) {
    if (!m_auOutput) return;
    if (plat_output_unit_stop(m_auOutput) != PLAT_OK) puts("Audio error: Could not stop playback");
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
        Region hold(m_CRIDIn);
        PlatBuffer &block = m_buffers.mBuffers[0];
        if (!block.mData) return PLAT_OK;  // stopped: the buffer was released
        status = plat_unit_render(m_auInput, flags, timeStamp, bus, frameCount, &m_buffers);
        if (status == PLAT_OK) {
            const uint32_t room = block.mDataByteSize / sizeof(int16_t);
            queue_enqueue(m_QueueIn, static_cast<const int16_t *>(block.mData),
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
    const uint32_t room = out.mDataByteSize / sizeof(int16_t);
    Region hold(m_CRIDOut);
    queue_dequeue(m_QueueOut, static_cast<int16_t *>(out.mData),
                  static_cast<int32_t>(std::min(frameCount, room)));
    return PLAT_OK;
}

int32_t sound_inputData(int16_t *samples, int32_t count) {
    if (!m_QueueIn) {
        if (count > 0) memset(samples, 0, sizeof(int16_t) * static_cast<size_t>(count));
        return 0;
    }
    Region hold(m_CRIDIn);
    queue_dequeue(m_QueueIn, samples, count);
    return 1;
}

int32_t sound_outputData(const int16_t *samples, int32_t count) {
    if (!m_QueueOut) return 0;
    Region hold(m_CRIDOut);
    queue_enqueue(m_QueueOut, samples, count);
    return 1;
}

int32_t sound_getRecordBufferlen(void) {
    if (!m_QueueIn) return 0;
    Region hold(m_CRIDIn);
    return queue_getLength(m_QueueIn);
}

int32_t sound_getPlayBufferlen(void) {
    if (!m_QueueOut) return 0;
    Region hold(m_CRIDOut);
    return queue_getLength(m_QueueOut);
}

int32_t AudioConverterProc(void *converter, int32_t second, ...) {
    (void)converter;
    printf("Convert: %i\n", static_cast<int>(second));
    return 0;
}

}  // extern "C"
