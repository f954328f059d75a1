// dravik devices: the capture and playback devices the sound library reports.
#include <stdio.h>

#include <memory>
#include <string>

#include "app/cli.h"
#include "app/commands.h"
#include "dravikplatform/simulation.h"
#include "io/devices.h"

namespace {

struct DevicesSettings {
    bool simulated = false;
    bool short_form = false;
    bool json = false;
};

void print_list(const char *title, const std::vector<DeviceEntry> &list) {
    printf("%s devices: %zu\n", title, list.size());
    for (size_t i = 0; i < list.size(); ++i)
        printf("  %zu. %s\n     UID: %s\n", i, list[i].name.c_str(), list[i].uid.c_str());
}

// One line a device, "* " before the one used by default.
void print_short(const char *direction, const std::vector<DeviceEntry> &list) {
    const std::string chosen = default_device_uid(list);
    for (const DeviceEntry &d : in_server_order(list))
        printf("%s %-8s %s\t%s\n", d.uid == chosen ? "*" : " ", direction, d.uid.c_str(), d.name.c_str());
}

std::string json_list(const std::vector<DeviceEntry> &list) {
    const std::string chosen = default_device_uid(list);
    std::string out = "[";
    const std::vector<DeviceEntry> ordered = in_server_order(list);
    for (size_t i = 0; i < ordered.size(); ++i)
        out += std::string(i ? "," : "") + "\n    {\"uid\": " + json_string(ordered[i].uid) +
               ", \"name\": " + json_string(ordered[i].name) +
               ", \"default\": " + (ordered[i].uid == chosen ? "true" : "false") + "}";
    return out + (ordered.empty() ? "]" : "\n  ]");
}

void print_json(const DeviceLists &lists) {
    printf("{\n  \"provider\": %s,\n  \"capture\": %s,\n  \"playback\": %s\n}\n",
           json_string(lists.provider).c_str(), json_list(lists.capture).c_str(),
           json_list(lists.playback).c_str());
}

int run_devices(const CLI::App &command, const DevicesSettings &s) {
    if (s.short_form && s.json) return command_usage_error(command, "choose one of --short and --json");
    if (s.simulated && !declare_simulated_devices())
        return command_failure(command, "cannot declare the simulated devices");
    const DeviceLists lists = list_sound_devices();
    if (s.simulated) dravik_sim_reset();
    if (s.json) {
        print_json(lists);
    } else if (s.short_form) {
        print_short("capture", lists.capture);
        print_short("playback", lists.playback);
    } else {
        printf("Device provider: %s\n", lists.provider.c_str());
        print_list("Capture", lists.capture);
        print_list("Playback", lists.playback);
    }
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
        "alsa or simulated chooses). A UID selects a device for 'dravik call'.\n"
        "--short and --json list them in the server's order and mark the device 'dravik\n"
        "call' uses when none is given.");
    auto s = std::make_shared<DevicesSettings>();
    command->add_flag("-s,--simulated", s->simulated, "list the simulated loopback devices instead");
    command->add_flag("--short", s->short_form,
                      "one line a device: '*' for the default, direction, UID, a tab and the name");
    command->add_flag("--json", s->json,
                      "a JSON object: provider, and capture and playback as lists of {uid, name, default}");
    return Command{command, [command, s] { return run_devices(*command, *s); }};
}
