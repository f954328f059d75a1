/* The machine's own devices, served through ALSA when no simulated device is
 * declared. Counters for hosts that want to report the health of a stream. */
#ifndef DRAVIKPLATFORM_ALSA_H
#define DRAVIKPLATFORM_ALSA_H

#include <stdint.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Underruns (playback) and overruns (capture) that ALSA streams of this
 * process have recovered from since it started. A recovered stream goes on. */
PLAT_EXPORT uint64_t dravik_alsa_xruns(void);

/* ALSA streams that stopped on their own because their device failed or
 * disappeared. Such a stream calls back no more; starting it again fails
 * while the device is gone. */
PLAT_EXPORT uint64_t dravik_alsa_failed_streams(void);

#ifdef __cplusplus
}
#endif

#endif
