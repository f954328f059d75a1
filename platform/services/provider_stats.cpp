// The active provider's name and stream counters, for hosts.
#include "dravikplatform/provider_stats.h"

#include "providers/provider.h"

// Copies the active provider's name and counters into the caller's struct; a null pointer is
// refused before the provider is asked.
extern "C" PlatStatus dravik_provider_stats(DravikProviderStats *stats) {
    if (!stats) return PLAT_ERR_PARAM;
    const dravik::platform::DeviceProvider &provider = dravik::platform::active_provider();
    // Asked once, so the five numbers come from the same call.
    const dravik::platform::StreamStats counts = provider.stats();
    stats->provider = provider.name();
    stats->underflows = counts.underflows;
    stats->overflows = counts.overflows;
    stats->failedStreams = counts.failedStreams;
    stats->framesPlayed = counts.framesPlayed;
    stats->framesCaptured = counts.framesCaptured;
    return PLAT_OK;
}
