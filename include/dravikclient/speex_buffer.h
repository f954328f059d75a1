/* speexdsp's byte ring buffer, exported by libdravikclient under speexdsp's
 * own names. speexdsp installs no header for it; these declarations match
 * its library. The other exported speexdsp functions are declared by
 * speexdsp's headers: <speex/speex_echo.h>, <speex/speex_jitter.h>,
 * <speex/speex_preprocess.h>, <speex/speex_resampler.h>.
 *
 * Sizes and lengths are in bytes. A buffer is used by one thread at a time. */
#ifndef DRAVIKCLIENT_SPEEX_BUFFER_H
#define DRAVIKCLIENT_SPEEX_BUFFER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpeexBuffer_ SpeexBuffer;

/* Creates an empty ring of `size` bytes; release it with speex_buffer_destroy. */
SpeexBuffer *speex_buffer_init(int size);

/* Releases the ring and its storage. */
void speex_buffer_destroy(SpeexBuffer *st);

/* Appends `len` bytes from `data`; when they exceed the free space the oldest
 * bytes are overwritten, and of more than `size` bytes only the last `size`
 * are kept. Returns the number of bytes taken. */
int speex_buffer_write(SpeexBuffer *st, void *data, int len);

/* Appends `len` zero bytes, as speex_buffer_write. */
int speex_buffer_writezeros(SpeexBuffer *st, int len);

/* Moves up to `len` of the oldest bytes to `data`, zero-filling the rest of
 * the `len` bytes, and returns how many were held. */
int speex_buffer_read(SpeexBuffer *st, void *data, int len);

/* Number of bytes held. */
int speex_buffer_get_available(SpeexBuffer *st);

/* Sets the ring's size to `len` bytes and returns `len`. Growing keeps what
 * is held; speexdsp does not handle shrinking a ring that holds data (it
 * reads past its storage), so only grow a ring in use. */
int speex_buffer_resize(SpeexBuffer *st, int len);

#ifdef __cplusplus
}
#endif

#endif
