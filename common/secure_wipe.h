// Zeroing of secrets (keys, key schedules, key text) that the compiler must
// not drop, even when the memory is released or goes out of scope right
// after: explicit_bzero where the C library has it, volatile stores elsewhere.
#ifndef DRAVIK_COMMON_SECURE_WIPE_H
#define DRAVIK_COMMON_SECURE_WIPE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace dravik {

inline void secure_wipe(void *bytes, size_t size) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
    explicit_bzero(bytes, size);
#else
    volatile uint8_t *p = static_cast<volatile uint8_t *>(bytes);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
#endif
}

}  // namespace dravik

#endif
