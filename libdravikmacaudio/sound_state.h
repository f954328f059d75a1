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

#include "common/thread_annotations.h"
#include "dravikmacaudio/sample_queue.h"
#include "dravikmacaudio/sound.h"
#include "dravikplatform/platform.h"

namespace dravik::sound {

constexpr int32_t kQueueSize = 100000;
constexpr int32_t kFrameSize = 512;
constexpr uint32_t kCaptureBytes = kFrameSize * sizeof(int16_t);
constexpr int32_t kTextSize = 4096;

// One platform critical region, as a capability that the thread-safety
// analysis follows. Created and deleted on host threads while no other thread
// can enter it.
class DRAVIK_CAPABILITY("critical region") CriticalRegion {
   public:
    void create() {
        if (!id_) plat_region_create(&id_);
    }
    void destroy() {
        if (id_) plat_region_delete(id_);
        id_ = nullptr;
    }

    // Waits without a time limit.
    void enter() DRAVIK_ACQUIRE() { plat_region_enter(id_, PLAT_DURATION_FOREVER); }
    void exit() DRAVIK_RELEASE() { plat_region_exit(id_); }

   private:
    PlatRegionId id_ = nullptr;
};

// Holds a critical region for the lifetime of the object.
class DRAVIK_SCOPED_CAPABILITY RegionHold {
   public:
    explicit RegionHold(CriticalRegion &region) DRAVIK_ACQUIRE(region) : region_(region) { region_.enter(); }
    ~RegionHold() DRAVIK_RELEASE() { region_.exit(); }
    RegionHold(const RegionHold &) = delete;
    RegionHold &operator=(const RegionHold &) = delete;

   private:
    CriticalRegion &region_;
};

struct SoundState {
    // Device registry: host threads only.
    DeviceInfo *m_InputDevices = nullptr;
    DeviceInfo *m_OutputDevices = nullptr;
    int32_t m_InputDeviceCount = 0;
    int32_t m_OutputDeviceCount = 0;

    // The FIFOs and their regions, from sound_init to sound_cleanup. The
    // pointers change only then; the FIFOs' contents only inside the region.
    CriticalRegion m_CRIDIn;
    CriticalRegion m_CRIDOut;
    SampleQueue *m_QueueIn DRAVIK_PT_GUARDED_BY(m_CRIDIn) = nullptr;
    SampleQueue *m_QueueOut DRAVIK_PT_GUARDED_BY(m_CRIDOut) = nullptr;

    // Stream state: written on host threads while the unit's callbacks cannot run.
    PlatUnit m_auInput = nullptr;
    PlatUnit m_auOutput = nullptr;
    DeviceInfo *m_ActiveInputDevice = nullptr;
    DeviceInfo *m_ActiveOutputDevice = nullptr;
    PlatBufferList m_buffers DRAVIK_GUARDED_BY(m_CRIDIn) = {0, {{0, 0, nullptr}}};
};

extern SoundState g_sound;

// The FIFO's moves, on a queue that the caller holds the region of; they
// take it by reference so that the analysis sees the guarded FIFO used.
void fifo_store(SampleQueue &queue, const int16_t *samples, int32_t count);
void fifo_take(SampleQueue &queue, int16_t *out, int32_t count);  // pads with zeros
int32_t fifo_length(const SampleQueue &queue);

// Closes both stream units, releases the capture buffer and forgets the
// active devices (the streams' part of sound_cleanup).
void end_streams();

}  // namespace dravik::sound

#endif
