# Checks every table of example images against the one list, firmware/images.cmake: the tour's stops,
# the boot test's images, the fast-forward test's images and the README's guides index must each name
# every image of the list and no other. Run as
#   cmake -DSOURCE_DIR=<repo> [-DIMAGES=a;b;c] -P image_tables.cmake
# (IMAGES in place of the list shows that a drift is seen); it fails naming each table and image.
cmake_minimum_required(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "image_tables.cmake: give -DSOURCE_DIR=<the repository>")
endif()
if(NOT IMAGES)
  include(${SOURCE_DIR}/firmware/images.cmake)
  set(IMAGES ${F4KIT_EXAMPLE_IMAGES})
endif()

set(problems "")
# `table` names the images found in `file` by `pattern` (its first group is the name).
function(check table file pattern)
  file(READ ${SOURCE_DIR}/${file} text)
  string(REGEX MATCHALL "${pattern}" hits "${text}")
  set(found "")
  foreach(hit ${hits})
    string(REGEX REPLACE "${pattern}" "\\1" name "${hit}")
    list(APPEND found ${name})
  endforeach()
  list(REMOVE_DUPLICATES found)
  foreach(image ${IMAGES})
    if(NOT image IN_LIST found)
      list(APPEND problems "${table} (${file}) lacks ${image}")
    endif()
  endforeach()
  foreach(name ${found})
    if(NOT name IN_LIST IMAGES)
      list(APPEND problems "${table} (${file}) names ${name}, which is not in the list")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

check("the tour" sim/cli/tour.cpp "{\"([a-z0-9_]+)\", [a-z0-9_]+}")
check("the boot test" tests/board/boot_test.cpp "ImageLayout{\"([a-z0-9_]+)\"")
check("the fast-forward test" tests/board/fast_forward_test.cpp "firmware_path\\(\"([a-z0-9_]+)\"\\)")
check("the README's guides" README.md "\\[`([a-z0-9_]+)`\\]\\(firmware/examples/[a-z0-9_]+/README.md\\)")

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "tables of images that disagree with firmware/images.cmake:\n  ${text}")
endif()
message(STATUS "every table names the images of firmware/images.cmake")
