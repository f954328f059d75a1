# Export control. Each library keeps one list of exported names
# (`<library>.exports`): C names one per line, C++ names as demangled patterns
# inside an `extern "C++" { ... }` block, `#` starting a comment. The list
# drives both the linker version script (nothing else leaves the library) and
# the files that the export test compares the built library with.

# dravik_read_export_lists(<c-names-var> <c++-patterns-var> <list-files...>)
function(dravik_read_export_lists c_var cxx_var)
  set(c_names "")
  set(cxx_patterns "")
  foreach(list_file IN LISTS ARGN)
    file(STRINGS "${list_file}" lines)
    set(in_cxx FALSE)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*$" "" line "${line}")
      string(STRIP "${line}" line)
      if(line STREQUAL "")
        continue()
      elseif(line STREQUAL "extern \"C++\" {")
        set(in_cxx TRUE)
      elseif(line STREQUAL "}")
        set(in_cxx FALSE)
      elseif(in_cxx)
        list(APPEND cxx_patterns "${line}")
      else()
        list(APPEND c_names "${line}")
      endif()
    endforeach()
  endforeach()
  list(SORT c_names)
  set(${c_var} "${c_names}" PARENT_SCOPE)
  set(${cxx_var} "${cxx_patterns}" PARENT_SCOPE)
endfunction()

# dravik_apply_exports(<target> <version-node> <export-list-files...>)
# Writes <target>.map, <target>.symbols (C names) and <target>.patterns (C++
# patterns) into the build tree and links the target with the version script
# and with its own functions bound inside it.
function(dravik_apply_exports target node)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  dravik_read_export_lists(c_names cxx_patterns ${ARGN})
  set(map "${node} {\n  global:\n")
  foreach(sym IN LISTS c_names)
    string(APPEND map "    ${sym};\n")
  endforeach()
  if(cxx_patterns)
    string(APPEND map "    extern \"C++\" {\n")
    foreach(pattern IN LISTS cxx_patterns)
      string(APPEND map "      ${pattern};\n")
    endforeach()
    string(APPEND map "    };\n")
  endif()
  string(APPEND map "  local:\n    *;\n};\n")
  set(map_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(WRITE "${map_file}" "${map}")
  string(REPLACE ";" "\n" c_text "${c_names}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}.symbols" "${c_text}\n")
  string(REPLACE ";" "\n" cxx_text "${cxx_patterns}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}.patterns" "${cxx_text}\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map_file}")
  # Calls and references inside the library to its own exported functions bind
  # to its own definitions at link time, so a host defining the same generic
  # name (fft, mix, ...) cannot replace them inside the library.
  target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map_file}")
  set_property(TARGET ${target} PROPERTY DRAVIK_SYMBOL_FILE "${CMAKE_CURRENT_BINARY_DIR}/${target}.symbols")
  set_property(TARGET ${target} PROPERTY DRAVIK_PATTERN_FILE "${CMAKE_CURRENT_BINARY_DIR}/${target}.patterns")
endfunction()
