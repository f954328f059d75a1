// The machine's own devices, from ALSA.
#ifndef DRAVIK_PLATFORM_ALSA_PROVIDER_H
#define DRAVIK_PLATFORM_ALSA_PROVIDER_H

#include "providers/provider.h"

namespace dravik::platform {

// Lists ALSA's PCM hints (with `default` first) as devices: the name is the
// hint's description, the UID the PCM name. A PCM counts for a direction when
// its hint allows it and it opens there with at least one channel. ALSA's
// `null` PCM, which discards playback and captures silence, is no sound
// device and is left out. Ids are given out on first sight and stay the same
// for the life of the process.
DeviceProvider &alsa_provider();

}  // namespace dravik::platform

#endif
