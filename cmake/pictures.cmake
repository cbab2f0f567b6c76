# One logic-analyser picture per example, drawn by f4sim from the image itself into build/docs/;
# the examples' README files show them. Each picture is its own target, so they are drawn side by
# side, and one is drawn again only when its image, f4sim or its arguments changed.
set(F4KIT_PICTURE_DIR ${CMAKE_BINARY_DIR}/docs)
# The f4sim run arguments of each image's picture (| between arguments); every image of the list
# (firmware/images.cmake) needs one.
set(picture_pushlight "--for|12ms|--pin|PA0=1@2ms,0@2.05ms,1@2.1ms,0@2.3ms,1@2.35ms,0@6ms,1@8ms,0@10ms|--watch|PA0,PD14|--plot-window|1ms..12ms")
set(picture_lineecho "--for|12ms|--send|3=hello\\r@2ms|--watch|PC11,PC10")
set(picture_greeter "--for|8ms|--watch|PC10")
set(picture_dicethrow "--for|5ms|--watch|PC10")
set(picture_monovolt "--for|5ms|--analog|PA1=1.65V|--watch|PC10")
# The first line comes after a busy-wait of about 4.2 s, with ADC3 and its DMA stream busy all
# through it: the longest picture to draw, and drawn again only when dualvolt or f4sim change.
set(picture_dualvolt "--analog|PA1=2.5V|--analog|PA2=0.75V|--watch|PC10|--plot-window|4.167s..4.175s")
set(picture_pulsebank "--watch|PA0,PA1,PA2,PA3,PA4,PA5|--plot-window|0.985ms..1.005ms")
set(picture_wavetable "--plot-window|2ms..5ms")
set(picture_levelset "--for|2ms")
set(picture_dimmer "--watch|PD12,PD13|--plot-window|0ms..4.4ms")
set(picture_blinker "--watch|PD14|--plot-window|0s..2.5s")
include(${CMAKE_SOURCE_DIR}/firmware/images.cmake)
set(picture_targets)
foreach(image ${F4KIT_EXAMPLE_IMAGES})
  if(NOT DEFINED picture_${image})
    message(FATAL_ERROR "cmake/pictures.cmake: no picture_${image} for ${image} of firmware/images.cmake")
  endif()
  set(args "${picture_${image}}")
  add_custom_target(picture_${image}
    ${CMAKE_COMMAND} -DF4SIM=$<TARGET_FILE:f4sim> -DIMAGE=${F4KIT_FIRMWARE_DIR}/${image}.elf
      -DPICTURE=${F4KIT_PICTURE_DIR}/${image}.svg "-DARGS=${args}" -P ${CMAKE_SOURCE_DIR}/cmake/draw_picture.cmake
    VERBATIM)
  add_dependencies(picture_${image} f4sim firmware)
  list(APPEND picture_targets picture_${image})
endforeach()
add_custom_target(pictures ALL COMMENT "pictures of the examples in ${F4KIT_PICTURE_DIR}")
add_dependencies(pictures ${picture_targets})
