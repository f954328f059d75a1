// The call command's options for networked calls (and the simulated
// microphone and clock they are tested with), declared apart from the rest
// of the call's options.
#ifndef DRAVIK_HOST_APP_CALL_NET_OPTIONS_H
#define DRAVIK_HOST_APP_CALL_NET_OPTIONS_H

#include "app/cli.h"
#include "call/call_settings.h"

// Adds the options to the call command; they fill `s`, which must outlive it.
void add_network_options(CLI::App &command, NetworkCallSettings *s);

// Settles the protection (the default follows whether SDP files are
// given) and takes the far side's description from --sdp-in: its address
// becomes the peer when no --peer is given. Empty when the options fit, else
// what is wrong (a usage error).
std::string settle_media_terms(NetworkCallSettings *s, long network_rate);

#endif
