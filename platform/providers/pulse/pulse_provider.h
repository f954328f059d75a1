// Devices of a sound server speaking PulseAudio's protocol (PulseAudio
// itself, or PipeWire's server for it).
#ifndef DRAVIK_PLATFORM_PULSE_PROVIDER_H
#define DRAVIK_PLATFORM_PULSE_PROVIDER_H

#include "providers/provider.h"

namespace dravik::platform {

// Every sink is a playback device and every source (monitors of sinks
// included) a capture device: the UID is the server's name for it
// (`speakers`, `speakers.monitor`), the name its description. A sink and a
// source of the same name are one device. The device `default` comes first:
// it plays to the server's default sink and captures from its default
// source, and follows them when they change. Ids are given out on first
// sight of a UID and stay the same for the life of the process, also across
// restarts of the server.
DeviceProvider &pulse_provider();

// Whether a server answers within `timeoutMs` (connecting when needed).
bool pulse_server_answers(int timeoutMs);

}  // namespace dravik::platform

#endif
