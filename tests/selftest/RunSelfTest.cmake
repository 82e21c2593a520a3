# Runs the self-test program once and checks its exit code and standard output.
#   cmake -DPROGRAM=<path> -DEXPECT_EXIT=<code> [-DEXPECT0=<regex> ... -DEXPECT7=<regex>]
#         [-DREJECT=<regex>] [-DTIMEOUT=<seconds>] -P RunSelfTest.cmake
# Every EXPECTn must match the output; REJECT must not. The output is echoed for the test log.
if(NOT DEFINED PROGRAM OR NOT DEFINED EXPECT_EXIT)
  message(FATAL_ERROR "PROGRAM and EXPECT_EXIT are required")
endif()
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 600)
endif()

execute_process(COMMAND "${PROGRAM}"
  RESULT_VARIABLE code
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT ${TIMEOUT})
message("---- standard output ----\n${out}---- standard error ----\n${err}-------------------------")

set(failed "")
if(NOT "${code}" STREQUAL "${EXPECT_EXIT}")
  string(APPEND failed "exit code ${code}, expected ${EXPECT_EXIT}\n")
endif()
foreach(i RANGE 0 7)
  if(DEFINED EXPECT${i} AND NOT out MATCHES "${EXPECT${i}}")
    string(APPEND failed "output does not match '${EXPECT${i}}'\n")
  endif()
endforeach()
if(DEFINED REJECT AND out MATCHES "${REJECT}")
  string(APPEND failed "output matches '${REJECT}'\n")
endif()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
