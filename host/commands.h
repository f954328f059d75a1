// The dravik commands. Each returns the process exit status.
#ifndef DRAVIK_HOST_COMMANDS_H
#define DRAVIK_HOST_COMMANDS_H

int command_mix(int argc, char **argv);

#endif
