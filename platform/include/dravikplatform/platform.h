/* Platform audio services used by the sound library: device properties,
 * output units, critical regions, strings and status texts. */
#ifndef DRAVIKPLATFORM_PLATFORM_H
#define DRAVIKPLATFORM_PLATFORM_H

#include "audio_unit.h"
#include "hal.h"
#include "regions.h"
#include "strings.h"
#include "types.h"

#endif
