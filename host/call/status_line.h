// The live status of a call on standard error, two lines rewritten in place
// and cut to the terminal's width: the time, problems first (devices lost,
// the far end's first line: its peers' states and figures), then the levels,
// the far end's counters and the devices' underruns and overruns.
#ifndef DRAVIK_HOST_CALL_STATUS_LINE_H
#define DRAVIK_HOST_CALL_STATUS_LINE_H

#include <string>

#include "call/device_watch.h"

struct StatusFigures {
    double seconds = 0;
    float mic_peak = 0, sent_peak = 0, mix_peak = 0;  // full scale 32767
    std::string far_end;                              // the far end's summary: one line, or two
    DeviceHealth devices;
    bool devices_lost = false;  // the call goes on without its devices
    bool late = false;          // frames took longer than a frame to process since the last line
};

// The two lines' text, parted by a newline; the sent voice's level only
// with `show_sent`.
std::string status_text(const StatusFigures &figures, bool show_sent);

// Rewrites the status lines on standard error, each cut to the terminal's
// width so that it never wraps; `final_line` ends them.
void print_status_line(const std::string &text, bool final_line);

// A 16-bit sample amplitude in dB of full scale: 0 at 32767, -120 for
// silence.
double dbfs(float amplitude);

#endif
