# Hardening of the optimised builds: checked variants of the C library's
# buffer functions where sizes are known at compile time, stack canaries in
# functions with arrays or address-taken locals, and relocations resolved at
# load time and then made read-only. DRAVIK_HARDENING=OFF leaves the flags
# to the packager (who may pass their own through CMAKE_<LANG>_FLAGS).
option(DRAVIK_HARDENING "Hardening flags in optimised builds" ON)
if(NOT DRAVIK_HARDENING)
  return()
endif()
set(dravik_optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
add_compile_options("$<${dravik_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-fstack-protector-strong>")
add_link_options("$<${dravik_optimised}:LINKER:-z,relro,-z,now>")
