# <dravik_version.h>: the project version for hosts, generated into the build
# tree's include directory (on the libraries' public include path) and
# installed beside the other public headers.
set(DRAVIK_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/dravik_version.h.in
  ${DRAVIK_GENERATED_INCLUDE_DIR}/dravik_version.h @ONLY)
