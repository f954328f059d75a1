# End-to-end network tests: they run dravik endpoints over real sockets and
# measure them in real time, so they run one at a time, not beside the rest
# of the suite.
foreach(test endpoints_test impaired_test interop_test stall_test)
  add_executable(${test} ${CMAKE_CURRENT_SOURCE_DIR}/net/calls/${test}.cpp)
  target_link_libraries(${test} PRIVATE PkgConfig::SNDFILE GTest::gtest GTest::gtest_main)
  target_include_directories(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${test} PRIVATE DRAVIK_BINARY="$<TARGET_FILE:dravik>")
  gtest_discover_tests(${test} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS net RUN_SERIAL TRUE TIMEOUT 600)
endforeach()
target_compile_definitions(impaired_test PRIVATE
  IMPAIRED_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/net/calls/impaired_call.sh")

# Five endpoints through rtpengine (userspace, loopback only, started and
# ended by the script), one test per protection of the hops: everyone hears
# the other four, each sends one stream up, nothing is rejected, and the
# server's traffic holds no voice in the clear (plain hops: only SFrame
# frames; SRTP hops: no endpoint's KID anywhere).
foreach(hop none srtp)
  set(name SfuConference.FiveEndpointsThroughRtpengine)
  if(hop STREQUAL srtp)
    set(name ${name}OverSrtp)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env DRAVIK=$<TARGET_FILE:dravik> SFU_HOP=${hop}
            SFU_OUT=${CMAKE_CURRENT_BINARY_DIR}/sfu-conference-${hop}
            ${PROJECT_SOURCE_DIR}/scripts/sfu-conference.sh 5 3)
  set_tests_properties(${name} PROPERTIES LABELS net RUN_SERIAL TRUE TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()
