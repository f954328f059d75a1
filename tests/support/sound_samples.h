// Sound files as the tests read and write them: 16-bit samples through
// libsndfile.
#ifndef DRAVIK_TESTS_SUPPORT_SOUND_SAMPLES_H
#define DRAVIK_TESTS_SUPPORT_SOUND_SAMPLES_H

#include <sndfile.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace test_support {

// Every sample of the file, channels interleaved; empty when it cannot be read.
inline std::vector<int16_t> read_samples(const std::string &path) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<int16_t> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_read_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    samples.resize(static_cast<size_t>(got > 0 ? got : 0));
    return samples;
}

// Writes mono 16-bit WAV; false when it cannot.
inline bool write_wav(const std::string &path, int rate, const std::vector<int16_t> &samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    return sf_close(file) == 0;
}

}  // namespace test_support

#endif
