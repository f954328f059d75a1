// The version the host reports: from the generated <dravik_version.h> where
// the build provides it, else from the project version the host's CMake file
// passes as DRAVIK_PROJECT_VERSION.
#ifndef DRAVIK_HOST_APP_VERSION_H
#define DRAVIK_HOST_APP_VERSION_H

#if defined(__has_include)
#if __has_include(<dravik_version.h>)
#include <dravik_version.h>
#endif
#endif

#if defined(DRAVIK_VERSION_MAJOR) && defined(DRAVIK_VERSION_MINOR) && defined(DRAVIK_VERSION_PATCH)
#define DRAVIK_HOST_TEXT_(x) #x
#define DRAVIK_HOST_TEXT(x) DRAVIK_HOST_TEXT_(x)
#define DRAVIK_HOST_VERSION                \
    DRAVIK_HOST_TEXT(DRAVIK_VERSION_MAJOR) \
    "." DRAVIK_HOST_TEXT(DRAVIK_VERSION_MINOR) "." DRAVIK_HOST_TEXT(DRAVIK_VERSION_PATCH)
#else
#define DRAVIK_HOST_VERSION DRAVIK_PROJECT_VERSION
#endif

#endif
