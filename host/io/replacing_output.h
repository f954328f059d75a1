// An output file that appears whole or not at all: the data goes to a
// temporary file beside the destination, which is renamed over it once
// complete. "-" names standard output: the data is gathered in an unnamed
// temporary file and copied out once complete, so that formats whose header
// is rewritten at the end can go down a pipe.
#ifndef DRAVIK_HOST_IO_REPLACING_OUTPUT_H
#define DRAVIK_HOST_IO_REPLACING_OUTPUT_H

#include <string>

class ReplacingOutput {
   public:
    ReplacingOutput() = default;
    ReplacingOutput(const ReplacingOutput &) = delete;
    ReplacingOutput &operator=(const ReplacingOutput &) = delete;
    ~ReplacingOutput() { discard(); }

    // Creates the temporary file for `path`. A symbolic link is followed, so
    // the file it names is the one replaced; a file that exists keeps its
    // permissions.
    bool open(const std::string &path, std::string *error);
    // The temporary file's descriptor, open for reading and writing.
    int fd() const { return fd_; }
    // The temporary file's name; empty for standard output.
    const std::string &temporary_path() const { return temporary_; }
    // Makes the data durable and puts it in place of the destination.
    bool commit(std::string *error);
    // Removes the temporary file; the destination stays as it was.
    void discard();

   private:
    bool copy_to_stdout(std::string *error);

    std::string path_;       // the destination, "-" for standard output
    std::string temporary_;  // empty for standard output (the file is unlinked at once)
    int fd_ = -1;
};

// True when `a` and `b` name one existing file (same device and inode).
bool same_file(const std::string &a, const std::string &b);

#endif
