/*
 * Decodes sound files into memory block by block, folding each frame to one sample, and writes
 * samples out through a handle that lasts from open to close.
 */
#include "wav.h"

#include <sndfile.h>

bool wav_read(const std::string &path, Wav *wav, std::string *error) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = "cannot read '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // The averaging below divides by the channel count, so zero must be refused here; both failure
    // returns leave *wav untouched.
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(file);
        *error = "'" + path + "' has no audio";
        return false;
    }
    wav->rate = info.samplerate;
    wav->channels = info.channels;
    wav->samples.clear();
    wav->samples.reserve(static_cast<size_t>(info.frames > 0 ? info.frames : 0));
    std::vector<int16_t> block(static_cast<size_t>(4096 * info.channels));
    sf_count_t frames;
    while ((frames = sf_readf_short(file, block.data(), 4096)) > 0) {
        for (sf_count_t f = 0; f < frames; ++f) {
            // A 32-bit sum lets 30000 and 20000 reach 50000 before the division brings the
            // average, 25000, back into 16-bit range.
            int32_t sum = 0;
            for (int c = 0; c < info.channels; ++c) sum += block[static_cast<size_t>(f * info.channels + c)];
            wav->samples.push_back(static_cast<int16_t>(sum / info.channels));
        }
    }
    sf_close(file);
    return true;
}

bool WavWriter::open(const std::string &path, int rate, std::string *error) {
    // Releases any earlier handle, which the assignment below would otherwise leak.
    close();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_) {
        *error = "cannot write '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    return true;
}

bool WavWriter::write(const int16_t *samples, size_t count) {
    if (!file_) return false;
    return sf_write_short(static_cast<SNDFILE *>(file_), samples, static_cast<sf_count_t>(count)) ==
           static_cast<sf_count_t>(count);
}

void WavWriter::close() {
    if (file_) sf_close(static_cast<SNDFILE *>(file_));
    // Clearing the handle makes a repeated close, including the destructor's, do nothing.
    file_ = nullptr;
}
