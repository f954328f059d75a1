// Runs the dravik binary under test (DRAVIK_BINARY, defined by the build)
// through the shell, with its standard output and error read together.
#ifndef DRAVIK_TESTS_SUPPORT_DRAVIK_RUN_H
#define DRAVIK_TESTS_SUPPORT_DRAVIK_RUN_H

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace test_support {

struct Outcome {
    int status = -1;     // the exit status; -1 when it did not exit
    std::string output;  // stdout and stderr together
};

// A started run: it goes on beside the test until finish() reads it to its end.
class DravikRun {
   public:
    // Runs `dravik ARGUMENTS` (arguments may hold pipes and redirections
    // after the first command), or, with `shell`, the command line `arguments`.
    explicit DravikRun(const std::string &arguments, bool shell = false) {
        const std::string command =
            shell ? arguments : std::string(DRAVIK_BINARY) + " " + arguments + " 2>&1";
        pipe_ = popen(command.c_str(), "r");
    }
    DravikRun(const DravikRun &) = delete;
    DravikRun &operator=(const DravikRun &) = delete;
    ~DravikRun() { finish(); }

    // Waits for the run to end; its status and everything it wrote.
    const Outcome &finish() {
        if (pipe_) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe_)) > 0) outcome_.output.append(buffer, n);
            const int status = pclose(pipe_);
            outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pipe_ = nullptr;
        }
        return outcome_;
    }

   private:
    FILE *pipe_ = nullptr;
    Outcome outcome_;
};

// Runs `dravik ARGUMENTS` to its end.
inline Outcome dravik(const std::string &arguments) { return DravikRun(arguments).finish(); }

}  // namespace test_support

#endif
