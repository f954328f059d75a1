# Fails unless LIBRARY's dynamic section needs the library whose soname is NEEDED.
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REPLACE "." "\\." pattern "${NEEDED}")
if(NOT out MATCHES "NEEDED[^\n]*\\[${pattern}\\]")
  message(FATAL_ERROR "${LIBRARY} does not need ${NEEDED}")
endif()
