// Command-line parsing shared by the dravik commands.
#ifndef DRAVIK_HOST_OPTIONS_H
#define DRAVIK_HOST_OPTIONS_H

#include <string>

// Walks argv[1..argc-1] of one command. Errors are printed as
// "dravik <command>: <message>" on stderr.
class Args {
   public:
    Args(const char *command, int argc, char **argv) : command_(command), argc_(argc), argv_(argv) {}

    bool done() const { return index_ >= argc_; }
    // The next argument, consumed.
    const char *next() { return argv_[index_++]; }
    // The value that follows option `option`; nullptr (after an error message) when there is none.
    const char *value(const char *option);

    bool to_int(const char *option, const char *text, long min, long max, long *out);
    bool to_double(const char *option, const char *text, double min, double max, double *out);
    // Print the message and return the exit status: 2 for bad usage, 1 for
    // a failure (unreadable file, unknown device, ...).
    int fail(const std::string &message);
    int error(const std::string &message);

    const char *command() const { return command_; }

   private:
    const char *command_;
    int argc_;
    char **argv_;
    int index_ = 1;
};

#endif
