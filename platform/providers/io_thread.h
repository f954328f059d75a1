// What the providers' I/O threads share: real-time priority where allowed,
// and an eventfd wake-up that crosses threads without a lock.
#ifndef DRAVIK_PLATFORM_IO_THREAD_H
#define DRAVIK_PLATFORM_IO_THREAD_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/poll.h>
#include <unistd.h>

#include <algorithm>

namespace dravik::platform {

// Gives the calling thread SCHED_FIFO priority 20 (or the highest below);
// without the right to real-time scheduling it keeps its default.
inline void raise_io_priority() {
    sched_param param{};
    param.sched_priority = std::min(sched_get_priority_max(SCHED_FIFO), 20);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// A wake-up counter: notify() from any thread, wait() on one. A notify
// before the wait is not lost. Both are single system calls.
class Wakeup {
   public:
    Wakeup() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() {
        if (fd_ >= 0) close(fd_);
    }
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void notify() const {
        const uint64_t one = 1;
        ssize_t written = write(fd_, &one, sizeof one);
        (void)written;  // only fails when the counter is already huge: a wake-up is pending anyway
    }
    // Clears pending notifications.
    void clear() const {
        uint64_t count = 0;
        ssize_t got = read(fd_, &count, sizeof count);
        (void)got;
    }
    // Waits up to `milliseconds` for a notification and clears it.
    void wait(int milliseconds) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, milliseconds) > 0) clear();
    }

   private:
    const int fd_;
};

}  // namespace dravik::platform

#endif
