/* Platform audio services: the device output unit and its component lookup.
 *
 * A unit moves audio between one device and its client. Element 1 is the
 * capture side (input scope: the device's format; output scope: the format
 * the client renders), element 0 the playback side (input scope: the format
 * the client supplies; output scope: the device's format). By default
 * playback is enabled and capture disabled.
 *
 * Threads. Every call except plat_unit_render runs on a host thread, and the
 * calls for one unit must not overlap. While a unit runs, its callbacks run on
 * the provider's I/O thread (or on the thread of a manual step of the
 * simulated clock). The callbacks run only between a successful
 * plat_output_unit_start and the return of plat_output_unit_stop; stop and
 * close must not be called from a callback. Properties set while a unit runs
 * take effect at its next start. */
#ifndef DRAVIKPLATFORM_AUDIO_UNIT_H
#define DRAVIKPLATFORM_AUDIO_UNIT_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatComponentRecord *PlatComponent;
typedef struct PlatUnitRecord *PlatUnit;

/* What plat_find_next_component looks for. A zero field matches anything. */
typedef struct PlatComponentDescription {
    uint32_t componentType;
    uint32_t componentSubType;
    uint32_t componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
} PlatComponentDescription;

/* Render callback: `reference` as installed; `flags` in/out; `timeStamp` of the
 * period; `bus` the element (1 capture, 0 playback); `frameCount` frames;
 * `bufferList` the buffers to fill (playback) or NULL (capture). Runs on the
 * audio thread; it must not block for long or call stop/close. */
typedef PlatStatus (*PlatRenderCallback)(void *reference, uint32_t *flags, const PlatTimeStamp *timeStamp,
                                         uint32_t bus, uint32_t frameCount, PlatBufferList *bufferList);

typedef struct PlatRenderCallbackStruct {
    PlatRenderCallback inputProc;
    void *inputProcRefCon;
} PlatRenderCallbackStruct;

#define PLAT_UNIT_TYPE_OUTPUT PLAT_FOURCC('a', 'u', 'o', 'u')
#define PLAT_UNIT_SUBTYPE_DEVICE_OUTPUT PLAT_FOURCC('a', 'h', 'a', 'l')
#define PLAT_UNIT_MANUFACTURER_SYSTEM PLAT_FOURCC('a', 'p', 'p', 'l')

#define PLAT_SCOPE_GLOBAL 0u
#define PLAT_SCOPE_INPUT 1u
#define PLAT_SCOPE_OUTPUT 2u

/* Unit properties, with their scope/element and data. */
#define PLAT_UNIT_PROPERTY_STREAM_FORMAT 8u /* input/output scope, element 0 or 1; PlatStreamFormat */
#define PLAT_UNIT_PROPERTY_SET_RENDER_CALLBACK \
    23u /* global or input scope, element 0; PlatRenderCallbackStruct */
#define PLAT_UNIT_PROPERTY_CURRENT_DEVICE 2000u /* global scope, element 0; PlatDeviceId */
#define PLAT_UNIT_PROPERTY_ENABLE_IO 2003u      /* input scope el. 1 or output scope el. 0; uint32_t 0/1 */
#define PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK 2005u /* global scope, element 0; PlatRenderCallbackStruct */

/* Returns the next component after `previous` (NULL: the first) that matches
 * `description`, or NULL when there is none. The device output unit is the
 * only component. */
PLAT_EXPORT PlatComponent plat_find_next_component(PlatComponent previous,
                                                   const PlatComponentDescription *description);

/* Opens a new unit of `component` into *unit. Returns 0 or a failure (16-bit). */
PLAT_EXPORT int16_t plat_open_component(PlatComponent component, PlatUnit *unit);

/* Stops the unit if it runs, then releases it. */
PLAT_EXPORT int16_t plat_close_component(PlatUnit unit);

/* Makes the unit ready to start. */
PLAT_EXPORT PlatStatus plat_unit_initialize(PlatUnit unit);

/* Copies a property into `data`; *size must be exactly the property's size. */
PLAT_EXPORT PlatStatus plat_unit_get_property(PlatUnit unit, uint32_t property, uint32_t scope,
                                              uint32_t element, void *data, uint32_t *size);

/* Sets a property from `size` bytes, which must be exactly the property's size.
 * A stream format must be what every device provider runs: linear PCM of 8,
 * 16, 24 or 32 bits, 1 to 32 channels, 1000 to 384000 frames a second;
 * anything else is refused with PLAT_ERR_FORMAT and the unit keeps its format.
 * One exception at start: an ALSA device behind ALSA's plug layer (which
 * converts rates from 4000 Hz only) fails to start below 4000 frames a
 * second, with PLAT_ERR_FORMAT. */
PLAT_EXPORT PlatStatus plat_unit_set_property(PlatUnit unit, uint32_t property, uint32_t scope,
                                              uint32_t element, const void *data, uint32_t size);

/* From a capture callback: renders `frameCount` captured frames of the current
 * period, in the element-1 output-scope format, into the start of
 * bufferList->mBuffers[0].mData. Fails without writing when the buffer's
 * mDataByteSize is too small, when `frameCount` exceeds the period, or outside
 * a capture period. Only 16-bit formats carry audio; other depths render silence. */
PLAT_EXPORT PlatStatus plat_unit_render(PlatUnit unit, uint32_t *flags, const PlatTimeStamp *timeStamp,
                                        uint32_t bus, uint32_t frameCount, PlatBufferList *bufferList);

/* Starts the enabled directions on the current device. Starting a running unit
 * does nothing. PLAT_ERR_UNINITIALIZED when the unit was not initialised or an
 * enabled direction has no callback installed (it was never set up). */
PLAT_EXPORT PlatStatus plat_output_unit_start(PlatUnit unit);

/* Stops the unit. When it returns 0, no callback of the unit runs or will start. */
PLAT_EXPORT PlatStatus plat_output_unit_stop(PlatUnit unit);

#ifdef __cplusplus
}
#endif

#endif
