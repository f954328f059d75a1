// Armed faults live in a fixed table of atomic slots, so that audio threads
// can check them while a control thread arms or clears them.
#include "services/faults.h"

#include <string.h>

#include <atomic>

namespace dravik::platform {
namespace {

// Makes a named platform call return a chosen status. arm_fault turns the name into a Call by its
// place in this table and fills a free slot; injected_fault looks for a matching slot and uses up
// its skip count, then its times count. g_armed counts the filled slots, so with none armed a
// check costs one atomic load.
const char *const kCallNames[] = {
    "plat_hardware_get_property_info",
    "plat_hardware_get_property",
    "plat_device_get_property_info",
    "plat_device_get_property",
    "plat_device_set_property",
    "plat_find_next_component",
    "plat_open_component",
    "plat_close_component",
    "plat_unit_initialize",
    "plat_unit_get_property",
    "plat_unit_set_property",
    "plat_unit_render",
    "plat_output_unit_start",
    "plat_output_unit_stop",
    "plat_region_create",
    "plat_region_delete",
    "plat_region_enter",
    "plat_region_exit",
    "plat_string_get_cstring",
    "plat_string_get_bytes",
};
// Checks the length only. The names must also stay in the order of Call, because the index is used
// as the enum value.
static_assert(sizeof(kCallNames) / sizeof(kCallNames[0]) == static_cast<size_t>(Call::Count));

constexpr int kFree = -1;
constexpr int kSlots = 16;

struct Slot {
    std::atomic<int> call{kFree};
    std::atomic<uint32_t> property{0};
    std::atomic<PlatStatus> status{0};
    std::atomic<int64_t> skip{0};
    std::atomic<int64_t> times{0};  // < 0: always
};

Slot g_slots[kSlots];
std::atomic<int> g_armed{0};

// Takes one unit from `counter` if it is positive; false when it was 0.
bool take_one(std::atomic<int64_t> &counter) {
    int64_t value = counter.load();
    while (value > 0)
        if (counter.compare_exchange_weak(value, value - 1)) return true;
    return false;
}

}  // namespace

// The first slot that fires wins. With skip 2 and times 1, two matching calls pass, the third gets
// the status and later ones pass again; the slot stays taken until clear_faults.
PlatStatus injected_fault(Call call, uint32_t property) {
    if (g_armed.load(std::memory_order_acquire) == 0) return PLAT_OK;
    for (Slot &slot : g_slots) {
        if (slot.call.load(std::memory_order_acquire) != static_cast<int>(call)) continue;
        const uint32_t wanted = slot.property.load();
        if (wanted != 0 && wanted != property) continue;
        if (take_one(slot.skip)) continue;
        if (slot.times.load() < 0 || take_one(slot.times)) return slot.status.load();
    }
    return PLAT_OK;
}

PlatStatus arm_fault(const char *name, uint32_t property, PlatStatus status, uint32_t skip, int32_t times) {
    if (!name) return PLAT_ERR_PARAM;
    int call = kFree;
    for (int i = 0; i < static_cast<int>(Call::Count); ++i)
        if (!strcmp(name, kCallNames[i])) call = i;
    if (call == kFree) return PLAT_ERR_PARAM;
    for (Slot &slot : g_slots) {
        int expected = kFree;
        if (slot.call.load() != kFree) continue;
        slot.property.store(property);
        slot.status.store(status);
        slot.skip.store(skip);
        slot.times.store(times);
        // Publishes call last, with release, so a reader that matches it with acquire also sees
        // the values stored above.
        if (!slot.call.compare_exchange_strong(expected, call, std::memory_order_release)) continue;
        g_armed.fetch_add(1, std::memory_order_release);
        return PLAT_OK;
    }
    // A full table gives the same error as an unknown name.
    return PLAT_ERR_PARAM;
}

void clear_faults() {
    for (Slot &slot : g_slots)
        if (slot.call.exchange(kFree) != kFree) g_armed.fetch_sub(1);
}

}  // namespace dravik::platform
