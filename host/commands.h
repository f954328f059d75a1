// The dravik commands. Each takes its own argv (argv[0] is the command name)
// and returns the process exit status: 0 success, 1 failure, 2 bad usage.
#ifndef DRAVIK_HOST_COMMANDS_H
#define DRAVIK_HOST_COMMANDS_H

int command_call(int argc, char **argv);
int command_devices(int argc, char **argv);
int command_loopback(int argc, char **argv);
int command_mix(int argc, char **argv);
int command_process(int argc, char **argv);

#endif
