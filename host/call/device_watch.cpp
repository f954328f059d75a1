#include "call/device_watch.h"

void report_device_counters(FILE *to, const DeviceHealth &health) {
    fprintf(to, "playback underruns: %llu (after the first second: %llu)\n", health.underflows,
            health.late_underflows);
    fprintf(to, "capture overruns: %llu\n", health.overflows);
    fprintf(to, "device streams failed: %llu\n", health.failed);
    fprintf(to, "device provider: %s\n", health.provider);
}
