# What `cmake --install` puts where (GNUInstallDirs), on Linux. The parts are grouped in
# components, ready for packaging: driver (libkorva.so), development (headers, CMake package,
# pkg-config file, host stand-in), tools (korva-host, korva-modemsim, the host stand-in they
# load, their manual pages, korva-modemsim's service unit and configuration) and doc (the example
# files, the initialisation file's manual page).
include(CMakePackageConfigHelpers)

set(KORVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korva)
# The host stand-in goes to a directory of its own: a host's real services library may well be
# called libzunpro.so too, and must never be shadowed by ours.
set(KORVA_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/korva)

# korva::korva: the public headers, nothing to link.
add_library(korva_headers INTERFACE)
set_target_properties(korva_headers PROPERTIES EXPORT_NAME korva)
target_include_directories(korva_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(korva PROPERTIES EXPORT_NAME driver)
target_link_libraries(korva INTERFACE korva_headers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/korva DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/korva/version.h
              ${PROJECT_SOURCE_DIR}/tools/zunpro/zunpro_host.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korva COMPONENT development)

# The library and its unversioned name in one component: hosts load the driver by that name.
install(TARGETS korva EXPORT korvaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT driver NAMELINK_COMPONENT driver)
install(TARGETS zunpro EXPORT korvaTargets
        LIBRARY DESTINATION ${KORVA_PRIVATE_LIBDIR} COMPONENT tools
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS korva_headers EXPORT korvaTargets)

# korva-host finds the stand-in through its run path, relative to itself.
set_target_properties(korva-host PROPERTIES
  INSTALL_RPATH "$ORIGIN/${KORVA_LIBDIR_FROM_BINDIR}/korva")
install(TARGETS korva-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET korva-modemsim)
  install(TARGETS korva-modemsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # korva-modemsim as a service: its unit and the bank it serves (a configuration file the
  # administrator may change). An installation into /usr (a distribution's package) keeps its
  # configuration in /etc; any other in etc/ under its prefix, where --prefix may move it.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KORVA_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  else()
    set(KORVA_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
  endif()
  # Under the prefix: /usr/lib/systemd/system for a package, /usr/local/lib/systemd/system for a
  # local installation; systemd reads both.
  set(KORVA_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
      "Where korva-modemsim.service is installed (relative: under the prefix)")
  configure_file(${PROJECT_SOURCE_DIR}/tools/modemsim/korva-modemsim.service.in
                 ${PROJECT_BINARY_DIR}/korva-modemsim.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/korva-modemsim.service DESTINATION ${KORVA_SYSTEMD_UNITDIR}
          COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/modemsim.conf DESTINATION ${KORVA_SYSCONFDIR}/korva
          COMPONENT tools)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/examples/KORVA03.INT ${PROJECT_SOURCE_DIR}/examples/KORVA03.gates
              ${PROJECT_SOURCE_DIR}/examples/modemsim.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)

# The CMake package.
install(EXPORT korvaTargets NAMESPACE korva:: DESTINATION ${KORVA_CMAKE_DIR} COMPONENT development)
configure_package_config_file(cmake/korvaConfig.cmake.in ${PROJECT_BINARY_DIR}/korvaConfig.cmake
                              INSTALL_DESTINATION ${KORVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvaConfig.cmake ${PROJECT_BINARY_DIR}/korvaConfigVersion.cmake
        DESTINATION ${KORVA_CMAKE_DIR} COMPONENT development)

# korva.pc, written when it is installed: its prefix is the one installed into, which
# `cmake --install --prefix` may change after the build.
foreach(kind INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(KORVA_PC_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(KORVA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(KORVA_PC_INCLUDEDIR [[${KORVA_PC_INCLUDEDIR}]])
  set(KORVA_PC_LIBDIR [[${KORVA_PC_LIBDIR}]])
  set(KORVA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/korva.pc.in]] [[${PROJECT_BINARY_DIR}/korva.pc]] @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/korva.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
