/* Sample FIFO: a fixed-size ring of PCM16 samples.
 *
 * A full FIFO drops the excess input silently; a short read pads the tail of
 * the output with zeros. The FIFO takes no lock: a FIFO used by two threads
 * must be guarded by the caller. Enqueue, dequeue and length allocate nothing
 * and are safe to call from a real-time audio callback. */
#ifndef DRAVIKMACAUDIO_SAMPLE_QUEUE_H
#define DRAVIKMACAUDIO_SAMPLE_QUEUE_H

#include <stdint.h>

#include "../dravik_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SampleQueue SampleQueue;

/* Creates an empty FIFO of `capacity` samples. Returns NULL when `capacity`
 * is negative or memory is exhausted. */
DRAVIK_EXPORT SampleQueue *queue_create(int32_t capacity);

/* Releases the FIFO and its ring. NULL is ignored. */
DRAVIK_EXPORT void queue_delete(SampleQueue *queue);

/* Appends up to `count` samples, in order; what does not fit is dropped and
 * the caller is not told. NULL or a negative `count` stores nothing. */
DRAVIK_EXPORT void queue_enqueue(SampleQueue *queue, const int16_t *samples, int32_t count);

/* Fills `out` with the oldest min(count, length) samples and zeros after
 * them. A NULL queue yields `count` zeros; a negative `count` writes nothing. */
DRAVIK_EXPORT void queue_dequeue(SampleQueue *queue, int16_t *out, int32_t count);

/* Number of samples held (0 for NULL). */
DRAVIK_EXPORT int32_t queue_getLength(SampleQueue *queue);

#ifdef __cplusplus
}
#endif

#endif
