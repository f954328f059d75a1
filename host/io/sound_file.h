// Sound files through libsndfile: formats named by extension or by name,
// mono reading of any file libsndfile reads (channels averaged, floats scaled
// to full scale), and writing of PCM16 audio in any of the host's formats.
#ifndef DRAVIK_HOST_IO_SOUND_FILE_H
#define DRAVIK_HOST_IO_SOUND_FILE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "io/pipe_input.h"

struct SoundFormat {
    const char *name;       // also the file name extension
    int sndfile_format;     // SF_FORMAT_* container and encoding
    const char *describes;  // for messages and help
};

// The formats the host writes: wav, flac, ogg, au, raw.
const std::vector<SoundFormat> &sound_formats();
// "wav, flac, ogg, au, raw".
std::string sound_format_names();
// nullptr when the name is none of sound_formats().
const SoundFormat *sound_format_named(const std::string &name);
// The format of a file name's extension (case-insensitive); nullptr when the
// extension is none of the host's formats. "-" (standard input or output)
// has sound_stream_format().
const SoundFormat *sound_format_of_path(const std::string &path);
// The format of a recording written to standard output: AU, 16-bit PCM,
// with its length left unknown. libsndfile writes WAV only where it can
// rewrite the header, so not down a pipe; AU needs no rewrite, and every
// reader of sound files takes it from a pipe.
const SoundFormat &sound_stream_format();
bool is_raw(const SoundFormat &format);

// Sample rates the host accepts in a file: anything outside is refused
// before a buffer is sized from it.
constexpr int kMinFileRate = 1000;
constexpr int kMaxFileRate = 768000;

// How to read a headerless file: 16-bit little-endian PCM.
struct RawLayout {
    int rate = 0;
    int channels = 1;
};

// Reads a sound file block by block as mono PCM16; memory does not depend
// on the file's length or on what its header claims.
class SoundReader {
   public:
    SoundReader() = default;
    SoundReader(const SoundReader &) = delete;
    SoundReader &operator=(const SoundReader &) = delete;
    ~SoundReader() { close(); }

    // Opens `path` ("-": standard input, also a pipe, FLAC and Ogg
    // included). With `raw`, the file is read as headerless PCM in `layout`;
    // otherwise libsndfile finds its format.
    bool open(const std::string &path, const RawLayout *raw, std::string *error);
    // Reads up to `count` samples, each the average of a frame's channels with
    // full scale at 32767 whatever the file's encoding (values beyond full
    // scale are clamped and counted). Returns the number read; 0 at the end.
    int read(int16_t *samples, int count);
    // Back to the first frame; false when the input cannot seek.
    bool rewind();
    void close();

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    // Frames the header announces; -1 when unknown (a pipe).
    int64_t frames() const { return frames_; }
    long clipped() const { return clipped_; }

   private:
    void *file_ = nullptr;
    std::unique_ptr<PipeInput> pipe_;  // standard input when it cannot seek
    int rate_ = 0;
    int channels_ = 0;
    int64_t frames_ = -1;
    long clipped_ = 0;
    std::vector<float> block_;
};

// Writes PCM16 audio, the same samples on every channel.
class SoundWriter {
   public:
    SoundWriter() = default;
    SoundWriter(const SoundWriter &) = delete;
    SoundWriter &operator=(const SoundWriter &) = delete;
    ~SoundWriter() { close(); }

    // Creates the file `path`; "-" writes to standard_output_fd() (see
    // messages.h), which takes the formats that need no header rewrite
    // (sound_stream_format(), flac, ogg, raw).
    bool open(const std::string &path, const SoundFormat &format, int rate, int channels, std::string *error);
    // Writes on the open descriptor `fd` (left open); `name` is for messages.
    bool open_fd(int fd, const std::string &name, const SoundFormat &format, int rate, int channels,
                 std::string *error);
    // Rewrites the header after every write, so the file is complete and
    // readable up to the last write whenever the process stops. Ogg files
    // keep the header written at their start (a rewrite would start a new
    // logical stream); they are readable up to their last complete page.
    // Standard output keeps its header as written (its length unknown).
    void keep_header_current();
    bool write(const int16_t *samples, size_t count);
    // Finishes the file; false when something could not be written.
    bool close();
    bool is_open() const { return file_ != nullptr; }
    int64_t frames_written() const { return frames_; }

   private:
    bool opened(void *file, const std::string &name, std::string *error);

    void *file_ = nullptr;
    int channels_ = 1;
    int format_ = 0;          // SF_FORMAT_* of the open file
    bool streaming_ = false;  // written to standard output, which cannot seek
    int64_t frames_ = 0;
    bool failed_ = false;
    std::vector<int16_t> interleaved_;
};

#endif
