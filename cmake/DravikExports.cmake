# Export control. Each library keeps one list of exported symbols per module
# (`<module>.exports`, one symbol per line, `#` starts a comment). The lists
# drive both the linker version script (nothing else leaves the library) and
# the expected-symbol file that the export test compares the built library with.

function(dravik_read_export_lists out_var)
  set(symbols "")
  foreach(list_file IN LISTS ARGN)
    file(STRINGS "${list_file}" lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*$" "" line "${line}")
      string(STRIP "${line}" line)
      if(line)
        list(APPEND symbols "${line}")
      endif()
    endforeach()
  endforeach()
  list(SORT symbols)
  set(${out_var} "${symbols}" PARENT_SCOPE)
endfunction()

# dravik_apply_exports(<target> <version-node> <export-list-files...>)
# Writes <target>.map and <target>.symbols into the build tree and links the
# target with the version script.
function(dravik_apply_exports target node)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  dravik_read_export_lists(symbols ${ARGN})
  set(map "${node} {\n  global:\n")
  foreach(sym IN LISTS symbols)
    string(APPEND map "    ${sym};\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  set(map_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(WRITE "${map_file}" "${map}")
  string(REPLACE ";" "\n" symbol_text "${symbols}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}.symbols" "${symbol_text}\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map_file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map_file}")
  set_property(TARGET ${target} PROPERTY DRAVIK_SYMBOL_FILE "${CMAKE_CURRENT_BINARY_DIR}/${target}.symbols")
endfunction()
