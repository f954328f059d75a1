/* Platform services: critical regions (recursive mutual exclusion).
 *
 * A region may be entered again by the thread that holds it; each enter is
 * matched by one exit. Entering and leaving allocate nothing and may be used
 * from audio callbacks. */
#ifndef DRAVIKPLATFORM_REGIONS_H
#define DRAVIKPLATFORM_REGIONS_H

#include "types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatRegionRecord *PlatRegionId;

/* Timeouts in milliseconds; PLAT_DURATION_FOREVER waits without limit, 0 only tries. */
typedef int32_t PlatDuration;
#define PLAT_DURATION_IMMEDIATE 0
#define PLAT_DURATION_FOREVER 0x7FFFFFFF

/* Creates a region into *region. */
PLAT_EXPORT PlatStatus plat_region_create(PlatRegionId *region);

/* Releases a region that no thread holds. NULL: PLAT_ERR_PARAM. */
PLAT_EXPORT PlatStatus plat_region_delete(PlatRegionId region);

/* Returns 0 once the calling thread holds `region`, or PLAT_ERR_TIMEOUT. */
PLAT_EXPORT PlatStatus plat_region_enter(PlatRegionId region, PlatDuration timeout);

/* Leaves `region`; PLAT_ERR_REGION when the calling thread does not hold it.
 * Whatever the status, the hold of the matching enter is gone: a failed exit
 * never leaves the region held. */
PLAT_EXPORT PlatStatus plat_region_exit(PlatRegionId region);

#ifdef __cplusplus
}
#endif

#endif
