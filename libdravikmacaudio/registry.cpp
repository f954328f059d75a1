// Device registry and library start and end.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "sound_state.h"

using dravik::sound::g_sound;
using dravik::sound::kQueueSize;
using dravik::sound::kTextSize;
using dravik::sound::log_format;
using dravik::sound::log_line;

extern "C" {
// Keeps two linked lists of sound devices, one for capture and one for playback, and owns the
// start and end of the shared sound state. sound_init makes the regions and FIFOs,
// sound_enumerateDevices then fills the lists, and the count and name calls read them by index.
// The stream code looks devices up in the same lists and keeps pointers to their records, so
// records must outlive the streams. sound_cleanup therefore ends the streams before it frees
// anything.
const int32_t QUEUE_SIZE = kQueueSize;
}

namespace dravik::sound {
SoundState g_sound;
}

namespace {

// Copies `string` into a 4096-byte text field. Text too long for the field
// is cut at a UTF-8 character boundary and stays NUL-terminated.
void copy_text(PlatStringRef string, char *field) {
    if (plat_string_get_cstring(string, field, kTextSize, PLAT_ENCODING_UTF8)) return;
    int32_t used = 0;
    plat_string_get_bytes(string, PLAT_ENCODING_UTF8, reinterpret_cast<uint8_t *>(field), kTextSize - 1,
                          &used);
    // `used` is the number of bytes written, at most 4095, so the NUL always has a place. If a
    // two-byte character would straddle that limit, 4094 bytes are used and the NUL goes to
    // field[4094].
    field[std::clamp(used, 0, kTextSize - 1)] = '\0';
}

// Total channels of a device direction: 0 when it has none or its stream
// configuration cannot be read (after printing why).
uint32_t device_channels(PlatDeviceId deviceId, PlatBool isInput) {
    uint32_t size = 0;
    if (plat_device_get_property_info(deviceId, 0, isInput, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION, &size,
                                      nullptr) != PLAT_OK) {
        log_line("Audio error: Could not retrieve streaming format info length");
        return 0;
    }
    // Fewer than four bytes cannot hold the buffer count, so such a size takes the same failure
    // path as a failed malloc.
    auto *config = static_cast<PlatBufferList *>(size >= sizeof(uint32_t) ? malloc(size) : nullptr);
    if (!config || plat_device_get_property(deviceId, 0, isInput, PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION,
                                            &size, config) != PLAT_OK) {
        log_line("Audio error: Could not retrieve streaming format info");
        free(config);
        return 0;
    }
    // The sum trusts the bytes received, not the count in the header. If the header took 8 bytes
    // and a PlatBuffer 16, a size of 40 would give room for 2, and a count of 3 would be cut to 2.
    const size_t room = size > offsetof(PlatBufferList, mBuffers)
                            ? (size - offsetof(PlatBufferList, mBuffers)) / sizeof(PlatBuffer)
                            : 0;
    const size_t buffers = std::min<size_t>(config->mNumberBuffers, room);
    uint32_t channels = 0;
    for (size_t i = 0; i < buffers; ++i) channels += config->mBuffers[i].mNumberChannels;
    free(config);
    return channels;
}

// Each record owns its UID string reference, which goes with it. The head is taken by reference
// and ends up null.
void free_list(DeviceInfo *&head) {
    while (head) {
        DeviceInfo *next = head->nextDevice;
        plat_release(head->uidRef);
        free(head);
        head = next;
    }
}

// Takes over the record. Lists run in reverse order of discovery: after ids 5, 7 and 9, index 0 is
// 9.
void link_front(DeviceInfo *record, DeviceInfo *&head, int32_t &count) {
    record->nextDevice = head;
    head = record;
    ++count;
}

// An index outside the list leaves both outputs untouched. Otherwise each output needs room for up
// to 4096 bytes, as no size is passed.
void copy_entry(const DeviceInfo *head, char *nameOut, char *uidOut, int32_t index) {
    if (index < 0) return;
    for (; head && index > 0; --index) head = head->nextDevice;
    if (!head) return;
    memcpy(nameOut, head->name, strlen(head->name) + 1);
    memcpy(uidOut, head->uid, strlen(head->uid) + 1);
}

}  // namespace

extern "C" {

void sound_init(void) {
    dravik::sound::choose_log_sink();
    const bool capture = g_sound.m_CRIDIn.create();
    const bool playback = g_sound.m_CRIDOut.create();
    // A FIFO without its region could not be used safely: without both, none.
    if (!capture || !playback) {
        log_line("Audio error: Could not create the critical regions");
        return;
    }
    // A repeated sound_init keeps an existing FIFO and its queued samples.
    if (!g_sound.m_QueueIn) g_sound.m_QueueIn = queue_create(kQueueSize);
    if (!g_sound.m_QueueOut) g_sound.m_QueueOut = queue_create(kQueueSize);
}

// Returns a record that the caller owns, or null when the device has no channels in this direction
// or a step fails.
DeviceInfo *sound_getDeviceInfo(uint32_t deviceId, uint8_t isInput) {
    if (device_channels(deviceId, isInput) == 0) return nullptr;

    PlatStringRef name = nullptr;
    uint32_t size = sizeof name;
    if (plat_device_get_property(deviceId, 0, 0, PLAT_DEVICE_PROPERTY_NAME_STRING, &size, &name) != PLAT_OK ||
        !name) {
        log_line("Audio error: Could not get device name");
        return nullptr;
    }
    // Zeroed memory leaves nextDevice null until link_front sets it.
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
        log_line("Audio error: Could not get device UID");
        plat_release(info->uidRef);
        free(info);
        return nullptr;
    }
    copy_text(info->uidRef, info->uid);
    log_format("Found device '%s' with UID '%s'\n", info->name, info->uid);
    return info;
}

void sound_enumerateDevices(void) {
    uint32_t size = 0;
    if (plat_hardware_get_property_info(PLAT_HARDWARE_PROPERTY_DEVICES, &size, nullptr) != PLAT_OK) return;
    // Asking for at least one byte keeps an empty device list from looking like a failed
    // allocation, since malloc(0) may return null.
    auto *ids = static_cast<PlatDeviceId *>(malloc(std::max<size_t>(size, 1)));
    if (!ids) return;
    if (plat_hardware_get_property(PLAT_HARDWARE_PROPERTY_DEVICES, &size, ids) != PLAT_OK) {
        free(ids);
        return;
    }
    const uint32_t count = size / sizeof(PlatDeviceId);
    for (uint32_t i = 0; i < count; ++i) {
        // A device with both directions gets two independent records, one in each list.
        if (DeviceInfo *input = sound_getDeviceInfo(ids[i], 1))
            link_front(input, g_sound.m_InputDevices, g_sound.m_InputDeviceCount);
        if (DeviceInfo *output = sound_getDeviceInfo(ids[i], 0))
            link_front(output, g_sound.m_OutputDevices, g_sound.m_OutputDeviceCount);
    }
    free(ids);
}

int32_t sound_getRecordDeviceCount(void) { return g_sound.m_InputDeviceCount; }

int32_t sound_getPlaybackDeviceCount(void) { return g_sound.m_OutputDeviceCount; }

void sound_getRecordDeviceName(char *nameOut, char *uidOut, int32_t index) {
    copy_entry(g_sound.m_InputDevices, nameOut, uidOut, index);
}

void sound_getPlaybackDeviceName(char *nameOut, char *uidOut, int32_t index) {
    copy_entry(g_sound.m_OutputDevices, nameOut, uidOut, index);
}

void sound_cleanup(void) {
    // Units first: once closed, no callback can reach the buffer, FIFOs or regions.
    dravik::sound::end_streams();

    free_list(g_sound.m_InputDevices);
    free_list(g_sound.m_OutputDevices);
    g_sound.m_InputDeviceCount = 0;
    g_sound.m_OutputDeviceCount = 0;
    g_sound.m_CRIDIn.destroy();
    g_sound.m_CRIDOut.destroy();
    queue_delete(g_sound.m_QueueIn);
    // Null pointers let a later sound_init create fresh FIFOs.
    g_sound.m_QueueIn = nullptr;
    queue_delete(g_sound.m_QueueOut);
    g_sound.m_QueueOut = nullptr;
    g_sound.m_Skipped.store(0, std::memory_order_relaxed);
}

}  // extern "C"
