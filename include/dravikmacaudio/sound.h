/* Sound devices: the device registry and the capture and playback streams.
 *
 * Order of calls: sound_init; sound_enumerateDevices; per direction open
 * (sound_initRecord / sound_initPlayback, by device UID), set up
 * (sound_setupRecordDevice / sound_setupPlaybackDevice), start (sound_record /
 * sound_play); data calls; sound_exitRecord / sound_exitPlayback; sound_cleanup.
 *
 * Every event prints one line; failures begin "Audio error: ". Functions
 * returning int32_t return 1 on success and 0 on failure, after printing why
 * (the data calls print nothing).
 *
 * Messages go to standard output unless the environment variable
 * DRAVIK_SOUND_LOG, read by each sound_init, says otherwise: "stdout" (the
 * default, also for an unset or unknown value), "stderr", or "off" (nothing
 * is printed). Before the first sound_init they go to standard output.
 *
 * Threads. Registry, open, set-up, start and stop run on host threads and
 * must not overlap each other. While a stream runs, the platform calls
 * inputCallback / outputCallback on its audio thread. The data calls
 * (sound_inputData, sound_outputData, the buffer lengths) may run on any host
 * thread concurrently with the callbacks: each holds the region of its FIFO
 * for one FIFO operation. sound_cleanup must not overlap any other call of
 * this library, on any thread: it releases the FIFOs and regions that the
 * other calls use, and a call that overlaps it uses freed memory.
 *
 * A FIFO operation whose region cannot be entered (the platform refuses the
 * enter) is skipped and counted (sound_getSkippedOperations): the capture
 * callback drops its period, the playback callback plays silence, and a data
 * call returns 0 as it does without FIFOs. */
#ifndef DRAVIKMACAUDIO_SOUND_H
#define DRAVIKMACAUDIO_SOUND_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct PlatStringRecord;
struct PlatTimeStamp;
struct PlatBufferList;

/* Capacity in samples of each of the two FIFOs. */
DRAVIK_EXPORT extern const int32_t QUEUE_SIZE; /* 100000 */
/* Device buffer size in frames that set-up asks for, and the capture buffer's room. */
DRAVIK_EXPORT extern const int32_t FRAMESIZE; /* 512 */

/* One device in one direction. */
typedef struct DeviceInfo {
    char name[4096];                       /* display name, UTF-8, NUL-terminated (cut at a character) */
    char uid[4096];                        /* persistent UID, UTF-8, NUL-terminated; streams open by it */
    uint32_t deviceId;                     /* the platform's device id */
    const struct PlatStringRecord *uidRef; /* the platform's UID string, held by the record */
    struct DeviceInfo *nextDevice;         /* next record of the same list, or NULL */
} DeviceInfo;

/* Creates the two critical regions and the two sample FIFOs (QUEUE_SIZE
 * samples each) that they guard, and reads DRAVIK_SOUND_LOG. Called again
 * without sound_cleanup, it keeps what exists. When a region cannot be
 * created it prints "Audio error: Could not create the critical regions" and
 * creates no FIFO: the data calls then return 0. */
DRAVIK_EXPORT void sound_init(void);

/* Stops and releases any open stream unit, releases the capture buffer, both
 * device lists, the regions and the FIFOs, forgets the active devices and
 * resets the skipped count. Harmless without sound_init. Must not overlap any
 * other call of this library (see Threads above). */
DRAVIK_EXPORT void sound_cleanup(void);

/* Adds every capture and playback device of the platform in front of the
 * lists (so index 0 is the platform's last device), printing "Found device
 * '<name>' with UID '<uid>'" per record. A second call lists every device again. */
DRAVIK_EXPORT void sound_enumerateDevices(void);

/* Builds the record of `deviceId` for direction `isInput` (1 capture, 0
 * playback), or returns NULL (silently when the device has no channels in
 * that direction). The caller owns the record: release its uidRef with
 * plat_release (dravikplatform/strings.h), then free() it. */
DRAVIK_EXPORT DeviceInfo *sound_getDeviceInfo(uint32_t deviceId, uint8_t isInput);

/* Number of capture / playback records listed. */
DRAVIK_EXPORT int32_t sound_getRecordDeviceCount(void);
DRAVIK_EXPORT int32_t sound_getPlaybackDeviceCount(void);

/* Copies the name and UID of capture (playback) record `index` (0 = head)
 * into `nameOut` and `uidOut`, 4096 bytes each. An index out of range writes
 * nothing. */
DRAVIK_EXPORT void sound_getRecordDeviceName(char *nameOut, char *uidOut, int32_t index);
DRAVIK_EXPORT void sound_getPlaybackDeviceName(char *nameOut, char *uidOut, int32_t index);

/* Opens a capture (playback) unit on the listed device whose UID equals `uid`
 * exactly. A unit opened before in that direction is stopped and released.
 * Playback prints each UID it compares. A NULL `uid` matches no device
 * ("Audio error: Device '(null)' not found"). */
DRAVIK_EXPORT int32_t sound_initRecord(const char *uid);
DRAVIK_EXPORT int32_t sound_initPlayback(const char *uid);

/* Sets the opened unit's format to `sampleRate` Hz, `bitsPerSample`,
 * `channels` (signed packed PCM; bytes per frame = bitsPerSample / 8 *
 * channels), installs the callback and asks the device for FRAMESIZE-frame
 * buffers. The platform takes 8, 16, 24 or 32 bits, 1 to 32 channels and
 * 1000 to 384000 Hz; any other format fails at the format step with its
 * message. Capture also gets a new 1024-byte capture buffer (when it cannot
 * be had: "Audio error: Could not allocate the capture buffer" and 0; when
 * the capture region cannot be entered to put it in place: "Audio error:
 * Could not install the capture buffer" and 0). The callbacks move one 16-bit
 * sample per frame whatever the format. Only while stopped. */
DRAVIK_EXPORT int32_t sound_setupRecordDevice(uint32_t sampleRate, uint32_t bitsPerSample, uint32_t channels);
DRAVIK_EXPORT int32_t sound_setupPlaybackDevice(uint32_t sampleRate, uint32_t bitsPerSample,
                                                uint32_t channels);

/* Starts the capture (playback) unit; prints "Recording" ("Playing"). Fails
 * when no unit was opened, or its set-up never installed the callback. */
DRAVIK_EXPORT int32_t sound_record(void);
DRAVIK_EXPORT int32_t sound_play(void);

/* Stops the capture unit and releases the capture buffer; prints "Recording
 * stopped". The unit stays open and configured; record again with set-up and
 * sound_record. Nothing happens when no unit was opened. When the stop fails
 * and the capture region cannot be entered either, the buffer stays for the
 * still running unit until the next set-up or sound_cleanup. */
DRAVIK_EXPORT void sound_exitRecord(void);

/* Stops the playback unit; prints "Playback stopped". sound_play restarts it. */
DRAVIK_EXPORT void sound_exitPlayback(void);

/* Fills `samples` with the oldest `count` captured samples; a shortfall reads
 * as zeros. Returns 1; without FIFOs (before sound_init) or when the FIFO's
 * region cannot be entered it writes zeros and returns 0. A negative count
 * writes nothing. */
DRAVIK_EXPORT int32_t sound_inputData(int16_t *samples, int32_t count);

/* Queues `count` samples for playback; what does not fit is dropped. Returns
 * 1, or 0 (nothing queued) without FIFOs or when the FIFO's region cannot be
 * entered. */
DRAVIK_EXPORT int32_t sound_outputData(const int16_t *samples, int32_t count);

/* Captured samples waiting / samples waiting to play (0 without FIFOs, or
 * when the FIFO's region cannot be entered). */
DRAVIK_EXPORT int32_t sound_getRecordBufferlen(void);
DRAVIK_EXPORT int32_t sound_getPlayBufferlen(void);

/* FIFO operations skipped since the last sound_cleanup because their region
 * could not be entered: capture periods dropped, playback periods played as
 * silence, and data calls that returned 0 for it. Any thread. */
DRAVIK_EXPORT int64_t sound_getSkippedOperations(void);

/* The platform's render callbacks, installed by set-up (reference value NULL).
 * inputCallback renders `frameCount` frames of the capture unit into the
 * capture buffer and queues them (at most FRAMESIZE); it returns the render's
 * status. outputCallback fills the first buffer of `bufferList` with
 * `frameCount` samples, or as many as its mDataByteSize holds, padding with
 * zeros; it returns 0. */
DRAVIK_EXPORT int32_t inputCallback(void *reference, uint32_t *flags, const struct PlatTimeStamp *timeStamp,
                                    uint32_t bus, uint32_t frameCount, struct PlatBufferList *bufferList);
DRAVIK_EXPORT int32_t outputCallback(void *reference, uint32_t *flags, const struct PlatTimeStamp *timeStamp,
                                     uint32_t bus, uint32_t frameCount, struct PlatBufferList *bufferList);

/* Prints "Convert: <second>" and returns 0. Nothing installs it. */
DRAVIK_EXPORT int32_t AudioConverterProc(void *converter, int32_t second, ...);

#ifdef __cplusplus
}
#endif

#endif
