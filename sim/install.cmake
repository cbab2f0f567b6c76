# The board as a package for tests of other firmware: `cmake --install` puts the libraries, their
# headers (with the layout they include each other by) and the f4sim command under a prefix, and
# `find_package(f4sim)` then offers the target f4sim::testing (f4sim::TestBoard, <f4sim/testing.hpp>)
# with the layers under it: f4sim::probe, f4sim::board and the CPU core, f4sim::core. The command
# line's and the debugger's libraries stay out of it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(f4sim_core PROPERTIES EXPORT_NAME core)
set_target_properties(f4sim_board PROPERTIES EXPORT_NAME board)
set_target_properties(f4sim_probe PROPERTIES EXPORT_NAME probe)
set_target_properties(f4sim_testing PROPERTIES EXPORT_NAME testing)
target_include_directories(f4sim_core INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/f4sim>)
# A sanitized library needs its runtime in whatever links it.
if(F4KIT_SANITIZE)
  target_link_options(f4sim_core INTERFACE $<INSTALL_INTERFACE:-fsanitize=${F4KIT_SANITIZE}>)
endif()
target_include_directories(f4sim_testing INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

foreach(layer core periph board probe)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${layer}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/f4sim/${layer}
    FILES_MATCHING PATTERN "*.hpp")
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/f4sim/testing.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/f4sim)
install(TARGETS f4sim_core f4sim_board f4sim_probe f4sim_testing EXPORT f4simTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS f4sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(f4sim_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/f4sim)
install(EXPORT f4simTargets NAMESPACE f4sim:: DESTINATION ${f4sim_cmake_dir})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/f4simConfig.cmake [=[
# The core links unicorn, found again here through pkg-config as it was for the build; the probes'
# summary writer was built with the header-only nlohmann-json, which its target names.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
find_dependency(nlohmann_json CONFIG)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
include(${CMAKE_CURRENT_LIST_DIR}/f4simTargets.cmake)
]=])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/f4simConfig.cmake DESTINATION ${f4sim_cmake_dir})
