// The sound library's state: the device registry, the two FIFOs with their
// critical regions, and the capture and playback streams, in one structure.
//
// The audio callbacks touch only the two FIFOs, each inside its critical
// region, and the capture buffer, which the capture region also guards
// (set-up and sound_exitRecord swap or release it inside that region, so that
// a callback of a unit whose stop failed never sees a released buffer).
#ifndef DRAVIK_MACAUDIO_SOUND_STATE_H
#define DRAVIK_MACAUDIO_SOUND_STATE_H

#include <stdint.h>

#include "dravikmacaudio/sample_queue.h"
#include "dravikmacaudio/sound.h"
#include "dravikplatform/platform.h"

namespace dravik::sound {

constexpr int32_t kQueueSize = 100000;
constexpr int32_t kFrameSize = 512;
constexpr uint32_t kCaptureBytes = kFrameSize * sizeof(int16_t);
constexpr int32_t kTextSize = 4096;

struct SoundState {
    // Device registry: host threads only.
    DeviceInfo *m_InputDevices = nullptr;
    DeviceInfo *m_OutputDevices = nullptr;
    int32_t m_InputDeviceCount = 0;
    int32_t m_OutputDeviceCount = 0;

    // The FIFOs and their regions, from sound_init to sound_cleanup.
    SampleQueue *m_QueueIn = nullptr;   // guarded by m_CRIDIn
    SampleQueue *m_QueueOut = nullptr;  // guarded by m_CRIDOut
    PlatRegionId m_CRIDIn = nullptr;
    PlatRegionId m_CRIDOut = nullptr;

    // Stream state: written on host threads while the unit's callbacks cannot run.
    PlatUnit m_auInput = nullptr;
    PlatUnit m_auOutput = nullptr;
    DeviceInfo *m_ActiveInputDevice = nullptr;
    DeviceInfo *m_ActiveOutputDevice = nullptr;
    PlatBufferList m_buffers = {0, {{0, 0, nullptr}}};  // guarded by m_CRIDIn
};

extern SoundState g_sound;

// Closes both stream units, releases the capture buffer and forgets the
// active devices (the streams' part of sound_cleanup).
void end_streams();

}  // namespace dravik::sound

#endif
