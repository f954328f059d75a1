// Critical regions: a plain mutex with the owner and depth kept beside it,
// so that the holder can enter again without touching the mutex and a leave
// by a thread that does not hold the region fails instead of corrupting the
// lock. A finite timeout polls try_lock; the sound library always waits
// without limit.
//
// A failed exit never leaves the region held. The one failure a real exit
// has (the caller does not hold the region) holds nothing, and an injected
// exit fault releases the caller's hold first and then reports the failure:
// a fault models a platform that complains, not one that keeps a lock that
// no caller can ever give back, which would block every other thread (and a
// stop waiting for an audio thread that waits for the region) for ever.
#include "dravikplatform/regions.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "services/faults.h"

struct PlatRegionRecord {
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};  // written only by the holder
    int depth = 0;                         // touched only by the holder
};

using dravik::platform::Call;
using dravik::platform::injected_fault;

namespace {

bool try_enter(std::mutex &mutex, PlatDuration timeout) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    for (;;) {
        if (mutex.try_lock()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

extern "C" {

PlatStatus plat_region_create(PlatRegionId *region) {
    if (PlatStatus s = injected_fault(Call::RegionCreate)) return s;
    if (!region) return PLAT_ERR_PARAM;
    *region = new (std::nothrow) PlatRegionRecord;
    return *region ? PLAT_OK : PLAT_ERR_NO_MEMORY;
}

PlatStatus plat_region_delete(PlatRegionId region) {
    if (PlatStatus s = injected_fault(Call::RegionDelete)) return s;
    if (!region) return PLAT_ERR_PARAM;
    delete region;
    return PLAT_OK;
}

PlatStatus plat_region_enter(PlatRegionId region, PlatDuration timeout) {
    if (PlatStatus s = injected_fault(Call::RegionEnter)) return s;
    if (!region) return PLAT_ERR_PARAM;
    const std::thread::id self = std::this_thread::get_id();
    // Only the holder can find its own id here, so a relaxed load is enough.
    if (region->owner.load(std::memory_order_relaxed) == self) {
        ++region->depth;
        return PLAT_OK;
    }
    if (timeout == PLAT_DURATION_FOREVER)
        region->mutex.lock();
    else if (!try_enter(region->mutex, timeout))
        return PLAT_ERR_TIMEOUT;
    region->owner.store(self, std::memory_order_relaxed);
    region->depth = 1;
    return PLAT_OK;
}

PlatStatus plat_region_exit(PlatRegionId region) {
    const PlatStatus injected = injected_fault(Call::RegionExit);
    if (!region) return PLAT_ERR_PARAM;
    if (region->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return PLAT_ERR_REGION;
    if (--region->depth == 0) {
        region->owner.store(std::thread::id(), std::memory_order_relaxed);
        region->mutex.unlock();
    }
    return injected;
}

}  // extern "C"
