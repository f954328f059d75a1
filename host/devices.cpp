// dravik devices: lists the capture and playback devices with their UIDs.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "dravikmacaudio.h"
#include "sound_devices.h"

namespace {

void usage(FILE *to) {
    fprintf(to,
            "usage: dravik devices [--simulated]\n\n"
            "Lists the capture and playback devices and their UIDs. Without any device\n"
            "on this machine (or with --simulated) simulated devices are listed.\n");
}

void list(const char *title, int32_t count, void (*entry)(char *, char *, int32_t)) {
    static char name[4096], uid[4096];
    printf("%s devices: %d\n", title, count);
    for (int32_t i = 0; i < count; ++i) {
        name[0] = uid[0] = '\0';
        entry(name, uid, i);
        printf("  %d  %-28s  %s\n", i, name, uid);
    }
}

}  // namespace

int command_devices(int argc, char **argv) {
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        }
        if (!strcmp(argv[i], "--simulated")) {
            force = true;
            continue;
        }
        fprintf(stderr, "dravik devices: unknown option '%s'\n", argv[i]);
        usage(stderr);
        return 2;
    }
    const bool simulated = use_simulated_devices_if_none(force);
    sound_init();
    sound_enumerateDevices();
    printf("\n%s\n", simulated ? "(simulated devices)" : "(devices of this machine)");
    list("capture", sound_getRecordDeviceCount(), sound_getRecordDeviceName);
    list("playback", sound_getPlaybackDeviceCount(), sound_getPlaybackDeviceName);
    sound_cleanup();
    return 0;
}
