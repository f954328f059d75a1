#include "call/device_watch.h"

#include <string.h>

DeviceHealth DeviceWatch::health() const {
    DravikProviderStats now{};
    dravik_provider_stats(&now);
    return DeviceHealth{now.provider, carried_.underflows + now.underflows - start_.underflows,
                        carried_.late_underflows + now.underflows - settled_.underflows,
                        carried_.overflows + now.overflows - start_.overflows,
                        carried_.failed + now.failedStreams - start_.failedStreams};
}

void DeviceWatch::reopened(const DeviceHealth &before) {
    DravikProviderStats now{};
    dravik_provider_stats(&now);
    if (strcmp(now.provider ? now.provider : "", start_.provider ? start_.provider : "") == 0) return;
    carried_ = before;
    if (!settled()) carried_.late_underflows = 0;  // settled_ is still the start
    start_ = settled_ = now;
}

void report_device_counters(FILE *to, const DeviceHealth &health) {
    fprintf(to, "playback underruns: %llu (after the first second: %llu)\n", health.underflows,
            health.late_underflows);
    fprintf(to, "capture overruns: %llu\n", health.overflows);
    fprintf(to, "device streams failed: %llu\n", health.failed);
    fprintf(to, "device provider: %s\n", health.provider);
}
