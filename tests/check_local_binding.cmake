# Fails when LIBRARY has a dynamic relocation against one of the functions it
# defines and exports: such a call or address goes through the symbol table,
# so a host (or another library loaded first) that defines the same name
# would replace the library's own function inside the library.
# Variables: LIBRARY, NM, READELF.
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(functions "")
foreach(line IN LISTS nm_lines)
  # posix format: "name type value size"; T and W are (weak) code, i an ifunc.
  if(line MATCHES "^([^ @]+)[^ ]* ([TWi]) ")
    list(APPEND functions "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH functions function_count)
if(function_count EQUAL 0)
  message(FATAL_ERROR "no exported functions found in ${LIBRARY}")
endif()

execute_process(COMMAND ${READELF} --wide --relocs ${LIBRARY}
                OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" reloc_lines "${relocs}")
set(interposable "")
foreach(line IN LISTS reloc_lines)
  # "offset info type symbol-value symbol-name[@version] + addend"
  if(line MATCHES "^[0-9a-f]+ +[0-9a-f]+ +R_[A-Z0-9_]+ +[0-9a-f]+ +([^ @]+)")
    if(CMAKE_MATCH_1 IN_LIST functions)
      list(APPEND interposable "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES interposable)
if(interposable)
  message(FATAL_ERROR "${LIBRARY} reaches its own functions through the symbol table: ${interposable}")
endif()
message(STATUS "${function_count} exported functions, each bound inside the library")
