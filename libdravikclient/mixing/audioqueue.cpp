// Mixing queue: one PCM16 ring per speaker, mixed with per-speaker saturation.
//
// The speaker list runs newest first. A dequeue clears the output and then
// adds each speaker's unread samples from position 0, clamping after every
// speaker's addition, so a saturating mix depends on list order.

#include "dravikclient/audioqueue.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "common/handle.h"
#include "common/pcm16_ring.h"
#include "simd/saturate.h"

namespace {

struct AudioQueueUser {
    int32_t userId;
    int32_t readPos;
    int32_t writePos;
    int32_t capacity;
    int32_t fill;
    int16_t *samples;
    AudioQueueUser *next;
};

struct AudioQueue {
    AudioQueueUser *firstUser;
    int32_t capacity;
};

using dravik::from_handle;
using dravik::to_handle;

}  // namespace

extern "C" {

int64_t audioqueue_create(int32_t capacity) {
    if (capacity < 0) return 0;
    AudioQueue *queue = new (std::nothrow) AudioQueue{nullptr, capacity};
    return to_handle(queue);
}

void audioqueue_delete(int64_t queue) { delete from_handle<AudioQueue>(queue); }

int64_t audioqueue_userAdd(int64_t queue, int32_t userId) {
    AudioQueue *q = from_handle<AudioQueue>(queue);
    if (!q) return 0;
    AudioQueueUser *user = new (std::nothrow) AudioQueueUser{userId, 0, 0, q->capacity, 0, nullptr, nullptr};
    if (!user) return 0;
    user->samples = dravik::ring_allocate(q->capacity);
    if (!user->samples) {
        delete user;
        return 0;
    }
    user->next = q->firstUser;
    q->firstUser = user;
    return to_handle(user);
}

void audioqueue_userRemove(int64_t queue, int64_t user) {
    AudioQueue *q = from_handle<AudioQueue>(queue);
    AudioQueueUser *u = from_handle<AudioQueueUser>(user);
    if (!q || !u) return;
    AudioQueueUser **link = &q->firstUser;
    while (*link && *link != u) link = &(*link)->next;
    if (!*link) return;
    *link = u->next;
    free(u->samples);
    delete u;
}

void audioqueue_enqueue(int64_t /*queue*/, int64_t user, const int16_t *samples, int32_t count) {
    AudioQueueUser *u = from_handle<AudioQueueUser>(user);
    if (!u || count <= 0) return;
    dravik::ring_store(u->samples, u->capacity, u->writePos, u->fill, samples, count);
}

void audioqueue_dequeue(int64_t queue, int16_t *out, int32_t count) {
    if (count <= 0) return;
    AudioQueue *q = from_handle<AudioQueue>(queue);
    AudioQueueUser *u = q ? q->firstUser : nullptr;
    // The first speaker adds onto zeros, which cannot saturate: copy it.
    int32_t copied = 0;
    if (u) {
        copied = dravik::ring_take_into(u->samples, u->capacity, u->readPos, u->fill, out, count);
        u = u->next;
    }
    if (copied < count) memset(out + copied, 0, sizeof(int16_t) * static_cast<size_t>(count - copied));
    for (; u; u = u->next) {
        dravik::ring_take(u->samples, u->capacity, u->readPos, u->fill, count,
                          [out](const int16_t *run, int32_t offset, int32_t length) {
                              dravik::accumulate_saturating(out + offset, run, length);
                          });
    }
}

}  // extern "C"
