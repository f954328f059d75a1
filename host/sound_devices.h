// Device helpers shared by the sound commands.
#ifndef DRAVIK_HOST_SOUND_DEVICES_H
#define DRAVIK_HOST_SOUND_DEVICES_H

#include <string>

// UIDs of the simulated devices declared when the machine has none.
extern const char kSimulatedMicUid[];
extern const char kSimulatedSpeakersUid[];
constexpr unsigned kSimulatedMicId = 101;
constexpr unsigned kSimulatedSpeakersId = 102;

// Declares simulated devices when the platform lists no device (or when
// `force` is set). Returns true when the simulated devices are in use.
bool use_simulated_devices_if_none(bool force);

#endif
