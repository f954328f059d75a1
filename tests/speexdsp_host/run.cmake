# Builds host.c against libdravikclient alone (no -lspeexdsp) and runs it.
# Variables: CC, SOURCE, INCLUDE_DIR, LIBRARY_DIR, OUTPUT, FLAGS (";"-list).
execute_process(
  COMMAND ${CC} ${FLAGS} -I${INCLUDE_DIR} ${SOURCE} -o ${OUTPUT}
          -L${LIBRARY_DIR} -ldravikclient -Wl,-rpath,${LIBRARY_DIR} -lm
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host.c does not build against libdravikclient alone")
endif()
execute_process(COMMAND ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host.c failed (${rc})")
endif()
