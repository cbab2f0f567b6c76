# Cross toolchain for the f4kit firmware: GNU Arm Embedded (arm-none-eabi) for a Cortex-M4F.
#
# Use with: cmake -S firmware -B <dir> -DCMAKE_TOOLCHAIN_FILE=<repo>/cmake/arm-none-eabi.cmake
#
# F4KIT_TOOLCHAIN_PREFIX may name another prefix or a full path prefix
# (e.g. /opt/gcc-arm/bin/arm-none-eabi-); the default finds the tools on PATH.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT DEFINED F4KIT_TOOLCHAIN_PREFIX)
    set(F4KIT_TOOLCHAIN_PREFIX "arm-none-eabi-")
endif()
# try_compile projects re-read this file: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES F4KIT_TOOLCHAIN_PREFIX)

set(CMAKE_C_COMPILER "${F4KIT_TOOLCHAIN_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${F4KIT_TOOLCHAIN_PREFIX}g++")
set(CMAKE_ASM_COMPILER "${F4KIT_TOOLCHAIN_PREFIX}gcc")
set(CMAKE_OBJCOPY "${F4KIT_TOOLCHAIN_PREFIX}objcopy" CACHE FILEPATH "objcopy of the cross toolchain")
set(CMAKE_OBJDUMP "${F4KIT_TOOLCHAIN_PREFIX}objdump" CACHE FILEPATH "objdump of the cross toolchain")
set(CMAKE_SIZE "${F4KIT_TOOLCHAIN_PREFIX}size" CACHE FILEPATH "size of the cross toolchain")

# There is no operating system to link a test executable against: compiler checks build a library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The STM32F40x core: Cortex-M4 in Thumb-2 with the single-precision FPU, hard-float calling convention.
set(F4KIT_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${F4KIT_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${F4KIT_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${F4KIT_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${F4KIT_CPU_FLAGS}")

# Never pick up host libraries or headers.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
