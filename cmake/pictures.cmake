# One logic-analyser picture per example, drawn by f4sim from the image itself into build/docs/;
# the examples' README files show them. Each picture is its own target, so they are drawn side by
# side, and one is drawn again only when its image, f4sim or its arguments changed.
set(F4KIT_PICTURE_DIR ${CMAKE_BINARY_DIR}/docs)
# image|f4sim run arguments (| between arguments)
set(pictures
  "pushlight|--for|12ms|--pin|PA0=1@2ms,0@2.05ms,1@2.1ms,0@2.3ms,1@2.35ms,0@6ms,1@8ms,0@10ms|--watch|PA0,PD14|--plot-window|1ms..12ms"
  "lineecho|--for|12ms|--send|3=hello\\r@2ms|--watch|PC11,PC10"
  "greeter|--for|8ms|--watch|PC10"
  "dicethrow|--for|5ms|--watch|PC10"
  "monovolt|--for|5ms|--analog|PA1=1.65V|--watch|PC10"
  # The first line comes after a busy-wait of about 3 s, with ADC3 and its DMA stream busy all
  # through it: the longest picture to draw, and drawn again only when dualvolt or f4sim change.
  "dualvolt|--analog|PA1=2.5V|--analog|PA2=0.75V|--watch|PC10|--plot-window|2.976s..2.984s"
  "pulsebank|--watch|PA0,PA1,PA2,PA3,PA4,PA5|--plot-window|0.985ms..1.005ms"
  "wavetable|--plot-window|2ms..5ms"
  "levelset|--for|2ms"
  "dimmer|--watch|PD12,PD13|--plot-window|0ms..4.4ms"
  "blinker|--watch|PD14|--plot-window|0s..2.5s")
set(picture_targets)
foreach(picture ${pictures})
  string(REPLACE "|" ";" parts "${picture}")
  list(GET parts 0 image)
  list(REMOVE_AT parts 0)
  string(REPLACE ";" "|" args "${parts}")
  add_custom_target(picture_${image}
    ${CMAKE_COMMAND} -DF4SIM=$<TARGET_FILE:f4sim> -DIMAGE=${F4KIT_FIRMWARE_DIR}/${image}.elf
      -DPICTURE=${F4KIT_PICTURE_DIR}/${image}.svg "-DARGS=${args}" -P ${CMAKE_SOURCE_DIR}/cmake/draw_picture.cmake
    VERBATIM)
  add_dependencies(picture_${image} f4sim firmware)
  list(APPEND picture_targets picture_${image})
endforeach()
add_custom_target(pictures ALL COMMENT "pictures of the examples in ${F4KIT_PICTURE_DIR}")
add_dependencies(pictures ${picture_targets})
