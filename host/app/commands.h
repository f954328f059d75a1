// The dravik commands. Each declares its subcommand and its options on the
// application in its own file, and returns the function that runs it once the
// arguments are parsed; that function returns the exit status (0 success, 1
// failure, 2 bad usage, as in cli.h).
#ifndef DRAVIK_HOST_APP_COMMANDS_H
#define DRAVIK_HOST_APP_COMMANDS_H

#include <functional>

namespace CLI {
class App;
}

struct Command {
    CLI::App *app = nullptr;
    std::function<int()> run;
};

Command register_call(CLI::App &dravik);
Command register_devices(CLI::App &dravik);
Command register_loopback(CLI::App &dravik);
Command register_mix(CLI::App &dravik);
Command register_process(CLI::App &dravik);

#endif
