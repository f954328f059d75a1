#include "call/status_line.h"

#include <math.h>
#include <stdio.h>
#include <sys/ioctl.h>

namespace {

// Columns of the terminal on standard error; 80 when it does not say.
size_t terminal_width() {
    winsize size{};
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

double dbfs(float amplitude) { return amplitude > 0 ? 20.0 * log10(amplitude) : -120.0; }

std::string status_text(const StatusFigures &f, bool show_sent) {
    char sent[40] = "";
    if (show_sent) snprintf(sent, sizeof sent, "sent %6.1f dBFS  ", dbfs(f.sent_peak));
    char line[512];
    snprintf(line, sizeof line,
             "%6.1f s  mic %6.1f dBFS  %smix %6.1f dBFS  %s  underruns %llu  overruns %llu%s", f.seconds,
             dbfs(f.mic_peak), sent, dbfs(f.mix_peak), f.far_end.c_str(), f.devices.underflows,
             f.devices.overflows, f.devices_lost ? "  devices lost, reopening" : "");
    return line;
}

// The last column stays free: a terminal may wrap a line that fills it.
void print_status_line(const std::string &text, bool final_line) {
    const size_t width = terminal_width() - 1;
    fprintf(stderr, "\r%s\033[K", text.substr(0, width).c_str());
    if (final_line) fputc('\n', stderr);
}
