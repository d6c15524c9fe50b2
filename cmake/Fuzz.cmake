# libFuzzer targets. Built only in the `fuzz` preset (clang, AddressSanitizer and UBSan), where
# every library is compiled with coverage so the fuzzers see into the code they call.
#
# hushlet_add_fuzzer(<name> SOURCES <files>... [LIBS <targets>...] [MAX_LEN <bytes>])
#   Makes the executable fuzz_<name> and the CTest test fuzz.<name> (label `fuzz`), which runs it
#   for HUSHLET_FUZZ_SECONDS on a scratch copy of the starting corpus in corpus/<name>/ beside the
#   calling CMakeLists.txt. MAX_LEN raises libFuzzer's input size where depth or size is the risk.
set(HUSHLET_FUZZ_SECONDS 30 CACHE STRING "How long CTest runs each fuzzer")
if(HUSHLET_FUZZ)
  # Every fuzzer and nothing else: the fuzz preset builds this target.
  add_custom_target(fuzzers)
endif()

function(hushlet_add_fuzzer name)
  if(NOT HUSHLET_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers fuzz_${name})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/${name})
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:fuzz_${name}> -DSEEDS=${seeds} -DWORK=${work}
                   -DSECONDS=${HUSHLET_FUZZ_SECONDS} -DMAX_LEN=${ARG_MAX_LEN}
                   -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
