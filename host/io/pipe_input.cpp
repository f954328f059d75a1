#include "io/pipe_input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

PipeInput *as_input(void *user) { return static_cast<PipeInput *>(user); }

}  // namespace

bool PipeInput::needed_for(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    int copy[2];
    if (pipe2(copy, O_CLOEXEC) != 0) return false;
    char start[4] = {};
    ssize_t seen = 0;
    // tee copies what the pipe holds without taking it: the same bytes
    // again until more arrive, and 0 at the end of the stream.
    for (int tries = 0; tries < 100000; ++tries) {
        seen = tee(fd, copy[1], sizeof start, 0);
        if (seen < 0 && errno == EINTR) continue;
        if (seen <= 0 || ::read(copy[0], start, static_cast<size_t>(seen)) != seen) break;
        if (seen == static_cast<ssize_t>(sizeof start)) break;
        pollfd hung_up{fd, POLLIN, 0};
        if (poll(&hung_up, 1, 0) > 0 && (hung_up.revents & POLLHUP)) break;  // no more will come
        usleep(1000);
    }
    const bool flac = seen == static_cast<ssize_t>(sizeof start) && memcmp(start, "fLaC", sizeof start) == 0;
    ::close(copy[0]);
    ::close(copy[1]);
    return flac;
}

sf_count_t PipeInput::take(uint8_t *out, sf_count_t count) {
    uint8_t scratch[4096];
    sf_count_t done = 0;
    while (done < count) {
        uint8_t *to = out ? out + done : scratch;
        const size_t want =
            static_cast<size_t>(out ? count - done : std::min<sf_count_t>(count - done, 4096));
        const ssize_t got = ::read(fd_, to, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (static_cast<int64_t>(retained_.size()) == taken_ && retained_.size() + got <= kRetainedBytes)
            retained_.insert(retained_.end(), to, to + got);
        taken_ += got;
        done += got;
    }
    return done;
}

sf_count_t PipeInput::read(void *out, sf_count_t count) {
    uint8_t *bytes = static_cast<uint8_t *>(out);
    sf_count_t done = 0;
    if (position_ < taken_) {  // a seek went back into the retained bytes
        const sf_count_t n = std::min<sf_count_t>(count, taken_ - position_);
        memcpy(bytes, retained_.data() + position_, static_cast<size_t>(n));
        done = n;
        position_ += n;
    }
    const sf_count_t fresh = take(bytes + done, count - done);
    position_ += fresh;
    return done + fresh;
}

sf_count_t PipeInput::seek(sf_count_t offset, int whence) {
    const int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? position_ + offset : -1;
    if (target < 0) return -1;
    if (target <= taken_) {
        if (target < position_ && static_cast<int64_t>(retained_.size()) != taken_) return -1;
        position_ = target;
        return position_;
    }
    position_ = taken_;
    position_ += take(nullptr, target - taken_);
    return position_ == target ? position_ : -1;
}

SF_VIRTUAL_IO PipeInput::io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void *) -> sf_count_t { return SF_COUNT_MAX; };
    io.seek = [](sf_count_t offset, int whence, void *user) { return as_input(user)->seek(offset, whence); };
    io.read = [](void *out, sf_count_t count, void *user) { return as_input(user)->read(out, count); };
    io.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
    io.tell = [](void *user) -> sf_count_t { return as_input(user)->position_; };
    return io;
}
