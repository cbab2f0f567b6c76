# Runs PROGRAM and fails unless it exits with STATUS and its output holds EXPECT (plain text).
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${out}${err}" "${EXPECT}" at)
if(NOT status EQUAL STATUS OR at LESS 0)
  message(FATAL_ERROR "${PROGRAM}: status ${status} (expected ${STATUS}), output:\n${out}${err}\n"
                      "expected it to hold: ${EXPECT}")
endif()
