// The call's mixing queue (the client library's audioqueue): each remote
// speaker is one of its users; a frame dequeued is the mix of them all.
#ifndef DRAVIK_HOST_CALL_MIXING_QUEUE_H
#define DRAVIK_HOST_CALL_MIXING_QUEUE_H

#include <stdint.h>

#include "dravikclient.h"

class MixingQueue {
   public:
    // Room for `capacity` samples per speaker.
    explicit MixingQueue(int capacity) : handle_(audioqueue_create(capacity)) {}
    MixingQueue(const MixingQueue &) = delete;
    MixingQueue &operator=(const MixingQueue &) = delete;
    // Its users must have been removed by then.
    ~MixingQueue() {
        if (handle_) audioqueue_delete(handle_);
    }

    bool ok() const { return handle_ != 0; }
    int64_t handle() const { return handle_; }
    // The next `count` samples of the mix (silence where no speaker has any).
    void dequeue(int16_t *mix, int count) { audioqueue_dequeue(handle_, mix, count); }

   private:
    int64_t handle_;
};

#endif
