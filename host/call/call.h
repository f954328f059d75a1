// A call: this endpoint's voice from the capture device through the voice
// chain to the far end, and the far end's mix to the playback device.
#ifndef DRAVIK_HOST_CALL_CALL_H
#define DRAVIK_HOST_CALL_CALL_H

#include <string>

#include "call/call_settings.h"

// Runs a call with `settings` (checked by check_call_settings) to its end,
// or until SIGINT or SIGTERM (`*stopped_by` then holds the signal, else 0),
// prints its report on stdout and its live status on stderr. False, with
// the reason in `*error`, when it cannot start or run.
bool run_call(const CallSettings &settings, std::string *error, int *stopped_by);

#endif
