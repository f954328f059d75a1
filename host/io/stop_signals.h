// What SIGINT and SIGTERM do while a command runs.
#ifndef DRAVIK_HOST_IO_STOP_SIGNALS_H
#define DRAVIK_HOST_IO_STOP_SIGNALS_H

#include <string>

// The conventional exit status after `signal`: 128 + signal.
inline int signal_exit_status(int signal) { return 128 + signal; }

// A request to stop that a loop polls: the command finishes cleanly (files
// closed, report printed). A second signal ends the process at once.
class StopSignals {
   public:
    StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    ~StopSignals();

    // The signal received, or 0.
    int received() const;
};

// Ends the process at once, wherever it is waiting (a read of a stalled
// pipe is not interrupted by a signal), after removing `path` (if not empty)
// and printing `message` on stderr; exits with signal_exit_status.
class ExitSignals {
   public:
    ExitSignals(const std::string &path, const std::string &message);
    ExitSignals(const ExitSignals &) = delete;
    ExitSignals &operator=(const ExitSignals &) = delete;
    ~ExitSignals();
};

#endif
