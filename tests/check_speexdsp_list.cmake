# Fails unless every function that the installed speexdsp headers declare is
# an entry of the list that libdravikclient forwards and exports. The headers
# are run through the C preprocessor (comments and conditionals resolved);
# only the text of the headers themselves is kept, not what they include.
# Variables: CC, INCLUDE_DIR (the directory holding speex/), LIST.
cmake_policy(SET CMP0057 NEW)
set(headers speex_echo.h speex_jitter.h speex_preprocess.h speex_resampler.h)

file(READ ${LIST} list_text)
string(REGEX MATCHALL "\nDRAVIK_SPEEXDSP_FUNCTION\\([^,]+, *[A-Za-z0-9_]+" entries "${list_text}")
set(listed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^.*, *" "" name "${entry}")
  list(APPEND listed "${name}")
endforeach()

set(missing "")
set(declared_count 0)
foreach(header IN LISTS headers)
  set(path "${INCLUDE_DIR}/speex/${header}")
  execute_process(COMMAND ${CC} -E -x c -I${INCLUDE_DIR} ${path}
                  OUTPUT_VARIABLE preprocessed RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot preprocess ${path}")
  endif()
  # Keep the lines that come from the header itself (line markers name the
  # file). Semicolons become '@', so that the text splits into lines safely.
  string(REPLACE ";" "@" preprocessed "${preprocessed}")
  string(REPLACE "\n" ";" lines "${preprocessed}")
  set(own FALSE)
  set(text "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^# [0-9]+ \"([^\"]*)\"")
      get_filename_component(from "${CMAKE_MATCH_1}" NAME)
      set(own FALSE)
      if(from STREQUAL header)
        set(own TRUE)
      endif()
    elseif(own)
      string(APPEND text " ${line}")
    endif()
  endforeach()
  # Drop braced bodies (structures), then take each declaration's head: the
  # type and name before the first parenthesis, from the start of the
  # declaration (after the previous '@').
  set(previous "")
  while(NOT text STREQUAL previous)
    set(previous "${text}")
    string(REGEX REPLACE "{[^{}]*}" "" text "${text}")
  endwhile()
  string(REGEX MATCHALL "(^|@)[^@(]*\\(" heads "${text}")
  set(found 0)
  foreach(head IN LISTS heads)
    if(head MATCHES "^@?[ \t]*typedef[ \t]")
      continue()
    endif()
    string(REGEX REPLACE "^.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\($" "\\1" name "${head}")
    math(EXPR found "${found} + 1")
    if(NOT name IN_LIST listed)
      list(APPEND missing "${name}")
    endif()
  endforeach()
  if(found EQUAL 0)
    message(FATAL_ERROR "no function declarations found in ${path}")
  endif()
  math(EXPR declared_count "${declared_count} + ${found}")
endforeach()

if(missing)
  message(FATAL_ERROR "public speexdsp functions missing from ${LIST}: ${missing}")
endif()
message(STATUS "${declared_count} functions declared in the speexdsp headers, all forwarded")
