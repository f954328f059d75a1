/* Platform audio services: hardware and device properties.
 *
 * Devices are listed by the active device provider (the simulated provider
 * when simulated devices are declared, see dravikplatform/simulation.h).
 * These calls run on the host's threads and may allocate; they are not for
 * audio callbacks. */
#ifndef DRAVIKPLATFORM_HAL_H
#define DRAVIKPLATFORM_HAL_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hardware property: the ids of all devices, an array of PlatDeviceId in the platform's order. */
#define PLAT_HARDWARE_PROPERTY_DEVICES PLAT_FOURCC('d', 'e', 'v', '#')
/* Device property (per direction): a PlatBufferList, one buffer per stream, whose
 * mNumberChannels are the stream's channels. mDataByteSize and mData are 0. */
#define PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION PLAT_FOURCC('s', 'l', 'a', 'y')
/* Device property: display name, a PlatStringRef that the caller releases. */
#define PLAT_DEVICE_PROPERTY_NAME_STRING PLAT_FOURCC('l', 'n', 'a', 'm')
/* Device property: persistent UID, a PlatStringRef that the caller releases. */
#define PLAT_DEVICE_PROPERTY_UID PLAT_FOURCC('u', 'i', 'd', ' ')
/* Device property (per direction, settable): frames per I/O period, a uint32_t in 16..4096. */
#define PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE PLAT_FOURCC('f', 's', 'i', 'z')

/* Byte size of hardware property `property` in *size; *writable (may be NULL)
 * tells whether it can be set. Unknown property: PLAT_ERR_UNKNOWN_PROPERTY. */
PLAT_EXPORT PlatStatus plat_hardware_get_property_info(PlatPropertyId property, uint32_t *size,
                                                       PlatBool *writable);

/* Copies hardware property `property` into `data`, which holds *size bytes.
 * For the device list *size must be a multiple of 4; as many ids as fit are
 * written and *size becomes the bytes written. */
PLAT_EXPORT PlatStatus plat_hardware_get_property(PlatPropertyId property, uint32_t *size, void *data);

/* Byte size of a device property for `channel` (0 = master) and direction
 * `isInput` (1 capture, 0 playback). Unknown device: PLAT_ERR_BAD_DEVICE. */
PLAT_EXPORT PlatStatus plat_device_get_property_info(PlatDeviceId device, uint32_t channel, PlatBool isInput,
                                                     PlatPropertyId property, uint32_t *size,
                                                     PlatBool *writable);

/* Copies a device property into `data` of *size bytes. A size smaller than
 * the property (or, for strings and frame sizes, not exactly its size) fails
 * with PLAT_ERR_BAD_SIZE and writes nothing. *size becomes the bytes written. */
PLAT_EXPORT PlatStatus plat_device_get_property(PlatDeviceId device, uint32_t channel, PlatBool isInput,
                                                PlatPropertyId property, uint32_t *size, void *data);

/* Sets a device property from `size` bytes at `data`. `when` is NULL for
 * "now", the only time supported. Only PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE
 * is settable; it takes effect at the next start of a stream on the device. */
PLAT_EXPORT PlatStatus plat_device_set_property(PlatDeviceId device, const PlatTimeStamp *when,
                                                uint32_t channel, PlatBool isInput, PlatPropertyId property,
                                                uint32_t size, const void *data);

#ifdef __cplusplus
}
#endif

#endif
