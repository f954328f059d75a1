#include "io/messages.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<LogLevel> g_level{LogLevel::kInfo};
int g_reserved_output = -1;

}  // namespace

const std::vector<std::string> &log_level_names() {
    static const std::vector<std::string> names = {"error", "warning", "info", "debug"};
    return names;
}

bool log_level_named(const std::string &name, LogLevel *level) {
    const std::vector<std::string> &names = log_level_names();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != name) continue;
        *level = static_cast<LogLevel>(i);
        return true;
    }
    return false;
}

void set_log_level(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }

LogLevel log_level() { return g_level.load(std::memory_order_relaxed); }

bool logging(LogLevel level) { return static_cast<int>(level) <= static_cast<int>(log_level()); }

int reserve_standard_output() {
    if (g_reserved_output >= 0) return g_reserved_output;
    fflush(stdout);
    const int data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data < 0) return -1;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(data);
        return -1;
    }
    return g_reserved_output = data;
}

int standard_output_fd() { return g_reserved_output >= 0 ? g_reserved_output : STDOUT_FILENO; }
