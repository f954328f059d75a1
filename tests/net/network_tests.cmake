# End-to-end network tests: they run the dravik binary as endpoints.
foreach(test call_test impaired_test)
  target_compile_definitions(${test} PRIVATE DRAVIK_BINARY="$<TARGET_FILE:dravik>")
  target_link_libraries(${test} PRIVATE PkgConfig::SNDFILE)
endforeach()
target_compile_definitions(impaired_test PRIVATE IMPAIRED_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/net/impaired_call.sh")
