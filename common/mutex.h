// A mutex that clang's thread-safety analysis follows (libstdc++'s std::mutex
// carries no annotations), its scoped holder, and a condition variable that
// waits on it. Members guarded by a Mutex are declared with
// DRAVIK_GUARDED_BY(mutex) next to it; functions that need it held say
// DRAVIK_REQUIRES(mutex). Same costs as std::mutex and std::condition_variable.
#ifndef DRAVIK_COMMON_MUTEX_H
#define DRAVIK_COMMON_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace dravik {

class DRAVIK_CAPABILITY("mutex") Mutex {
   public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() DRAVIK_ACQUIRE() { mutex_.lock(); }
    void unlock() DRAVIK_RELEASE() { mutex_.unlock(); }
    bool try_lock() DRAVIK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

   private:
    friend class ConditionVariable;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction.
class DRAVIK_SCOPED_CAPABILITY MutexLock {
   public:
    explicit MutexLock(Mutex &mutex) DRAVIK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() DRAVIK_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

   private:
    Mutex &mutex_;
};

// Waits release `mutex` while they sleep and hold it again when they return,
// so the caller checks its condition (guarded by the mutex) in a loop around
// the wait: wake-ups may be spurious.
class ConditionVariable {
   public:
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

    // Sleeps until notified or `deadline`; false when the deadline passed.
    template <class Clock, class Duration>
    bool waitUntil(Mutex &mutex, const std::chrono::time_point<Clock, Duration> &deadline)
        DRAVIK_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        const bool notified = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();  // the caller's holder still owns the mutex
        return notified;
    }

    void wait(Mutex &mutex) DRAVIK_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        cv_.wait(held);
        held.release();
    }

   private:
    std::condition_variable cv_;
};

}  // namespace dravik

#endif
