# Debian packages (cpack -G DEB in the build directory), from the install components
# (cmake/install.cmake), split as Debian splits a library:
#   libkorva0  the driver: libkorva.so.<version>, its SONAME link and the unversioned name
#              libkorva.so that hosts load (a deliberate exception, see its lintian override);
#              shlibs and symbols, so that whatever links libkorva.so.0 gets its dependency;
#   korva      korva-host with the host stand-in it runs on, korva-modemsim with its service
#              unit and configuration, the manual pages and the example files;
#   korva-dev  headers, CMake package and korva.pc, for building hosts and client drivers
#              against the driver.
# Each has its copyright file and changelog in /usr/share/doc/<package>; korva also the README.
# The packages pass lintian (tests/package/run.sh). Build it as a distribution would: Release,
# -DCMAKE_INSTALL_PREFIX=/usr, dpkg-buildflags, tests and benchmarks off (see .ci/run).
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages install into /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr "
                 "before cpack -G DEB")
endif()

set(KORVA_PACKAGE_MAINTAINER "KORVA maintainers <korva@maintainers.invalid>" CACHE STRING
    "The Maintainer field of the Debian packages (\"Name <address>\")")

# The Debian revision is the changelog's: its latest entry must be this version's.
set(KORVA_DEBIAN_SOURCE ${PROJECT_SOURCE_DIR}/cmake/debian)
file(STRINGS ${KORVA_DEBIAN_SOURCE}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^korva \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry is \"${changelog_top}\"; the "
                      "packages need one for korva (${PROJECT_VERSION}-<revision>)")
endif()
set(KORVA_DEBIAN_REVISION ${CMAKE_MATCH_1})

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
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KORVA_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE korva)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(korva_full_version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
# Dependencies from what the programs and libraries link (dpkg-shlibdeps, from dpkg-dev). The
# host stand-in korva-host links lies in the package itself, in a directory of its own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_FULL_LIBDIR}/korva)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Programs and libraries stripped, as Debian ships them.
set(CPACK_STRIP_FILES ON)

# Each description: its first line the summary, then the long description (CPack indents it
# by one space; lintian wants the lines within 80 columns).
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkorva0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION
"modem-pool driver for a SCADA host (library)
KORVA owns up to 32 serial ports with Hayes modems for a process-control
host: it dials out for the host's communication drivers, answers calls from
remote stations and identifies them, supervises carrier and connect time, and
publishes status and command gates.

This package holds the driver, libkorva.so, which the host loads.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME korva)
# korva-host loads the driver at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libkorva0 (= ${korva_full_version})")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"modem-pool driver for a SCADA host (tools)
KORVA owns up to 32 serial ports with Hayes modems for a process-control
host. This package holds korva-host (the driver under a stand-in for the
host, for trying a configuration and checking its ports) and korva-modemsim
(simulated modems as network serial ports, also as the service
korva-modemsim.service, not enabled), their manual pages, the manual page of
the initialisation file and example files.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME korva-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The CMake package names korva's host stand-in (korva::zunpro) besides the driver.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libkorva0 (= ${korva_full_version}), korva (= ${korva_full_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"modem-pool driver for a SCADA host (development files)
The public C headers of KORVA (the host's records and entry point, the client
drivers' API), its CMake package and pkg-config file, for building hosts and
client drivers against the driver.")

# Per package: its control files (maintainer scripts, triggers, shlibs and symbols, conffiles)
# /usr/share/doc/<package> (copyright, changelog) and its lintian overrides.
set(KORVA_DEBIAN_CONTROL ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${KORVA_DEBIAN_CONTROL})
find_program(KORVA_GZIP gzip REQUIRED)
configure_file(${KORVA_DEBIAN_SOURCE}/copyright.in ${KORVA_DEBIAN_CONTROL}/copyright @ONLY)
# -n: no name or time stamp, so that the same changelog gives the same bytes.
execute_process(COMMAND ${KORVA_GZIP} -9nc ${KORVA_DEBIAN_SOURCE}/changelog
                OUTPUT_FILE ${KORVA_DEBIAN_CONTROL}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVA_DEBIAN_SOURCE}/changelog)
foreach(package_component libkorva0:driver korva:tools korva-dev:development)
  string(REPLACE ":" ";" pair ${package_component})
  list(GET pair 0 package)
  list(GET pair 1 component)
  install(FILES ${KORVA_DEBIAN_CONTROL}/copyright ${KORVA_DEBIAN_CONTROL}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  # Tags that a deliberate choice raises, each with its reason.
  install(FILES ${KORVA_DEBIAN_SOURCE}/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/korva
        COMPONENT tools)

# libkorva0: ldconfig, and shlibs and symbols for dpkg-shlibdeps.
configure_file(${KORVA_DEBIAN_SOURCE}/libkorva0.triggers ${KORVA_DEBIAN_CONTROL}/libkorva0/triggers
               COPYONLY)
configure_file(${KORVA_DEBIAN_SOURCE}/libkorva0.symbols ${KORVA_DEBIAN_CONTROL}/libkorva0/symbols
               COPYONLY)
file(WRITE ${KORVA_DEBIAN_CONTROL}/libkorva0/shlibs
     "libkorva ${PROJECT_VERSION_MAJOR} libkorva0 (>= ${PROJECT_VERSION})\n")
# CPack writes a postinst and a postrm that call ldconfig into a package with a library unless
# the package brings scripts of those names; the trigger does that work, so the names are
# given with no file behind them: CPack then writes neither, and warns that it skips the two.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${KORVA_DEBIAN_CONTROL}/libkorva0/triggers
    ${KORVA_DEBIAN_CONTROL}/libkorva0/shlibs ${KORVA_DEBIAN_CONTROL}/libkorva0/symbols
    ${KORVA_DEBIAN_CONTROL}/libkorva0/none/postinst ${KORVA_DEBIAN_CONTROL}/libkorva0/none/postrm)

# korva: the service's maintainer scripts, and its configuration as a conffile.
set(control_extra "")
file(MAKE_DIRECTORY ${KORVA_DEBIAN_CONTROL}/korva)
foreach(script postinst prerm postrm)
  configure_file(${KORVA_DEBIAN_SOURCE}/korva.${script} ${KORVA_DEBIAN_CONTROL}/korva/${script}
                 COPYONLY)
  list(APPEND control_extra ${KORVA_DEBIAN_CONTROL}/korva/${script})
endforeach()
if(TARGET korva-modemsim)
  set(KORVA_CONFFILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/korva/modemsim.conf)
  configure_file(${KORVA_DEBIAN_SOURCE}/korva.conffiles.in ${KORVA_DEBIAN_CONTROL}/korva/conffiles
                 @ONLY)
  list(APPEND control_extra ${KORVA_DEBIAN_CONTROL}/korva/conffiles)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${control_extra})

include(CPack)
cpack_add_component_group(lib)
cpack_add_component_group(runtime)
cpack_add_component_group(dev)
cpack_add_component(driver GROUP lib)
cpack_add_component(tools GROUP runtime)
cpack_add_component(doc GROUP runtime)
cpack_add_component(development GROUP dev)
