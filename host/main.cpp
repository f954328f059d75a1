// dravik: a command-line host that drives the dravik libraries.
#include <stdio.h>
#include <string.h>

#include "commands.h"

namespace {

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *summary;
};

const Command kCommands[] = {
    {"call", command_call, "run a call: capture, conditioning, cipher, network, mixing, playback"},
    {"devices", command_devices, "list the capture and playback devices and their UIDs"},
    {"process", command_process, "condition a sound file offline"},
    {"mix", command_mix, "mix synthetic speakers through the mixing queue and a sample FIFO"},
    {"loopback", command_loopback, "carry a tone from a simulated microphone to simulated speakers"},
};

void print_usage(FILE *to) {
    fprintf(to, "usage: dravik <command> [options]\n\ncommands:\n");
    for (const Command &c : kCommands) fprintf(to, "  %-10s %s\n", c.name, c.summary);
    fprintf(to, "\nRun 'dravik <command> --help' for a command's options.\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    if (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "help")) {
        print_usage(stdout);
        return 0;
    }
    for (const Command &c : kCommands)
        if (!strcmp(argv[1], c.name)) return c.run(argc - 1, argv + 1);
    fprintf(stderr, "dravik: unknown command '%s'\n\n", argv[1]);
    print_usage(stderr);
    return 2;
}
