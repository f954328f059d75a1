// dravik: a command-line host that drives the dravik libraries.
#include <stdio.h>

#include <vector>

#include "app/cli.h"
#include "app/commands.h"
#include "app/dravik_app.h"

namespace {

const Command *parsed_command(const std::vector<Command> &commands) {
    for (const Command &c : commands)
        if (c.app->parsed()) return &c;
    return nullptr;
}

// Help and --version print to stdout and succeed; anything else is bad usage.
int parse_error(CLI::App &app, const std::vector<Command> &commands, const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    if (const Command *c = parsed_command(commands))
        return command_usage_error(*c->app, parse_error_text(*c->app, e));
    fprintf(stderr, "dravik: %s\n\n", parse_error_text(app, e).c_str());
    fputs(app.help().c_str(), stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app;
    GeneralOptions general;
    const std::vector<Command> commands = build_dravik(app, &general);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return parse_error(app, commands, e);
    }
    const Command *command = parsed_command(commands);
    if (!command) return kExitUsage;
    const std::string refused = apply_general_options(general, command->app->get_name());
    if (!refused.empty()) return command_usage_error(*command->app, refused);
    return command->run();
}
