#include "io/json_writer.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>

void JsonWriter::start_member(const char *key) {
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        out_ += '\n';
        out_.append(2 * first_.size(), ' ');
    }
    if (key) {
        quoted(key);
        out_ += ": ";
    }
}

void JsonWriter::open(const char *key, char bracket) {
    start_member(key);
    out_ += bracket;
    first_.push_back(true);
}

void JsonWriter::close(char bracket) {
    if (first_.empty()) return;
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
        out_ += '\n';
        out_.append(2 * first_.size(), ' ');
    }
    out_ += bracket;
    if (first_.empty()) out_ += '\n';
}

void JsonWriter::quoted(const std::string &text) {
    out_ += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out_ += '\\';
            out_ += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out_ += escape;
        } else {
            out_ += static_cast<char>(c);
        }
    }
    out_ += '"';
}

void JsonWriter::field(const char *key, const std::string &value) {
    start_member(key);
    quoted(value);
}

void JsonWriter::field(const char *key, double value) {
    if (!isfinite(value)) {
        null_field(key);
        return;
    }
    start_member(key);
    char text[40];
    snprintf(text, sizeof text, "%.6g", value);
    out_ += text;
}

void JsonWriter::field(const char *key, uint64_t value) {
    start_member(key);
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, value);
    out_ += text;
}

void JsonWriter::field(const char *key, int64_t value) {
    start_member(key);
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, value);
    out_ += text;
}

void JsonWriter::field(const char *key, bool value) {
    start_member(key);
    out_ += value ? "true" : "false";
}

void JsonWriter::null_field(const char *key) {
    start_member(key);
    out_ += "null";
}
