// The host's message level and where its text goes. The level is set once by
// the command line before a command runs; every thread may read it.
#ifndef DRAVIK_HOST_IO_MESSAGES_H
#define DRAVIK_HOST_IO_MESSAGES_H

#include <string>
#include <vector>

// Each level shows its own messages and those of the levels above it.
enum class LogLevel { kError, kWarning, kInfo, kDebug };

// "error", "warning", "info", "debug", in that order.
const std::vector<std::string> &log_level_names();
// False (and `*level` untouched) when `name` is none of log_level_names().
bool log_level_named(const std::string &name, LogLevel *level);

void set_log_level(LogLevel level);
LogLevel log_level();  // kInfo until set
// True when messages of `level` are shown.
bool logging(LogLevel level);

// Standard output reserved for a data stream (a recording written to "-"):
// returns a descriptor on what standard output was, and points descriptor 1
// at standard error, so that whatever prints later (reports, the sound
// library's messages) cannot mix into the data. Call it before other
// threads print; later calls return the same descriptor. -1 when it fails.
int reserve_standard_output();
// The descriptor data for standard output goes to: the reserved one, else 1.
int standard_output_fd();

#endif
