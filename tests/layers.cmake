# Checks that each layer of the virtual board includes only the layers below it:
#   core -> periph -> board -> probe, gdb -> web -> cli
# (probe and gdb stand side by side: neither includes the other). Run as
#   cmake -DSIM_DIR=<sim> -P layers.cmake
# and it fails naming every include that reaches up or across.
cmake_minimum_required(VERSION 3.20)
if(NOT SIM_DIR)
  message(FATAL_ERROR "layers.cmake: give -DSIM_DIR=<the sim directory>")
endif()

get_filename_component(SIM_DIR "${SIM_DIR}" ABSOLUTE)

set(rank_core 0)
set(rank_periph 1)
set(rank_board 2)
set(rank_probe 3)
set(rank_gdb 3)
set(rank_web 4)
set(rank_cli 5)
set(layers core periph board probe gdb web cli)

# Includes that reach up today, each a known debt (docs/architecture.md, "Layers"): the models
# take the board (Board&) for their services, and use the pin names and analog sources defined
# beside it; the board owns the pin trace that records its pins.
set(allowed
  "periph:board/board.hpp"
  "periph:board/pins.hpp"
  "periph:board/analog.hpp"
  "board:probe/pin_trace.hpp")

set(broken "")
foreach(layer IN LISTS layers)
  file(GLOB sources ${SIM_DIR}/${layer}/*.hpp ${SIM_DIR}/${layer}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
      string(REGEX REPLACE "^(\\.\\./)" "" path "${included}")
      string(REGEX MATCH "^([a-z_]+)/" prefix "${path}")
      set(target "${CMAKE_MATCH_1}")
      if(NOT target OR NOT DEFINED rank_${target})
        continue() # a header beside it
      endif()
      if(target STREQUAL layer OR rank_${target} LESS rank_${layer})
        continue()
      endif()
      if("${layer}:${path}" IN_LIST allowed)
        continue()
      endif()
      file(RELATIVE_PATH shown ${SIM_DIR} ${source})
      string(APPEND broken "\n  ${shown} includes ${included}: ${layer} may include only the layers below it")
    endforeach()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "layers out of order:${broken}")
endif()
message(STATUS "layers in order: core -> periph -> board -> probe, gdb -> web -> cli")
