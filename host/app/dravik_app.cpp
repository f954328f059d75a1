#include "app/dravik_app.h"

#include <stdlib.h>

#include <algorithm>

#include "app/version.h"
#include "io/devices.h"
#include "io/messages.h"

const char kGeneralGroup[] = "general options (also before the command)";

namespace {

// On the application and on every command, so that they may come before or
// after the command's name.
void add_general_options(CLI::App &app, GeneralOptions *general) {
    app.add_option("--log-level", general->log_level,
                   "messages to show: error, warning, info (default) or debug (the sound library's too)")
        ->type_name("error|warning|info|debug")
        ->check(one_of(log_level_names()))
        ->group(kGeneralGroup);
    app.add_flag("-v,--verbose", general->verbose, "show debug messages (--log-level debug)")
        ->group(kGeneralGroup);
    app.add_option("--provider", general->provider,
                   "device provider: pulse, alsa or simulated (default: DRAVIK_AUDIO_PROVIDER, else the "
                   "sound server's when one answers, else ALSA's)")
        ->type_name("pulse|alsa|simulated")
        ->check(one_of(provider_names()))
        ->group(kGeneralGroup);
}

std::string check_provider(const GeneralOptions &general) {
    if (!general.provider.empty()) {
        setenv("DRAVIK_AUDIO_PROVIDER", general.provider.c_str(), 1);
        return "";
    }
    const char *named = getenv("DRAVIK_AUDIO_PROVIDER");
    if (!named || !*named) return "";
    const std::vector<std::string> &names = provider_names();
    if (std::find(names.begin(), names.end(), named) != names.end()) return "";
    return "DRAVIK_AUDIO_PROVIDER='" + std::string(named) + "' names no device provider; it takes " +
           choice_list(names);
}

void route_library_messages(LogLevel level, const std::string &command) {
    const char *chosen = getenv("DRAVIK_SOUND_LOG");
    if (chosen && *chosen) return;
    const LogLevel shown = command == "devices" ? LogLevel::kDebug : LogLevel::kInfo;
    setenv("DRAVIK_SOUND_LOG", static_cast<int>(level) >= static_cast<int>(shown) ? "stderr" : "off", 1);
}

}  // namespace

std::vector<Command> build_dravik(CLI::App &app, GeneralOptions *general) {
    app.name("dravik");
    app.description(
        "A host for the dravik audio libraries: a voice call, offline conditioning of sound files, "
        "and the sound devices.");
    use_host_help(app);
    app.set_version_flag("--version", "dravik " DRAVIK_HOST_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.require_subcommand(1);
    add_general_options(app, general);

    const std::vector<Command> commands = {register_call(app), register_devices(app), register_process(app),
                                           register_mix(app), register_loopback(app)};
    for (const Command &c : commands) {
        c.app->group("commands");
        c.app->get_help_ptr()->group("options");
        add_general_options(*c.app, general);
    }
    app.footer("Run 'dravik COMMAND --help' for a command's options.");
    return commands;
}

std::string apply_general_options(const GeneralOptions &general, const std::string &command) {
    LogLevel level = general.verbose ? LogLevel::kDebug : LogLevel::kInfo;
    if (!general.log_level.empty()) log_level_named(general.log_level, &level);
    if (general.verbose && level < LogLevel::kDebug) level = LogLevel::kDebug;
    set_log_level(level);
    const std::string provider = check_provider(general);
    if (!provider.empty()) return provider;
    route_library_messages(level, command);
    return "";
}
