// Handles: a record's address carried in a signed 64-bit integer. On a 32-bit
// target the address is sign-extended through intptr_t.
#ifndef DRAVIK_COMMON_HANDLE_H
#define DRAVIK_COMMON_HANDLE_H

#include <stdint.h>

namespace dravik {

template <class T>
inline int64_t to_handle(T *record) {
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(record));
}

template <class T>
inline T *from_handle(int64_t handle) {
    return reinterpret_cast<T *>(static_cast<intptr_t>(handle));
}

}  // namespace dravik

#endif
