# cmake --install of the whole build also installs the firmware kit (its own CMake project, built in
# firmware-build/) under the same prefix: share/f4kit/cmake for find_package(f4kit), lib/f4kit,
# include/f4kit, and the start-up unit and linker script under share/f4kit/firmware/boot.
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${CMAKE_BINARY_DIR}/firmware-build\"
                          --prefix \"\${CMAKE_INSTALL_PREFIX}\" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"installing the firmware kit from ${CMAKE_BINARY_DIR}/firmware-build failed\")
  endif()")
