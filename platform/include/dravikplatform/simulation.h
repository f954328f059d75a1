/* Control of the simulated device provider, for tests and example hosts.
 *
 * Declaring a simulated device makes the simulated provider the active one:
 * the platform calls then list, open and run only simulated devices. Without
 * simulated devices the platform's real devices are used.
 *
 * Control calls run on host threads, never inside audio callbacks. Device
 * declarations, feeds and clock choices take effect at the next start of a
 * stream. Stepping and reading playback may be done while streams run. */
#ifndef DRAVIKPLATFORM_SIMULATION_H
#define DRAVIKPLATFORM_SIMULATION_H

#include <stddef.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends a device to the simulated platform's device list (the platform
 * order). `name` and `uid` are UTF-8 and copied; `id` must be non-zero and
 * unused. A direction with channels has one stream buffer holding them all.
 * Returns 0 or PLAT_ERR_PARAM (bad arguments, id in use). */
PLAT_EXPORT PlatStatus dravik_sim_add_device(const char *name, const char *uid, PlatDeviceId id,
                                             uint32_t inputChannels, uint32_t outputChannels);

/* Unplugs device `id`: it leaves the device list at once, and its running
 * streams end as a real device's do when it goes away: no period runs after
 * this returns (except one a clock thread has already begun), each counts as
 * a failed stream (DravikProviderStats.failedStreams), manual steps of them
 * return PLAT_ERR_NOT_SUPPORTED, and stopping them still succeeds. The
 * simulated provider stays the active one until dravik_sim_reset, even with
 * no device left; a device declared again with the same id is a new device.
 * Returns 0, or PLAT_ERR_PARAM when no device has that id. */
PLAT_EXPORT PlatStatus dravik_sim_remove_device(PlatDeviceId id);

/* Splits a direction's channels over `buffers` stream buffers (the first ones
 * get one channel more when they do not divide evenly); `buffers` may exceed
 * the channel count, giving buffers of 0 channels. */
PLAT_EXPORT PlatStatus dravik_sim_set_stream_buffers(PlatDeviceId id, PlatBool isInput, uint32_t buffers);

/* Removes every simulated device, fault, feed and recording and selects the
 * manual clock. PLAT_ERR_BUSY (and nothing changes) while a simulated stream runs. */
PLAT_EXPORT PlatStatus dravik_sim_reset(void);

/* Fault injection: makes calls of the platform function named `call` (e.g.
 * "plat_unit_render") fail with `status`. `property` limits the fault to
 * calls with that property id (0: any). The first `skip` matching calls still
 * succeed; the next `times` fail (a negative `times`: all of them). Up to 16
 * faults may be armed. Functions that return no status fail by returning
 * NULL or 0. A failing call has no effect, except plat_region_exit, which
 * still releases the caller's hold before it reports the failure. Returns 0,
 * or PLAT_ERR_PARAM for an unknown name or a full table. */
typedef struct DravikSimFault {
    const char *call;
    uint32_t property;
    PlatStatus status;
    uint32_t skip;
    int32_t times;
} DravikSimFault;
PLAT_EXPORT PlatStatus dravik_sim_inject_fault(const DravikSimFault *fault);
PLAT_EXPORT void dravik_sim_clear_faults(void);

/* Clocks. Manual: nothing runs until dravik_sim_step. Thread: each running
 * stream gets an I/O thread that runs one period of the device's buffer
 * frame size (512 unless set otherwise) every period at the stream's rate
 * times `multiple` (1 = real time; a late clock catches up). */
typedef enum DravikSimClock { DRAVIK_SIM_CLOCK_MANUAL = 0, DRAVIK_SIM_CLOCK_THREAD = 1 } DravikSimClock;
PLAT_EXPORT void dravik_sim_set_clock(DravikSimClock clock, uint32_t multiple);

/* Offset of the thread clocks from their nominal rate, in parts per million,
 * as a device crystal that is off by that much: +300 runs every period 300
 * ppm early (more frames per second than the stream's rate). Applies to
 * streams started afterwards, on both directions of every device; the manual
 * clock is unaffected. Returns 0, or PLAT_ERR_PARAM outside -10000..10000
 * (nothing changes). dravik_sim_reset sets it back to 0. */
PLAT_EXPORT PlatStatus dravik_sim_set_clock_drift(double ppm);

/* The latest period of the running stream on device `id` and direction
 * `isInput`: the number of frames the stream had moved before it (counted
 * from the stream's start) and the CLOCK_MONOTONIC time at which it ran, in
 * nanoseconds. With these a host can place any frame of the stream in time:
 * a capture period delivers the frames recorded during the period before its
 * time, a playback period plays its frames from its time on. Lock-free
 * against the stream. PLAT_ERR_NOT_SUPPORTED when no stream runs there or
 * none of its periods has run yet; PLAT_ERR_PARAM for NULL pointers. */
PLAT_EXPORT PlatStatus dravik_sim_last_period(PlatDeviceId id, PlatBool isInput, uint64_t *framesBefore,
                                              uint64_t *monotonicNs);

/* Manual clock: runs one period of `frames` frames (1..4096) of the running
 * stream on device `id` and direction `isInput`, synchronously on the
 * calling thread. Returns the callback's status, or PLAT_ERR_NOT_SUPPORTED
 * when no manually clocked stream runs there, or PLAT_ERR_PARAM. */
PLAT_EXPORT PlatStatus dravik_sim_step(PlatDeviceId id, PlatBool isInput, uint32_t frames);

/* Capture feeds (mono, copied to every channel). Silence is the default. A
 * signal of `count` samples is copied and played from its start at each
 * stream start, then repeated when `loop` is non-zero, else followed by
 * silence. Loopback plays what playback device `source` receives, in order;
 * while it does, do not read `source` with dravik_sim_read_playback. */
PLAT_EXPORT PlatStatus dravik_sim_feed_silence(PlatDeviceId id);
PLAT_EXPORT PlatStatus dravik_sim_feed_signal(PlatDeviceId id, const int16_t *samples, size_t count,
                                              PlatBool loop);
PLAT_EXPORT PlatStatus dravik_sim_feed_loopback(PlatDeviceId id, PlatDeviceId source);

/* Playback recording: the first channel of every frame a playback device
 * received, oldest first, in a ring of 1 << 20 samples per device. Takes up
 * to `max` samples into `out` and returns how many. May run while the stream
 * runs (one reader at a time). */
PLAT_EXPORT size_t dravik_sim_read_playback(PlatDeviceId id, int16_t *out, size_t max);

/* The client format of the running stream on device `id` and direction
 * `isInput`, as its unit was configured. PLAT_ERR_NOT_SUPPORTED when none runs. */
PLAT_EXPORT PlatStatus dravik_sim_stream_format(PlatDeviceId id, PlatBool isInput, PlatStreamFormat *format);

/* Counters of a device: frames captured (fed into capture periods), frames
 * played (received by playback periods), and played samples dropped because
 * the recording ring was full. Unknown device: 0. */
PLAT_EXPORT uint64_t dravik_sim_frames_captured(PlatDeviceId id);
PLAT_EXPORT uint64_t dravik_sim_frames_played(PlatDeviceId id);
PLAT_EXPORT uint64_t dravik_sim_playback_dropped(PlatDeviceId id);

#ifdef __cplusplus
}
#endif

#endif
