// The live status line of a call on standard error: levels, the far end's
// summary and the devices' counters, rewritten in place and cut to the
// terminal's width.
#ifndef DRAVIK_HOST_CALL_STATUS_LINE_H
#define DRAVIK_HOST_CALL_STATUS_LINE_H

#include <string>

#include "call/device_watch.h"

struct StatusFigures {
    double seconds = 0;
    float mic_peak = 0, sent_peak = 0, mix_peak = 0;  // full scale 32767
    std::string far_end;                              // the far end's summary
    DeviceHealth devices;
    bool devices_lost = false;  // the call goes on without its devices
};

// The line's text; the sent voice's level only with `show_sent`.
std::string status_text(const StatusFigures &figures, bool show_sent);

// Rewrites the status line on standard error, cut to the terminal's width so
// that it never wraps; `final_line` ends it.
void print_status_line(const std::string &text, bool final_line);

// A level in dB of full scale (-120 for silence).
double dbfs(float amplitude);

#endif
