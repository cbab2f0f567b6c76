# cmake -DF4SIM=... -DIMAGE=x.elf -DPICTURE=x.svg -DARGS="--for|5ms|..." -P draw_picture.cmake
# Draws PICTURE unless it is already there from the same image, f4sim and arguments.
set(stamp ${PICTURE}.args)
if(EXISTS ${PICTURE} AND EXISTS ${stamp} AND NOT ${IMAGE} IS_NEWER_THAN ${PICTURE}
   AND NOT ${F4SIM} IS_NEWER_THAN ${PICTURE})
  file(READ ${stamp} drawn_with)
  if(drawn_with STREQUAL ARGS)
    return()
  endif()
endif()
string(REPLACE "|" ";" args "${ARGS}")
get_filename_component(dir ${PICTURE} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${F4SIM} run ${IMAGE} ${args} --quiet --plot ${PICTURE}
  OUTPUT_QUIET RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE ${stamp})
  message(FATAL_ERROR "drawing ${PICTURE} failed: ${errors}")
endif()
file(WRITE ${stamp} "${ARGS}")
