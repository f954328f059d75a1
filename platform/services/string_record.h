// Reference-counted immutable strings behind PlatStringRef.
#ifndef DRAVIK_PLATFORM_STRING_RECORD_H
#define DRAVIK_PLATFORM_STRING_RECORD_H

#include <string>

#include "dravikplatform/strings.h"

namespace dravik::platform {

// A new string with one reference, or NULL when memory is exhausted.
PlatStringRef make_string(const std::string &text);

}  // namespace dravik::platform

#endif
