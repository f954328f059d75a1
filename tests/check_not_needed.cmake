# Fails when LIBRARY's dynamic section needs a library whose name starts with FORBIDDEN.
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(out MATCHES "NEEDED[^\n]*\\[${FORBIDDEN}")
  message(FATAL_ERROR "${LIBRARY} depends on ${FORBIDDEN}")
endif()
