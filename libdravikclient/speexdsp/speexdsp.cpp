// speexdsp's public functions, exported under their own names.
//
// Debian ships speexdsp only as a shared library (its static archive is not
// position-independent), and a plain dynamic dependency would make the names
// reachable through dlsym on this library but leave them out of its dynamic
// symbol table, so a host linked only against libdravikclient could not call
// them. Each name is therefore defined here as a forwarding entry point that
// calls the same function of the system library. The target is looked up
// once per function, on first use, in libspeexdsp itself (which this library
// needs, so it is always loaded): lookup through the library's own handle
// finds its definition whatever the load order, never one of these
// forwarders. Concurrent first calls race benignly: they store the same
// address.
//
// The entry points come from the one list in speexdsp_functions.h. The
// speexdsp headers are included so that the compiler checks every signature
// of the list against them.

#include <dlfcn.h>
#include <speex/speex_echo.h>
#include <speex/speex_jitter.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <stdlib.h>

#include <atomic>

#include "dravik_export.h"
#include "dravikclient/speex_buffer.h"
#include "speexdsp/speexdsp_forwarding.h"

namespace {

constexpr const char *kSpeexdspSoname = "libspeexdsp.so.1";

enum Function : int {
#define DRAVIK_SPEEXDSP_FUNCTION(ret, name, params, args) k_##name,
#include "speexdsp/speexdsp_functions.h"
#undef DRAVIK_SPEEXDSP_FUNCTION
    kFunctionCount
};

const char *const kFunctionNames[kFunctionCount] = {
#define DRAVIK_SPEEXDSP_FUNCTION(ret, name, params, args) #name,
#include "speexdsp/speexdsp_functions.h"
#undef DRAVIK_SPEEXDSP_FUNCTION
};

std::atomic<void *> resolved_functions[kFunctionCount] = {};
std::atomic<void *> speexdsp_handle{nullptr};

// The system library, already loaded as a dependency; RTLD_NOLOAD never loads
// a second copy. A missing library or function means a broken installation:
// there is nothing to return to the caller, so the process stops.
void *speexdsp_library() {
    void *handle = speexdsp_handle.load(std::memory_order_acquire);
    if (handle) return handle;
    handle = dlopen(kSpeexdspSoname, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) abort();
    speexdsp_handle.store(handle, std::memory_order_release);
    return handle;
}

void *resolve(Function function) {
    std::atomic<void *> &slot = resolved_functions[function];
    void *address = slot.load(std::memory_order_acquire);
    if (address) return address;
    address = dlsym(speexdsp_library(), kFunctionNames[function]);
    if (!address) abort();
    slot.store(address, std::memory_order_release);
    return address;
}

}  // namespace

void dravik::speexdsp_resolve_all() {
    for (int f = 0; f < kFunctionCount; ++f) resolve(static_cast<Function>(f));
}

#define DRAVIK_SPEEXDSP_FUNCTION(ret, name, params, args)               \
    extern "C" DRAVIK_EXPORT ret name params {                          \
        return reinterpret_cast<ret(*) params>(resolve(k_##name)) args; \
    }
#include "speexdsp/speexdsp_functions.h"
#undef DRAVIK_SPEEXDSP_FUNCTION
