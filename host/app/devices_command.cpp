// dravik devices: the capture and playback devices the sound library reports.
#include <stdio.h>

#include <memory>

#include "app/cli.h"
#include "app/commands.h"
#include "dravikplatform/simulation.h"
#include "io/devices.h"

namespace {

void print_list(const char *title, const std::vector<DeviceEntry> &list) {
    printf("%s devices: %zu\n", title, list.size());
    for (size_t i = 0; i < list.size(); ++i)
        printf("  %zu. %s\n     UID: %s\n", i, list[i].name.c_str(), list[i].uid.c_str());
}

int run_devices(const CLI::App &command, bool simulated) {
    if (simulated && !declare_simulated_devices())
        return command_failure(command, "cannot declare the simulated devices");
    const DeviceLists lists = list_sound_devices();
    if (simulated) dravik_sim_reset();
    printf("Device provider: %s\n", lists.provider.c_str());
    print_list("Capture", lists.capture);
    print_list("Playback", lists.playback);
    return 0;
}

}  // namespace

Command register_devices(CLI::App &dravik) {
    CLI::App *command = dravik.add_subcommand(
        "devices",
        "list the capture and playback devices and their UIDs\n"
        "Lists the capture and playback devices with their names and UIDs, in the sound\n"
        "library's order, and the platform's device provider that serves them: the\n"
        "sound server's when one answers, else ALSA's (DRAVIK_AUDIO_PROVIDER=pulse,\n"
        "alsa or simulated chooses). A UID selects a device for 'dravik call'.");
    auto simulated = std::make_shared<bool>(false);
    command->add_flag("-s,--simulated", *simulated, "list the simulated loopback devices instead");
    return Command{command, [command, simulated] { return run_devices(*command, *simulated); }};
}
