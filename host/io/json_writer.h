// A small JSON writer for reports: objects, arrays, strings (escaped as
// RFC 8259 asks), numbers (non-finite ones as null) and booleans, written
// into one string with two spaces of indent per level. Not thread-safe.
#ifndef DRAVIK_HOST_IO_JSON_WRITER_H
#define DRAVIK_HOST_IO_JSON_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

class JsonWriter {
   public:
    // `key` names the member inside an object; null inside an array or at
    // the top.
    void begin_object(const char *key = nullptr) { open(key, '{'); }
    void end_object() { close('}'); }
    void begin_array(const char *key = nullptr) { open(key, '['); }
    void end_array() { close(']'); }

    void field(const char *key, const std::string &value);
    void field(const char *key, const char *value) { field(key, std::string(value ? value : "")); }
    void field(const char *key, double value);
    void field(const char *key, uint64_t value);
    void field(const char *key, int64_t value);
    void field(const char *key, int value) { field(key, static_cast<int64_t>(value)); }
    void field(const char *key, bool value);
    void null_field(const char *key);

    // The document so far, with a final newline once every level is closed.
    const std::string &text() const { return out_; }

   private:
    void open(const char *key, char bracket);
    void close(char bracket);
    void start_member(const char *key);
    void quoted(const std::string &text);

    std::string out_;
    std::vector<bool> first_;  // per open level: no member written yet
};

#endif
