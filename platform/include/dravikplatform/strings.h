/* Platform services: reference-counted strings and status texts. */
#ifndef DRAVIKPLATFORM_STRINGS_H
#define DRAVIKPLATFORM_STRINGS_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct PlatStringRecord *PlatStringRef;

#define PLAT_ENCODING_UTF8 0x08000100u

/* Copies `string` as NUL-terminated text in `encoding` (UTF-8 only) into
 * `buffer` of `bufferSize` bytes. Returns 0 without a usable result when the
 * text and its NUL do not fit, or on bad arguments. */
PLAT_EXPORT PlatBool plat_string_get_cstring(PlatStringRef string, char *buffer, int32_t bufferSize,
                                             uint32_t encoding);

/* Copies as many whole characters of `string` as fit into `maxBytes` bytes at
 * `buffer` (no NUL added) and stores the bytes written in *usedBytes. Returns
 * the number of characters copied. */
PLAT_EXPORT int32_t plat_string_get_bytes(PlatStringRef string, uint32_t encoding, uint8_t *buffer,
                                          int32_t maxBytes, int32_t *usedBytes);

/* Drops one reference; the string is released with its last one. NULL is ignored. */
PLAT_EXPORT void plat_release(const void *reference);

/* Short name and one-line description of a status; never NULL. */
PLAT_EXPORT const char *plat_status_error_string(PlatStatus status);
PLAT_EXPORT const char *plat_status_comment_string(PlatStatus status);

#ifdef __cplusplus
}
#endif

#endif
