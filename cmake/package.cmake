# Debian packages (cpack -G DEB in the build directory), from the install components
# (cmake/install.cmake):
#   korva      the driver (libkorva.so with its SONAME link and the unversioned name hosts load),
#              korva-host with the host stand-in it runs on, korva-modemsim with its service unit
#              and configuration, the manual pages and the example files;
#   korva-dev  headers, CMake package and korva.pc, for building hosts and client drivers
#              against the driver; it depends on korva of the same version.
# The headers are kept apart, as Debian does, so that a machine that only runs a host carries
# no development files. Build it as a distribution would: Release, -DCMAKE_INSTALL_PREFIX=/usr,
# tests and benchmarks off (see .ci/run).
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages install into /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr "
                 "before cpack -G DEB")
endif()

set(KORVA_PACKAGE_MAINTAINER "KORVA maintainers <korva@maintainers.invalid>" CACHE STRING
    "The Maintainer field of the Debian packages (\"Name <address>\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korva)
set(CPACK_PACKAGE_VENDOR KORVA)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The paths written into the programs, the unit and the manual pages are the configured ones:
# the package installs where they point.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL driver tools doc development)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from what the programs and libraries link (dpkg-shlibdeps, from dpkg-dev). The
# host stand-in korva-host links lies in the package itself, in a directory of its own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_FULL_LIBDIR}/korva)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Programs and libraries stripped, as Debian ships them.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME korva)
# Each description: its first line the summary, then the long description (CPack indents it).
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"modem-pool driver for a SCADA host
KORVA owns up to 32 serial ports with Hayes modems for a process-control host: it dials out
for the host's communication drivers, answers calls from remote stations and identifies them,
supervises carrier and connect time, and publishes status and command gates.

This package holds the driver libkorva.so, korva-host (the driver under a stand-in for the
host, for trying and checking it) and korva-modemsim (simulated modems as network serial
ports, also as the service korva-modemsim.service, not enabled).")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME korva-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "korva (= ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"modem-pool driver for a SCADA host (development files)
The public C headers of KORVA (the host's records and entry point, the client drivers' API),
its CMake package and pkg-config file, for building hosts and client drivers against the
driver.")

# The maintainer scripts (systemd told about the unit, a running service stopped before its
# removal), ldconfig for the library, and the service's configuration as a conffile when the
# package has it.
set(KORVA_DEBIAN_CONTROL ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${KORVA_DEBIAN_CONTROL})
set(control_extra "")
foreach(script postinst prerm postrm triggers)
  file(COPY ${PROJECT_SOURCE_DIR}/cmake/debian/${script} DESTINATION ${KORVA_DEBIAN_CONTROL})
  list(APPEND control_extra ${KORVA_DEBIAN_CONTROL}/${script})
endforeach()
if(TARGET korva-modemsim)
  set(KORVA_CONFFILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/korva/modemsim.conf)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/conffiles.in ${KORVA_DEBIAN_CONTROL}/conffiles
                 @ONLY)
  list(APPEND control_extra ${KORVA_DEBIAN_CONTROL}/conffiles)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${control_extra})

include(CPack)
cpack_add_component_group(runtime)
cpack_add_component_group(dev)
cpack_add_component(driver GROUP runtime)
cpack_add_component(tools GROUP runtime)
cpack_add_component(doc GROUP runtime)
cpack_add_component(development GROUP dev)
