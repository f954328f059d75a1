// dravik: a command-line host that drives the dravik libraries.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "app/cli.h"
#include "app/commands.h"
#include "app/version.h"

namespace {

const Command *parsed_command(const std::vector<Command> &commands) {
    for (const Command &c : commands)
        if (c.app->parsed()) return &c;
    return nullptr;
}

// Help and --version print to stdout and succeed; anything else is bad usage.
int parse_error(CLI::App &app, const std::vector<Command> &commands, const CLI::ParseError &e, int argc,
                char **argv) {
    if (e.get_exit_code() == 0) return app.exit(e);
    if (const Command *c = parsed_command(commands)) return command_usage_error(*c->app, e.what());
    if (argc < 2)
        fprintf(stderr, "dravik: a command is required\n\n");
    else if (argv[1][0] != '-')
        fprintf(stderr, "dravik: unknown command '%s'\n\n", argv[1]);
    else
        fprintf(stderr, "dravik: %s\n\n", e.what());
    fputs(app.help().c_str(), stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app(
        "A host for the dravik audio libraries: a voice call, offline conditioning of sound files, "
        "and the sound devices.",
        "dravik");
    use_host_help(app);
    app.set_version_flag("--version", "dravik " DRAVIK_HOST_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
    app.require_subcommand(1);

    const std::vector<Command> commands = {register_call(app), register_devices(app), register_process(app),
                                           register_mix(app), register_loopback(app)};
    for (const Command &c : commands) {
        c.app->group("commands");
        c.app->get_help_ptr()->group("options");
    }
    app.footer("Run 'dravik COMMAND --help' for a command's options.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return parse_error(app, commands, e, argc, argv);
    }
    const Command *command = parsed_command(commands);
    return command ? command->run() : kExitUsage;
}
