// The call command's options for networked calls (and the simulated
// microphone and clock they are tested with), declared apart from the rest
// of the call's options.
#ifndef DRAVIK_HOST_CALL_NET_OPTIONS_H
#define DRAVIK_HOST_CALL_NET_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cli.h"
#include "net/far_end.h"

struct NetworkCallSettings {
    NetworkSettings net;  // no peers: the simulated far end
    double sim_drift_ppm = 0.0;
    bool probe = false;
    double sim_tone_hz = 0.0;  // simulated microphone plays a tone (0: off)
    long sim_voice = -1;       // simulated microphone speaks a synthetic voice (-1: off)
    std::string record_sent;   // WAV of the voice frames sent, at the network rate

    bool networked() const { return !net.peers.empty(); }
};

// Adds the options to the call command; they fill `s`, which must outlive it.
void add_network_options(CLI::App &command, NetworkCallSettings *s);
// Checks the options together; an empty string, or what is wrong.
std::string check_network_options(const NetworkCallSettings &s, long network_rate);
// What the simulated microphone hears at `rate` instead of the speaker
// (looped); empty: the speaker.
std::vector<int16_t> simulated_microphone(const NetworkCallSettings &s, int rate);

#endif
