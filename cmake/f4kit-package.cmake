# The firmware kit as a CMake package, included by firmware/CMakeLists.txt once its libraries exist.
#
# Targets (namespace f4kit::): periph (the driver library, with the clock set-up), system (the clock
# set-up alone), printf (the compact formatter), syscalls (the C library hooks), semihosting_heap (the
# heap hook for images on newlib's semihosting), startup (the vector table and reset routine, as a
# source each image compiles with its own STACK_WORDS), linker_script (-T the kit's script) and options
# (the compile options the kit's code is written for). f4kit_image() builds an image from them.
#
# find_package(f4kit) finds them in this build folder (firmware-build/ of the kit's build) or, after
# cmake --install, under the prefix (share/f4kit/cmake). F4KIT_TOOLCHAIN_FILE names the cross
# toolchain file, for a project that is not yet cross-compiling (give it as CMAKE_TOOLCHAIN_FILE).
include(GNUInstallDirs)

get_filename_component(_f4kit_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(_f4kit_share share/f4kit)

add_library(f4kit_startup INTERFACE)
target_sources(f4kit_startup INTERFACE
    $<BUILD_INTERFACE:${_f4kit_root}/firmware/boot/startup_stm32f4xx.cpp>
    $<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${_f4kit_share}/firmware/boot/startup_stm32f4xx.cpp>)
add_library(f4kit_linker_script INTERFACE)
target_link_options(f4kit_linker_script INTERFACE
    -T$<BUILD_INTERFACE:${_f4kit_root}/firmware/boot/stm32f40x.ld>$<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${_f4kit_share}/firmware/boot/stm32f40x.ld>
    -nostartfiles -Wl,--gc-sections)
add_library(f4kit_options INTERFACE)
target_compile_options(f4kit_options INTERFACE
    -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>)

set(_f4kit_targets periph system printf syscalls semihosting_heap startup linker_script options)
foreach(name ${_f4kit_targets})
    set_target_properties(f4kit_${name} PROPERTIES EXPORT_NAME ${name})
    add_library(f4kit::${name} ALIAS f4kit_${name})
    list(APPEND _f4kit_real f4kit_${name})
endforeach()

install(TARGETS ${_f4kit_real} EXPORT f4kitTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/f4kit
    OBJECTS DESTINATION ${CMAKE_INSTALL_LIBDIR}/f4kit/objects)
install(EXPORT f4kitTargets NAMESPACE f4kit:: DESTINATION ${_f4kit_share}/cmake)
export(EXPORT f4kitTargets NAMESPACE f4kit:: FILE ${CMAKE_BINARY_DIR}/f4kitTargets.cmake)

# Headers, the start-up unit, the linker script and the CMake helpers, in the layout f4kit_image()
# finds them by (share/f4kit/cmake beside share/f4kit/firmware/boot).
file(GLOB _f4kit_headers ${_f4kit_root}/firmware/boot/*.h ${_f4kit_root}/firmware/periph/include/*.h
     ${_f4kit_root}/firmware/stdio/*.h)
install(FILES ${_f4kit_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/f4kit)
install(FILES ${_f4kit_root}/firmware/boot/startup_stm32f4xx.cpp ${_f4kit_root}/firmware/boot/stm32f40x.ld
        DESTINATION ${_f4kit_share}/firmware/boot)
install(FILES ${_f4kit_root}/cmake/FirmwareImage.cmake ${_f4kit_root}/cmake/arm-none-eabi.cmake
        DESTINATION ${_f4kit_share}/cmake)

# The package's entry point, for the build folder and for the prefix.
set(_f4kit_config [=[
# f4kit, the firmware kit for the STM32F40x: its targets (f4kit::periph, ...) and f4kit_image().
# Only a cross-compiling project gets them; any project gets F4KIT_TOOLCHAIN_FILE.
set(F4KIT_TOOLCHAIN_FILE "@toolchain@")
if(CMAKE_CROSSCOMPILING)
    include("${CMAKE_CURRENT_LIST_DIR}/f4kitTargets.cmake")
    include("@helper@")
endif()
]=])
string(REPLACE "@toolchain@" "${_f4kit_root}/cmake/arm-none-eabi.cmake" _build_config "${_f4kit_config}")
string(REPLACE "@helper@" "${_f4kit_root}/cmake/FirmwareImage.cmake" _build_config "${_build_config}")
file(WRITE ${CMAKE_BINARY_DIR}/f4kitConfig.cmake "${_build_config}")
string(REPLACE "@toolchain@" "\${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake" _installed_config "${_f4kit_config}")
string(REPLACE "@helper@" "\${CMAKE_CURRENT_LIST_DIR}/FirmwareImage.cmake" _installed_config "${_installed_config}")
file(WRITE ${CMAKE_BINARY_DIR}/installed/f4kitConfig.cmake "${_installed_config}")
install(FILES ${CMAKE_BINARY_DIR}/installed/f4kitConfig.cmake DESTINATION ${_f4kit_share}/cmake)
