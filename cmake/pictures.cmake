# One logic-analyser picture per example, drawn by f4sim from the image itself into build/docs/;
# the examples' README files show them. Redrawn on every build (a few milliseconds each).
set(F4KIT_PICTURE_DIR ${CMAKE_BINARY_DIR}/docs)
set(pictures
  "pushlight|--for|12ms|--pin|PA0=1@2ms,0@2.05ms,1@2.1ms,0@2.3ms,1@2.35ms,0@6ms,1@8ms,0@10ms|--watch|PA0,PD14|--plot-window|1ms..12ms"
  "lineecho|--for|12ms|--send|3=hello\\r@2ms|--watch|PC11,PC10"
  "greeter|--for|8ms|--watch|PC10")
set(commands)
foreach(picture ${pictures})
  string(REPLACE "|" ";" parts "${picture}")
  list(GET parts 0 image)
  list(REMOVE_AT parts 0)
  string(REPLACE ";" "|" args "${parts}")
  list(APPEND commands COMMAND ${CMAKE_COMMAND} -DF4SIM=$<TARGET_FILE:f4sim>
    -DIMAGE=${F4KIT_FIRMWARE_DIR}/${image}.elf -DPICTURE=${F4KIT_PICTURE_DIR}/${image}.svg
    "-DARGS=${args}" -P ${CMAKE_SOURCE_DIR}/cmake/draw_picture.cmake)
endforeach()
add_custom_target(pictures ALL ${commands} COMMENT "pictures of the examples in ${F4KIT_PICTURE_DIR}" VERBATIM)
add_dependencies(pictures f4sim firmware)
