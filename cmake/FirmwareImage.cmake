# Firmware image helper for the f4kit firmware tree.
#
#   f4kit_image(<name>
#               SOURCES <file>...       the image's own units (its main.cpp)
#               STACK_WORDS <n>         size of pulStack in 32-bit words (even, so the stack end is 8-aligned)
#               [NANO_LIBC]             link newlib-nano; otherwise no C library is linked at all
#               [SEMIHOSTING]           link newlib-nano with its semihosting hooks (rdimon): printf and
#                                       exit reach the host; a test image for f4sim run --semihosting
#               [SUBDIR <dir>])         place the outputs in ${F4KIT_OUTPUT_DIR}/<dir> instead
#
# Builds <name>.elf from the start-up unit (compiled for this image's stack size), the image's sources and
# the driver library f4kit::periph, and writes <name>.elf, <name>.bin, <name>.hex and <name>.map straight
# into the output directory (F4KIT_OUTPUT_DIR, else the current binary folder). After each link it
# prints one line: "<name>: flash N bytes, RAM M bytes (stack S)".
#
# Works in the kit's own tree and in any project that did find_package(f4kit): it finds the start-up
# unit and the linker script beside this file, whoever calls it.
#
# The same file doubles as the post-link size script (cmake -P with F4KIT_SIZE_ELF set).

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED F4KIT_SIZE_ELF)
    execute_process(COMMAND "${F4KIT_SIZE_TOOL}" "${F4KIT_SIZE_ELF}"
                    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "${F4KIT_SIZE_TOOL} failed on ${F4KIT_SIZE_ELF}")
    endif()
    # Berkeley format: text data bss dec hex filename. Flash holds text (vectors, code, constants) and the
    # initial values of .data; RAM holds .data and every NOBITS section (.bss and the stack).
    string(REGEX MATCH "\n[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" _line "${_out}")
    if(NOT _line)
        message(FATAL_ERROR "cannot read the size of ${F4KIT_SIZE_ELF}:\n${_out}")
    endif()
    math(EXPR _flash "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
    math(EXPR _ram "${CMAKE_MATCH_2} + ${CMAKE_MATCH_3}")
    math(EXPR _stack "${F4KIT_SIZE_STACK_WORDS} * 4")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo
                    "${F4KIT_SIZE_NAME}: flash ${_flash} bytes, RAM ${_ram} bytes (stack ${_stack})")
    return()
endif()

function(f4kit_image name)
    # Paths from this file's own place, not from variables of the folder that included it: the
    # function is called from other folders and other projects.
    set(_F4KIT_IMAGE_HELPER "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
    get_filename_component(F4KIT_FIRMWARE_DIR "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../firmware" ABSOLUTE)
    set(F4KIT_LINKER_SCRIPT "${F4KIT_FIRMWARE_DIR}/boot/stm32f40x.ld")
    set(F4KIT_STARTUP_SOURCE "${F4KIT_FIRMWARE_DIR}/boot/startup_stm32f4xx.cpp")
    cmake_parse_arguments(PARSE_ARGV 1 arg "NANO_LIBC;SEMIHOSTING" "STACK_WORDS;SUBDIR" "SOURCES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "f4kit_image(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_SOURCES)
        message(FATAL_ERROR "f4kit_image(${name}): SOURCES missing")
    endif()
    if(NOT arg_STACK_WORDS MATCHES "^[0-9]+$")
        message(FATAL_ERROR "f4kit_image(${name}): STACK_WORDS must be a number of words")
    endif()
    math(EXPR _odd "${arg_STACK_WORDS} % 2")
    if(_odd OR arg_STACK_WORDS EQUAL 0)
        message(FATAL_ERROR "f4kit_image(${name}): STACK_WORDS must be even and non-zero (8-byte stack end)")
    endif()

    set(outdir "${F4KIT_OUTPUT_DIR}")
    if(NOT outdir)
        set(outdir "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    if(arg_SUBDIR)
        set(outdir "${outdir}/${arg_SUBDIR}")
    endif()
    file(MAKE_DIRECTORY "${outdir}")

    add_executable(${name} ${F4KIT_STARTUP_SOURCE} ${arg_SOURCES})
    set_target_properties(${name} PROPERTIES
        SUFFIX ".elf"
        RUNTIME_OUTPUT_DIRECTORY "${outdir}"
        LINK_DEPENDS "${F4KIT_LINKER_SCRIPT}")
    target_compile_definitions(${name} PRIVATE STACK_WORDS=${arg_STACK_WORDS})
    target_link_libraries(${name} PRIVATE f4kit::periph f4kit::options)
    target_link_options(${name} PRIVATE
        -T${F4KIT_LINKER_SCRIPT}
        -nostartfiles
        -Wl,--gc-sections
        -Wl,-Map=${outdir}/${name}.map
        -Wl,--cref)
    if(arg_SEMIHOSTING)
        # newlib-nano, its system hooks the semihosting ones of librdimon.
        # Its heap is the kit's (f4kit_semihosting_heap): librdimon's own _sbrk expects the stack above
        # the heap, where the kit has it below.
        target_link_options(${name} PRIVATE --specs=nano.specs --specs=rdimon.specs -Wl,--wrap=_sbrk)
        target_link_libraries(${name} PRIVATE f4kit::semihosting_heap)
    elseif(arg_NANO_LIBC)
        # newlib-nano; its system hooks come from the image's own sources.
        target_link_options(${name} PRIVATE --specs=nano.specs)
    else()
        # No C library: only the compiler's helper routines (libgcc) may be pulled in.
        target_link_options(${name} PRIVATE -nostdlib)
        target_link_libraries(${name} PRIVATE gcc)
    endif()

    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND "${CMAKE_OBJCOPY}" -O binary "$<TARGET_FILE:${name}>" "${outdir}/${name}.bin"
        COMMAND "${CMAKE_OBJCOPY}" -O ihex "$<TARGET_FILE:${name}>" "${outdir}/${name}.hex"
        COMMAND "${CMAKE_COMMAND}" -DF4KIT_SIZE_ELF=$<TARGET_FILE:${name}> -DF4KIT_SIZE_NAME=${name}
                "-DF4KIT_SIZE_TOOL=${CMAKE_SIZE}" -DF4KIT_SIZE_STACK_WORDS=${arg_STACK_WORDS}
                -P "${_F4KIT_IMAGE_HELPER}"
        BYPRODUCTS "${outdir}/${name}.bin" "${outdir}/${name}.hex" "${outdir}/${name}.map"
        VERBATIM)
endfunction()
