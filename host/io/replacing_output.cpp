#include "io/replacing_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

std::string system_error(const std::string &what, const std::string &path) {
    return what + " '" + path + "': " + strerror(errno);
}

// The file a path ends at, following symbolic links; the path itself when
// it names nothing yet or the link dangles.
std::string resolved(const std::string &path) {
    char target[PATH_MAX];
    return realpath(path.c_str(), target) ? std::string(target) : path;
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t mode_for(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool ReplacingOutput::open(const std::string &path, std::string *error) {
    discard();
    path_ = path;
    if (path == "-") {
        const char *tmpdir = getenv("TMPDIR");
        std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/dravik-XXXXXX";
        fd_ = mkstemp(&pattern[0]);
        if (fd_ < 0) {
            *error = system_error("cannot create a temporary file in", directory_of(pattern));
            return false;
        }
        unlink(pattern.c_str());
        return true;
    }
    const std::string target = resolved(path);
    std::string pattern = directory_of(target) + "/." + name_of(target) + ".XXXXXX";
    fd_ = mkstemp(&pattern[0]);
    if (fd_ < 0) {
        *error = system_error("cannot create a file beside", path);
        return false;
    }
    temporary_ = pattern;
    path_ = target;
    fchmod(fd_, mode_for(target));
    return true;
}

bool ReplacingOutput::copy_to_stdout(std::string *error) {
    if (lseek(fd_, 0, SEEK_SET) != 0) {
        *error = std::string("cannot read back the temporary file: ") + strerror(errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read back the temporary file: ") + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        if (!write_all(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n))) {
            *error = std::string("cannot write to standard output: ") + strerror(errno);
            return false;
        }
    }
}

bool ReplacingOutput::commit(std::string *error) {
    if (fd_ < 0) {
        *error = "no output is open";
        return false;
    }
    if (temporary_.empty()) {
        const bool copied = copy_to_stdout(error);
        discard();
        return copied;
    }
    if (fsync(fd_) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0) {
        *error = system_error("cannot write", path_);
        discard();
        return false;
    }
    temporary_.clear();
    close(fd_);
    fd_ = -1;
    // The rename itself is made durable with the directory.
    const int dir = ::open(directory_of(path_).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

void ReplacingOutput::discard() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}
