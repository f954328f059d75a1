// The call command's options for end-to-end protection (`--e2e`) and for a
// hop left unprotected (`--protect none`), for calls through a forwarding
// server that rewrites RTP headers.
#ifndef DRAVIK_HOST_APP_E2E_OPTIONS_H
#define DRAVIK_HOST_APP_E2E_OPTIONS_H

#include "app/cli.h"
#include "net/far_end.h"

// Adds the options to the call command under `group`; they fill `net`,
// which must outlive it.
void add_e2e_options(CLI::App &command, NetworkSettings *net, const char *group);

#endif
