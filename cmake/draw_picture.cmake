# cmake -DF4SIM=... -DIMAGE=x.elf -DPICTURE=x.svg -DARGS="--for|5ms|..." -P draw_picture.cmake
string(REPLACE "|" ";" args "${ARGS}")
get_filename_component(dir ${PICTURE} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${F4SIM} run ${IMAGE} ${args} --quiet --plot ${PICTURE}
  OUTPUT_QUIET RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "drawing ${PICTURE} failed: ${errors}")
endif()
