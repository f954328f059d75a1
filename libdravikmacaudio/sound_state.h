// The sound library's state: the device registry, the two FIFOs with their
// critical regions, and the capture and playback streams, in one structure.
//
// The audio callbacks touch only the two FIFOs, each inside its critical
// region, and the capture buffer, which the capture region also guards
// (set-up and sound_exitRecord swap or release it inside that region, so that
// a callback of a unit whose stop failed never sees a released buffer; only
// a unit known to be stopped or closed has its buffer released without it).
// An operation whose region cannot be entered is skipped, never run unguarded.
#ifndef DRAVIK_MACAUDIO_SOUND_STATE_H
#define DRAVIK_MACAUDIO_SOUND_STATE_H

#include <stdint.h>

#include <atomic>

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
    // True when the region exists (made now or before).
    bool create() {
        if (!id_ && plat_region_create(&id_) != PLAT_OK) id_ = nullptr;
        return id_ != nullptr;
    }
    void destroy() {
        if (id_) plat_region_delete(id_);
        id_ = nullptr;
    }
    bool exists() const { return id_ != nullptr; }

    // Waits without a time limit. False, holding nothing, when there is no
    // region or the platform refuses the enter.
    bool enter() DRAVIK_TRY_ACQUIRE(true) {
        return id_ && plat_region_enter(id_, PLAT_DURATION_FOREVER) == PLAT_OK;
    }
    // The platform leaves no hold behind whatever the exit's status, so
    // there is nothing to do about a failed one.
    void exit() DRAVIK_RELEASE() { plat_region_exit(id_); }

   private:
    PlatRegionId id_ = nullptr;
};

// Where the library's messages go (DRAVIK_SOUND_LOG, read at sound_init).
enum class LogSink { Stdout, Stderr, Off };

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

    // FIFO operations skipped because their region could not be entered,
    // since the last sound_cleanup. Any thread.
    std::atomic<int64_t> m_Skipped{0};
    // Any thread reads it; sound_init sets it.
    std::atomic<LogSink> m_Log{LogSink::Stdout};
};

extern SoundState g_sound;

// The FIFO's moves, on a queue that the caller holds the region of; they
// take it by reference so that the analysis sees the guarded FIFO used.
void fifo_store(SampleQueue &queue, const int16_t *samples, int32_t count);
void fifo_take(SampleQueue &queue, int16_t *out, int32_t count);  // pads with zeros
int32_t fifo_length(const SampleQueue &queue);

// Chooses where messages go from DRAVIK_SOUND_LOG: "stdout" (also when unset
// or unknown), "stderr" or "off".
void choose_log_sink();
// Prints one message line; `line` has no line break of its own.
void log_line(const char *line);
// Prints `text` as it is (texts that carry their own line break, or none).
void log_text(const char *text);
// Prints a formatted message; `format` ends in its line break.
void log_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Closes both stream units, releases the capture buffer and forgets the
// active devices (the streams' part of sound_cleanup).
void end_streams();

}  // namespace dravik::sound

#endif
