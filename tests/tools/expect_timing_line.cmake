# Runs PROGRAM on SCENE and requires exit status 0, the field table on
# standard output (ending with the run-time comment, no timing line in it)
# and the solver call's timing line, alone, on standard error.
execute_process(COMMAND ${PROGRAM} ${SCENE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status '${status}', expected 0\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT err MATCHES "^vevoz elapsed time = *[0-9]+\\.[0-9][0-9][0-9][0-9]\n$")
  message(FATAL_ERROR "standard error is not the one timing line:\n${err}")
endif()
if(out MATCHES "elapsed time" OR NOT out MATCHES "\n# run time [0-9.]+ s\n$")
  message(FATAL_ERROR "standard output is not the table and its run time:\n${out}")
endif()
