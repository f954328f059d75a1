// The call command's option for end-to-end protection (`--e2e`), for calls
// through a forwarding server that rewrites RTP headers; it goes with any
// protection of the hop (`--protect`, app/call_net_options.cpp).
#ifndef DRAVIK_HOST_APP_E2E_OPTIONS_H
#define DRAVIK_HOST_APP_E2E_OPTIONS_H

#include "app/cli.h"
#include "net/far_end.h"

// Adds the option to the call command under `group`; it fills `net`,
// which must outlive it.
void add_e2e_options(CLI::App &command, NetworkSettings *net, const char *group);

#endif
