// A FLAC stream on a pipe, as libsndfile's virtual I/O. libsndfile reads
// most formats from a pipe itself, but its FLAC decoder loses sync there: it
// misses the bytes libsndfile took to recognise the format. Here the first
// kRetainedBytes read are kept, so that the decoder can go back to the
// start; beyond them the input is read once, forward only, and memory stays
// at kRetainedBytes whatever the input's length. (Other formats seek far
// ahead through the virtual I/O, past what a pipe can give back.)
#ifndef DRAVIK_HOST_IO_PIPE_INPUT_H
#define DRAVIK_HOST_IO_PIPE_INPUT_H

#include <sndfile.h>
#include <stdint.h>

#include <vector>

class PipeInput {
   public:
    static constexpr size_t kRetainedBytes = 256 * 1024;

    // Reads `fd`, which stays open and owned by the caller.
    explicit PipeInput(int fd) : fd_(fd) {}
    PipeInput(const PipeInput &) = delete;
    PipeInput &operator=(const PipeInput &) = delete;

    // The callbacks, with a PipeInput as their user data. The length is
    // unknown: SF_COUNT_MAX. A seek back succeeds while every byte from the
    // target on is retained; a seek forward reads and drops; SEEK_END fails.
    static SF_VIRTUAL_IO io();

    // True when `fd` is a pipe whose stream starts as FLAC's does ("fLaC");
    // it looks without taking anything from the pipe (tee(2)), waiting
    // until four bytes or the end of the stream are there.
    static bool needed_for(int fd);

   private:
    sf_count_t read(void *out, sf_count_t count);
    sf_count_t seek(sf_count_t offset, int whence);
    // Reads from the descriptor into `out` (or drops when null); 0 at its end.
    sf_count_t take(uint8_t *out, sf_count_t count);

    int fd_;
    std::vector<uint8_t> retained_;  // bytes 0 .. taken_ while taken_ <= kRetainedBytes
    int64_t taken_ = 0;              // bytes read from the descriptor
    int64_t position_ = 0;           // where libsndfile reads next; <= taken_
};

#endif
