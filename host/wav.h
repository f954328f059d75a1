// Mono PCM16 WAV files through libsndfile.
#ifndef DRAVIK_HOST_WAV_H
#define DRAVIK_HOST_WAV_H

#include <stdint.h>

#include <string>
#include <vector>

struct Wav {
    int rate = 0;
    int channels = 0;  // of the file; samples are always mono
    std::vector<int16_t> samples;
};

// Reads a whole sound file. Several channels are mixed down to mono by
// averaging. Returns false with a message in `error` when the file cannot be
// read.
bool wav_read(const std::string &path, Wav *wav, std::string *error);

// Streams a mono 16-bit WAV file.
class WavWriter {
   public:
    WavWriter() = default;
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;
    ~WavWriter() { close(); }

    bool open(const std::string &path, int rate, std::string *error);
    bool write(const int16_t *samples, size_t count);
    void close();
    bool is_open() const { return file_ != nullptr; }

   private:
    void *file_ = nullptr;
};

#endif
