# Which configurations are warned about the note server's address: release builds not on https.
#   cmake -DSOURCE_DIR=<source dir> -P address_warning_test.cmake
set(cases
    "RelWithDebInfo|http://127.0.0.1:8787|warn"
    "Release|http://notes.example.org|warn"
    "MinSizeRel|notes.example.org|warn"
    "Release|https://notes.example.org|quiet"
    "Debug|http://127.0.0.1:8787|quiet")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 type)
  list(GET case 1 address)
  list(GET case 2 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_BUILD_TYPE=${type} -DHUSHLET_NOTE_SERVER=${address}
                          -P ${SOURCE_DIR}/cmake/NoteServerAddress.cmake
                  ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${type} ${address}: the check failed: ${err}")
  endif()
  if(err MATCHES "HUSHLET_NOTE_SERVER=https://")
    set(got warn)
  else()
    set(got quiet)
  endif()
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "${type} with ${address}: expected ${expected}, got ${got}: ${err}")
  endif()
endforeach()
