// dravik devices: the capture and playback devices the sound library reports.
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "devices.h"
#include "dravikplatform/simulation.h"
#include "options.h"

namespace {

void usage(FILE *to) {
    fprintf(to,
            "usage: dravik devices [--simulated]\n\n"
            "Lists the capture and playback devices with their names and UIDs, in the\n"
            "sound library's order, and the platform's device provider that serves them\n"
            "(the sound server's when one answers, else ALSA's; DRAVIK_AUDIO_PROVIDER=\n"
            "pulse|alsa|simulated chooses). A UID selects a device for 'dravik call'.\n"
            "With --simulated, lists the simulated loopback devices instead.\n");
}

void print_list(const char *title, const std::vector<DeviceEntry> &list) {
    printf("%s devices: %zu\n", title, list.size());
    for (size_t i = 0; i < list.size(); ++i)
        printf("  %zu. %s\n     UID: %s\n", i, list[i].name.c_str(), list[i].uid.c_str());
}

}  // namespace

int command_devices(int argc, char **argv) {
    Args args("devices", argc, argv);
    bool simulated = false;
    while (!args.done()) {
        const char *arg = args.next();
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            usage(stdout);
            return 0;
        }
        if (!strcmp(arg, "--simulated")) {
            simulated = true;
            continue;
        }
        args.fail(std::string("unknown option '") + arg + "'");
        usage(stderr);
        return 2;
    }
    if (simulated && !declare_simulated_devices()) return args.error("cannot declare the simulated devices");
    const DeviceLists lists = list_sound_devices();
    if (simulated) dravik_sim_reset();
    printf("Device provider: %s\n", lists.provider.c_str());
    print_list("Capture", lists.capture);
    print_list("Playback", lists.playback);
    return 0;
}
