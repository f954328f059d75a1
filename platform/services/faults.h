// Fault injection for the platform calls (armed through the simulation
// control interface). Checking a call is lock-free and allocation-free.
#ifndef DRAVIK_PLATFORM_FAULTS_H
#define DRAVIK_PLATFORM_FAULTS_H

#include <stdint.h>

#include "dravikplatform/types.h"

namespace dravik::platform {

enum class Call : int {
    HardwareGetPropertyInfo,
    HardwareGetProperty,
    DeviceGetPropertyInfo,
    DeviceGetProperty,
    DeviceSetProperty,
    FindNextComponent,
    OpenComponent,
    CloseComponent,
    UnitInitialize,
    UnitGetProperty,
    UnitSetProperty,
    UnitRender,
    OutputUnitStart,
    OutputUnitStop,
    RegionCreate,
    RegionDelete,
    RegionEnter,
    RegionExit,
    StringGetCString,
    StringGetBytes,
    Count
};

// Returns the injected status for this call, or PLAT_OK to go on normally.
PlatStatus injected_fault(Call call, uint32_t property = 0);

PlatStatus arm_fault(const char *name, uint32_t property, PlatStatus status, uint32_t skip, int32_t times);
void clear_faults();

}  // namespace dravik::platform

#endif
