// Helpers of the host's end-to-end tests: running the dravik binary as a
// child process the test can signal and measure (and through the shell, with
// the temporary directories, from tests/support), sound files through
// libsndfile, and tone measurements.
#ifndef DRAVIK_TESTS_HOST_TOOLS_H
#define DRAVIK_TESTS_HOST_TOOLS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/dravik_run.h"
#include "support/temp_dir.h"

namespace host_test {

using test_support::dravik;
using test_support::Outcome;
using test_support::TempDir;

// Runs a shell command line and returns its exit status (-1 if killed).
inline int shell(const std::string &command) {
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Sound {
    int rate = 0;
    int channels = 0;
    int format = 0;              // SF_FORMAT_* as libsndfile reports it
    std::vector<short> samples;  // interleaved
};

inline void write_sound(const std::string &path, const Sound &sound,
                        int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_write_short(file, sound.samples.data(), static_cast<sf_count_t>(sound.samples.size()));
    sf_close(file);
}

// Reads a sound file; `raw` describes a headerless one. An unreadable file
// gives a Sound with rate 0.
inline Sound read_sound(const std::string &path, const SF_INFO *raw = nullptr) {
    Sound sound;
    SF_INFO info{};
    if (raw) info = *raw;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    std::vector<short> block(4096 * static_cast<size_t>(info.channels));
    sf_count_t n;
    while ((n = sf_readf_short(file, block.data(), 4096)) > 0)
        sound.samples.insert(sound.samples.end(), block.begin(), block.begin() + n * info.channels);
    sf_close(file);
    return sound;
}

inline Sound tone(int rate, double hz, double seconds, double amplitude) {
    Sound s;
    s.rate = rate;
    s.channels = 1;
    for (size_t i = 0; i < static_cast<size_t>(rate * seconds); ++i)
        s.samples.push_back(
            static_cast<short>(lrint(amplitude * sin(2 * M_PI * hz * static_cast<double>(i) / rate))));
    return s;
}

// Power of one frequency over samples [begin, end) (Goertzel), independent of
// the number of samples: a full-length sine of amplitude A gives A^2 / 4.
template <typename T>
double tone_power(const std::vector<T> &x, size_t begin, size_t end, double hz, int rate) {
    const double w = 2.0 * M_PI * hz / rate;
    double s1 = 0, s2 = 0;
    for (size_t i = begin; i < end; ++i) {
        const double s = x[i] + 2.0 * cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double n = static_cast<double>(end - begin);
    return (s1 * s1 + s2 * s2 - 2.0 * cos(w) * s1 * s2) / (n * n);
}

inline double db(double power_ratio) { return 10.0 * log10(power_ratio); }

inline std::string file_bytes(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

inline long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

inline double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Polls `condition` every 5 ms until it holds or `seconds` have passed.
inline bool wait_for(const std::function<bool()> &condition, double seconds) {
    const double deadline = now_seconds() + seconds;
    while (!condition()) {
        if (now_seconds() > deadline) return false;
        usleep(5000);
    }
    return true;
}

// The dravik binary as a child process: standard input from a pipe the test
// writes (when asked), standard output and error to files.
class Child {
   public:
    Child(const std::vector<std::string> &arguments, const std::string &output_path,
          bool piped_input = false) {
        int fds[2] = {-1, -1};
        if (piped_input && pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (piped_input) {
                dup2(fds[0], 0);
                close(fds[0]);
                close(fds[1]);
            }
            const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(DRAVIK_BINARY));
            for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(DRAVIK_BINARY, argv.data());
            _exit(127);
        }
        if (piped_input) {
            close(fds[0]);
            input_ = fds[1];
        }
    }
    ~Child() {
        close_input();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    bool write_input(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void close_input() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    // Waits up to `seconds` for the child to end; false if it did not.
    bool wait(double seconds) {
        return wait_for(
            [this] {
                int status = 0;
                const pid_t got = wait4(pid_, &status, WNOHANG, &usage_);
                if (got != pid_) return false;
                reaped_ = true;
                status_ = status;
                return true;
            },
            seconds);
    }
    // The exit status, or 128 + signal for a child killed by a signal.
    int exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }
    // Peak resident memory of the ended child, in kilobytes.
    long max_rss_kb() const { return usage_.ru_maxrss; }

   private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    rusage usage_{};
};

}  // namespace host_test

#endif
