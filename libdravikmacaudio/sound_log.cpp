// The library's messages: standard output by default, standard error or
// nothing when DRAVIK_SOUND_LOG says so. Each message is one stdio call, so
// lines of different threads do not interleave.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sound_state.h"

namespace dravik::sound {
namespace {

FILE *log_stream() {
    switch (g_sound.m_Log.load(std::memory_order_relaxed)) {
        case LogSink::Stdout: return stdout;
        case LogSink::Stderr: return stderr;
        case LogSink::Off: return nullptr;
    }
    return stdout;
}

}  // namespace

void choose_log_sink() {
    const char *choice = getenv("DRAVIK_SOUND_LOG");
    LogSink sink = LogSink::Stdout;
    if (choice && !strcmp(choice, "stderr"))
        sink = LogSink::Stderr;
    else if (choice && !strcmp(choice, "off"))
        sink = LogSink::Off;
    g_sound.m_Log.store(sink, std::memory_order_relaxed);
}

void log_line(const char *line) {
    if (FILE *stream = log_stream()) fprintf(stream, "%s\n", line);
}

void log_text(const char *text) {
    if (FILE *stream = log_stream()) fputs(text, stream);
}

void log_format(const char *format, ...) {
    FILE *stream = log_stream();
    if (!stream) return;
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
}

}  // namespace dravik::sound
