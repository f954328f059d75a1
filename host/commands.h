// The dravik commands. Each returns the process exit status.
#ifndef DRAVIK_HOST_COMMANDS_H
#define DRAVIK_HOST_COMMANDS_H

int command_mix(int argc, char **argv);
int command_devices(int argc, char **argv);
int command_loopback(int argc, char **argv);

#endif
