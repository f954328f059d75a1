// The call command's options for networked calls, parsed apart from the
// rest of the call's options.
#ifndef DRAVIK_HOST_NET_CALL_OPTIONS_H
#define DRAVIK_HOST_NET_CALL_OPTIONS_H

#include <stdio.h>

#include <string>

#include "net/far_end.h"
#include "net/resampling.h"
#include "options.h"

struct NetworkCallSettings {
    NetworkSettings net;  // no peers: the simulated far end
    ResamplerKind resampler = ResamplerKind::Speex;
    double sim_drift_ppm = 0.0;
    bool probe = false;
    double sim_tone_hz = 0.0;  // simulated microphone plays a tone (0: off)
    long sim_voice = -1;       // simulated microphone speaks a synthetic voice (-1: off)
    std::string record_sent;   // WAV of the voice frames sent, at the network rate

    bool networked() const { return !net.peers.empty(); }
};

// Handles `arg` (consuming its value from `args`) when it is one of these
// options. Returns 1 when handled, 0 when it is not one of them, 2 after a
// usage error.
int parse_network_option(Args &args, const char *arg, NetworkCallSettings *s);
// Checks the options together; 2 after a usage error, else -1.
int check_network_options(Args &args, const NetworkCallSettings &s, long network_rate);
void print_network_usage(FILE *to);

#endif
