#include "io/stop_signals.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_received = 0;
struct sigaction g_previous_int, g_previous_term;

// What the exiting handler removes and prints, fixed before it is installed.
char g_remove[PATH_MAX];
char g_message[PATH_MAX + 256];

void on_stop(int signal) { g_received = signal; }

void on_exit_signal(int signal) {
    if (g_remove[0]) unlink(g_remove);
    const ssize_t ignored = write(STDERR_FILENO, g_message, strlen(g_message));
    (void)ignored;
    _exit(signal_exit_status(signal));
}

void install(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(SIGINT, &action, &g_previous_int);
    sigaction(SIGTERM, &action, &g_previous_term);
}

void restore() {
    sigaction(SIGINT, &g_previous_int, nullptr);
    sigaction(SIGTERM, &g_previous_term, nullptr);
}

void copy_text(char *to, size_t room, const std::string &text) {
    const size_t n = text.size() < room - 1 ? text.size() : room - 1;
    memcpy(to, text.data(), n);
    to[n] = '\0';
}

}  // namespace

StopSignals::StopSignals() {
    g_received = 0;
    install(on_stop, SA_RESETHAND);  // the second signal takes its default action
}

StopSignals::~StopSignals() { restore(); }

int StopSignals::received() const { return g_received; }

ExitSignals::ExitSignals(const std::string &path, const std::string &message) {
    copy_text(g_remove, sizeof g_remove, path.size() < sizeof g_remove ? path : "");
    copy_text(g_message, sizeof g_message, message);
    install(on_exit_signal, 0);
}

ExitSignals::~ExitSignals() { restore(); }
