// The frames of a call and what the device provider below the sound library
// counted meanwhile: its counters now, less what they were when the call
// began (and, for the late underruns, when its first second was over); and
// when reopened devices are served by another provider, what the first
// counted until then plus what the other counted since.
#ifndef DRAVIK_HOST_CALL_DEVICE_WATCH_H
#define DRAVIK_HOST_CALL_DEVICE_WATCH_H

#include <stdio.h>

#include "dravikplatform/provider_stats.h"

struct DeviceHealth {
    const char *provider = "";
    unsigned long long underflows = 0, late_underflows = 0, overflows = 0, failed = 0;
};

class DeviceWatch {
   public:
    // `frames_per_second`: the call's frames (50 of 20 ms, 100 of 10 ms).
    explicit DeviceWatch(int frames_per_second = 50) : frames_per_second_(frames_per_second) {}
    // Takes the provider's counters as the call's start.
    void start() {
        dravik_provider_stats(&start_);
        settled_ = start_;
    }
    // Counts a frame of the call; at one second the counters are taken again.
    void count_frame() {
        if (++frames_ == frames_per_second_) dravik_provider_stats(&settled_);
    }
    long frames() const { return frames_; }
    double seconds() const { return static_cast<double>(frames_) / frames_per_second_; }
    // The call's first second is over.
    bool settled() const { return frames_ >= frames_per_second_; }
    DeviceHealth health() const;
    // The devices were reopened; `before` is health() from before, taken
    // while the provider that served them then was still the active one.
    void reopened(const DeviceHealth &before);

   private:
    int frames_per_second_;
    long frames_ = 0;
    DravikProviderStats start_{}, settled_{};  // the provider's counters at 0 s and 1 s
    DeviceHealth carried_;                     // what providers counted before this one
};

void report_device_counters(FILE *to, const DeviceHealth &health);

#endif
