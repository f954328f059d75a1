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

// Sample values are 16-bit: 32767 is full scale, 0 dBFS.
double dbfs(float amplitude) { return amplitude > 0 ? 20.0 * log10(amplitude / 32767.0) : -120.0; }

std::string status_text(const StatusFigures &f, bool show_sent) {
    const size_t split = f.far_end.find('\n');
    const std::string far_first = f.far_end.substr(0, split);
    const std::string far_second = split == std::string::npos ? "" : "  " + f.far_end.substr(split + 1);
    char sent[40] = "";
    if (show_sent) snprintf(sent, sizeof sent, "sent %.1f  ", dbfs(f.sent_peak));
    char first[512], second[512];
    snprintf(first, sizeof first, "%6.1f s  %s%s%s", f.seconds,
             f.devices_lost ? "devices lost, reopening  " : "", f.late ? "overloaded: frames late  " : "",
             far_first.c_str());
    snprintf(second, sizeof second, "mic %.1f  %smix %.1f dBFS%s  under %llu  over %llu", dbfs(f.mic_peak),
             sent, dbfs(f.mix_peak), far_second.c_str(), f.devices.underflows, f.devices.overflows);
    return std::string(first) + "\n" + second;
}

// Each line cut to the terminal's width, its last column free (a terminal
// may wrap a line that fills it); the cursor goes back to the first line so
// that the next status overwrites both.
void print_status_line(const std::string &text, bool final_line) {
    const size_t width = terminal_width() - 1;
    const size_t split = text.find('\n');
    const std::string first = text.substr(0, split).substr(0, width);
    fprintf(stderr, "\r%s\033[K", first.c_str());
    if (split != std::string::npos)
        fprintf(stderr, "\n%s\033[K%s", text.substr(split + 1).substr(0, width).c_str(),
                final_line ? "" : "\033[A\r");
    if (final_line) fputc('\n', stderr);
}
