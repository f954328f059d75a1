/* Which device provider serves the platform's devices, and the health of the
 * streams it ran: for hosts that report underruns and lost audio. */
#ifndef DRAVIKPLATFORM_PROVIDER_STATS_H
#define DRAVIKPLATFORM_PROVIDER_STATS_H

#include <stdint.h>

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts since the process started, over every stream of the provider
 * (running or ended). A recovered stream goes on; a failed one calls back no
 * more, and starting it again fails while its device is gone. */
typedef struct DravikProviderStats {
    const char *provider;    /* "pulse", "alsa" or "simulated"; static text */
    uint64_t underflows;     /* playback ran out of audio at the device or server, and went on */
    uint64_t overflows;      /* captured audio lost because it was not taken in time */
    uint64_t failedStreams;  /* streams that ended on their own: device or server gone */
    uint64_t framesPlayed;   /* frames the playback callbacks were asked for */
    uint64_t framesCaptured; /* frames delivered to the capture callbacks */
} DravikProviderStats;

/* Fills `stats` for the provider the platform calls use now: the one named
 * by the environment variable DRAVIK_AUDIO_PROVIDER ("pulse", "alsa",
 * "simulated") when set; else the simulated one while simulated devices are
 * declared; else the one the last device enumeration chose (the sound
 * server's when it answered within 300 ms, else ALSA's). Host threads; never
 * blocks for long once a provider was chosen. Returns 0, or PLAT_ERR_PARAM
 * for a null `stats`. */
PLAT_EXPORT PlatStatus dravik_provider_stats(DravikProviderStats *stats);

#ifdef __cplusplus
}
#endif

#endif
