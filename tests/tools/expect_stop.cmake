# Runs PROGRAM on SCENE and requires exit status 1 with MESSAGE (a regular
# expression) on standard output: a fatal stop, not a crash.
execute_process(COMMAND ${PROGRAM} ${SCENE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "1")
  message(FATAL_ERROR "exit status '${status}', expected 1\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT out MATCHES "${MESSAGE}")
  message(FATAL_ERROR "message not found: ${MESSAGE}\nstdout: ${out}")
endif()
