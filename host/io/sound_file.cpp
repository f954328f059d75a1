#include "io/sound_file.h"

#include <ctype.h>
#include <math.h>
#include <sndfile.h>

#include <algorithm>

#include "io/messages.h"

namespace {

// Frames read from the file per libsndfile call: the block buffer holds at
// most this many frames of every channel.
constexpr int kBlockFrames = 1024;

SNDFILE *as_file(void *file) { return static_cast<SNDFILE *>(file); }

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string display_name(const std::string &path) {
    return path == "-" ? "standard input" : "'" + path + "'";
}

SF_INFO write_info(const SoundFormat &format, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format.sndfile_format;
    return info;
}

// libsndfile's Ogg writers (Vorbis, Opus) take a header rewrite for the start
// of a new logical stream: rewriting after every write would leave a file of
// hundreds of streams that decoders refuse. Their stream needs no rewrite to
// be read up to its last complete page.
bool header_can_be_rewritten(int sndfile_format) {
    return (sndfile_format & SF_FORMAT_TYPEMASK) != SF_FORMAT_OGG;
}

}  // namespace

const std::vector<SoundFormat> &sound_formats() {
    static const std::vector<SoundFormat> formats = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV, 16-bit PCM"},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "FLAC, 16-bit"},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
        {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16, "Sun/NeXT AU, 16-bit PCM"},
        {"raw", SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, "headerless 16-bit little-endian PCM"},
    };
    return formats;
}

std::string sound_format_names() {
    std::string names;
    for (const SoundFormat &f : sound_formats()) names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

const SoundFormat *sound_format_named(const std::string &name) {
    const std::string wanted = lower(name);
    for (const SoundFormat &f : sound_formats())
        if (wanted == f.name) return &f;
    return nullptr;
}

const SoundFormat &sound_stream_format() { return *sound_format_named("au"); }

const SoundFormat *sound_format_of_path(const std::string &path) {
    if (path == "-") return &sound_stream_format();
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    return sound_format_named(path.substr(dot + 1));
}

bool is_raw(const SoundFormat &format) {
    return (format.sndfile_format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW;
}

bool SoundReader::open(const std::string &path, const RawLayout *raw, std::string *error) {
    close();
    SF_INFO info{};
    if (raw) {
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        info.samplerate = raw->rate;
        info.channels = raw->channels;
    }
    SNDFILE *file = nullptr;
    if (path == "-" && PipeInput::needed_for(0)) {
        pipe_ = std::make_unique<PipeInput>(0);
        SF_VIRTUAL_IO io = PipeInput::io();
        file = sf_open_virtual(&io, SFM_READ, &info, pipe_.get());
    } else {
        file = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (!file) {
        *error = "cannot read " + display_name(path) + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1) {
        sf_close(file);
        *error = display_name(path) + " has no audio";
        return false;
    }
    if (info.samplerate < kMinFileRate || info.samplerate > kMaxFileRate) {
        sf_close(file);
        *error = display_name(path) + " claims a sample rate of " + std::to_string(info.samplerate) +
                 " Hz; rates from " + std::to_string(kMinFileRate) + " to " + std::to_string(kMaxFileRate) +
                 " Hz are supported";
        return false;
    }
    file_ = file;
    rate_ = info.samplerate;
    channels_ = info.channels;
    frames_ = !pipe_ && info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : -1;
    clipped_ = 0;
    block_.assign(static_cast<size_t>(kBlockFrames) * static_cast<size_t>(channels_), 0.0f);
    return true;
}

int SoundReader::read(int16_t *samples, int count) {
    if (!file_) return 0;
    int done = 0;
    while (done < count) {
        const sf_count_t wanted = std::min(count - done, kBlockFrames);
        const sf_count_t got = sf_readf_float(as_file(file_), block_.data(), wanted);
        if (got <= 0) break;
        for (sf_count_t f = 0; f < got; ++f) {
            const float *frame = &block_[static_cast<size_t>(f) * static_cast<size_t>(channels_)];
            float sum = 0.0f;
            for (int c = 0; c < channels_; ++c) sum += frame[c];
            // libsndfile reads integer PCM as value / 32768, floats as they are.
            const float scaled = sum / static_cast<float>(channels_) * 32768.0f;
            long v = isfinite(scaled) ? lrintf(scaled) : 0;
            if (v > 32767 || v < -32768) {
                ++clipped_;
                v = v > 0 ? 32767 : -32768;
            }
            samples[done++] = static_cast<int16_t>(v);
        }
    }
    return done;
}

bool SoundReader::rewind() { return file_ && sf_seek(as_file(file_), 0, SEEK_SET) == 0; }

void SoundReader::close() {
    if (file_) sf_close(as_file(file_));
    file_ = nullptr;
    pipe_.reset();
}

bool SoundWriter::opened(void *file, const std::string &name, std::string *error) {
    if (!file) {
        *error = "cannot write '" + name + "': " + sf_strerror(nullptr);
        return false;
    }
    file_ = file;
    frames_ = 0;
    failed_ = false;
    return true;
}

bool SoundWriter::open(const std::string &path, const SoundFormat &format, int rate, int channels,
                       std::string *error) {
    close();
    SF_INFO info = write_info(format, rate, channels_ = channels);
    format_ = format.sndfile_format;
    streaming_ = path == "-";
    if (streaming_)
        return opened(sf_open_fd(standard_output_fd(), SFM_WRITE, &info, SF_FALSE), "standard output", error);
    return opened(sf_open(path.c_str(), SFM_WRITE, &info), path, error);
}

bool SoundWriter::open_fd(int fd, const std::string &name, const SoundFormat &format, int rate, int channels,
                          std::string *error) {
    close();
    SF_INFO info = write_info(format, rate, channels_ = channels);
    format_ = format.sndfile_format;
    streaming_ = false;
    return opened(sf_open_fd(fd, SFM_WRITE, &info, 0), name, error);
}

void SoundWriter::keep_header_current() {
    if (file_ && !streaming_ && header_can_be_rewritten(format_))
        sf_command(as_file(file_), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

bool SoundWriter::write(const int16_t *samples, size_t count) {
    if (!file_ || failed_) return false;
    const int16_t *frames = samples;
    if (channels_ > 1) {
        interleaved_.resize(count * static_cast<size_t>(channels_));
        for (size_t i = 0; i < count; ++i)
            std::fill_n(&interleaved_[i * static_cast<size_t>(channels_)], channels_, samples[i]);
        frames = interleaved_.data();
    }
    const sf_count_t wrote = sf_writef_short(as_file(file_), frames, static_cast<sf_count_t>(count));
    if (wrote > 0) frames_ += wrote;
    failed_ = wrote != static_cast<sf_count_t>(count);
    return !failed_;
}

bool SoundWriter::close() {
    if (!file_) return !failed_;
    const bool closed = sf_close(as_file(file_)) == 0;
    file_ = nullptr;
    return closed && !failed_;
}
