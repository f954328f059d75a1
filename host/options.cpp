/*
 * Converts option values and reports errors. A caller takes the text with value() and passes it to
 * to_int() or to_double(); on nullptr or false the message is already on stderr, so only an exit
 * status is left to return.
 */
#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

const char *Args::value(const char *option) {
    if (done()) {
        fail(std::string(option) + " needs a value");
        return nullptr;
    }
    return next();
}

bool Args::to_int(const char *option, const char *text, long min, long max, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // end == text catches text without a number, *end trailing characters as in 12x, errno
    // overflow; errno was cleared above because strtol does not reset it.
    if (errno || end == text || *end || v < min || v > max) {
        fail(std::string(option) + " wants a whole number from " + std::to_string(min) + " to " +
             std::to_string(max) + ", not '" + text + "'");
        return false;
    }
    *out = v;
    return true;
}

namespace {

std::string number_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

bool Args::to_double(const char *option, const char *text, double min, double max, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // Negating the range test also refuses nan, which strtod accepts and which fails both
    // comparisons.
    if (errno || end == text || *end || !(v >= min && v <= max)) {
        fail(std::string(option) + " wants a number from " + number_text(min) + " to " + number_text(max) +
             ", not '" + text + "'");
        return false;
    }
    *out = v;
    return true;
}

int Args::fail(const std::string &message) {
    fprintf(stderr, "dravik %s: %s\n", command_, message.c_str());
    return 2;
}

int Args::error(const std::string &message) {
    fprintf(stderr, "dravik %s: %s\n", command_, message.c_str());
    return 1;
}
