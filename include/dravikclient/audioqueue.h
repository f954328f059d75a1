/* Mixing queue: one PCM16 ring per remote speaker; reading sums every speaker
 * with saturation to the 16-bit range.
 *
 * Handles are signed 64-bit integers holding a record's address; 0 means "no
 * object". Calls on one queue and its speakers must be serialised by the
 * caller; separate queues are independent. Enqueue and dequeue allocate
 * nothing. */
#ifndef DRAVIKCLIENT_AUDIOQUEUE_H
#define DRAVIKCLIENT_AUDIOQUEUE_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a queue whose speakers each get a ring of `capacity` samples.
 * Returns 0 when `capacity` is negative or memory is exhausted. */
DRAVIK_EXPORT int64_t audioqueue_create(int32_t capacity);

/* Releases the queue record only; remove every speaker first. 0 is ignored. */
DRAVIK_EXPORT void audioqueue_delete(int64_t queue);

/* Adds a speaker at the front of the list (newest first) with an empty ring.
 * `userId` is stored for the host and never read. Returns the speaker's
 * handle, or 0 when `queue` is 0 or memory is exhausted (queue unchanged). */
DRAVIK_EXPORT int64_t audioqueue_userAdd(int64_t queue, int32_t userId);

/* Unlinks `user` from `queue` (the others keep their order) and releases its
 * ring and record. A speaker that is not on the list is left alone. */
DRAVIK_EXPORT void audioqueue_userRemove(int64_t queue, int64_t user);

/* Copies up to `count` samples into the speaker's ring; whatever does not fit
 * is dropped silently (held samples are never overwritten). `queue` is not
 * consulted. A 0 `user` or a negative `count` stores nothing. */
DRAVIK_EXPORT void audioqueue_enqueue(int64_t queue, int64_t user, const int16_t *samples, int32_t count);

/* Writes `count` samples to `out`: zeros, then, speaker by speaker in list
 * order, each speaker's next unread samples added from position 0 with the sum
 * clamped to -32768..32767 after every addition. Consumes min(fill, count)
 * samples of each speaker. A 0 `queue` yields zeros; a negative `count`
 * writes nothing. */
DRAVIK_EXPORT void audioqueue_dequeue(int64_t queue, int16_t *out, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
