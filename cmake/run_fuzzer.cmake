# Runs one fuzzer for a bounded time on a scratch copy of its seeds (the tree's corpus stays as
# committed). Fails when the fuzzer finds a crash, a leak or a timeout.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(EXISTS ${SEEDS})
  file(COPY ${SEEDS}/ DESTINATION ${WORK})
endif()
execute_process(
  COMMAND ${FUZZER} ${WORK} -max_total_time=${SECONDS} -max_len=${MAX_LEN} -timeout=10
          -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=${WORK}/../
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${status}); the input is beside ${WORK}")
endif()
