# The Debian packages, made by CPack from the install rules' components:
#   libmuxbridge0     (library)      the shared library and its SONAME link
#   libmuxbridge-dev  (development)  headers, the libmuxbridge.so link, the
#                                    pkg-config file and the CMake package
#   muxbridge         (programs)     both programs, their man pages, the bash
#                                    completion and the systemd units
# Each has its DEP-5 copyright file and a changelog.Debian.gz under
# /usr/share/doc/PACKAGE. Those rules are for the packages only
# (EXCLUDE_FROM_ALL keeps them out of a plain `cmake --install`, whose
# copyright is share/doc/muxbridge/copyright). Programs and library are
# stripped, run-time dependencies found by dpkg-shlibdeps. Included by
# MuxbridgeInstall.cmake.

# The maintainer, in the packages and in their changelog. By default the
# author of the commit that is packaged: a person who answers for that
# source, and the same for every build of it. Without git the packages
# cannot be made until one is given.
set(MUXBRIDGE_PACKAGE_CONTACT "" CACHE STRING
    "The Debian packages' maintainer, NAME <ADDRESS> (empty: the author of the last commit)")
# A build tree configured before keeps the placeholder that was the default.
if(MUXBRIDGE_PACKAGE_CONTACT STREQUAL "muxbridge developers <muxbridge@example.org>")
  set_property(CACHE MUXBRIDGE_PACKAGE_CONTACT PROPERTY VALUE "")
endif()
set(MUXBRIDGE_MAINTAINER "${MUXBRIDGE_PACKAGE_CONTACT}")
if(NOT MUXBRIDGE_MAINTAINER)
  set(MUXBRIDGE_MAINTAINER "${MUXBRIDGE_COMMIT_AUTHOR}")
endif()
set(_muxbridgeMaintainerForm "^[^<>\n]*[^<> \n] <[^<> \n]+@[^<> \n]+>$")
if(MUXBRIDGE_PACKAGE_CONTACT AND NOT MUXBRIDGE_PACKAGE_CONTACT MATCHES "${_muxbridgeMaintainerForm}")
  message(FATAL_ERROR "MUXBRIDGE_PACKAGE_CONTACT must read NAME <ADDRESS>, not '${MUXBRIDGE_PACKAGE_CONTACT}'")
endif()
if(NOT MUXBRIDGE_MAINTAINER MATCHES "${_muxbridgeMaintainerForm}")
  set(MUXBRIDGE_MAINTAINER "")
  message(STATUS "The Debian packages need a maintainer: -DMUXBRIDGE_PACKAGE_CONTACT=\"NAME <ADDRESS>\"")
endif()

set(MUXBRIDGE_LIBRARY_PACKAGE libmuxbridge${PROJECT_VERSION_MAJOR})
set(MUXBRIDGE_DEBIAN_REVISION 1)  # counts packagings of one upstream version
set(MUXBRIDGE_DEBIAN_VERSION ${PROJECT_VERSION}-${MUXBRIDGE_DEBIAN_REVISION})

# The changelog, dated like the man pages (the time of configuring when
# nothing gives a date).
set(_muxbridgeEpoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${MUXBRIDGE_SOURCE_DATE}")
string(TIMESTAMP MUXBRIDGE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_muxbridgeEpoch}")
set(_muxbridgeChangelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog.in ${_muxbridgeChangelog} @ONLY)
muxbridge_add_gzip(${_muxbridgeChangelog})
add_custom_target(muxbridge_debian_changelog ALL DEPENDS ${_muxbridgeChangelog}.gz)

# Package names, sections and descriptions; the first line of a description
# is its synopsis.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${MUXBRIDGE_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "library to reach iOS devices through the usbmuxd daemon
libmuxbridge keeps a table of the iOS devices attached over USB, as the
usbmuxd daemon reports them, and forwards local TCP ports to ports of those
devices through the daemon. A host application loads it with dlopen and
calls its C functions.
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmuxbridge-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${MUXBRIDGE_LIBRARY_PACKAGE} (= ${MUXBRIDGE_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "library to reach iOS devices through usbmuxd - development files
libmuxbridge keeps a table of the iOS devices attached over USB, as the
usbmuxd daemon reports them, and forwards local TCP ports to ports of those
devices through the daemon.
.
This package holds what a host application is built with: the C headers,
the link to the shared library, the pkg-config file and the CMake package.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME muxbridge)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS usbmuxd)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "list iOS devices and forward TCP ports to them through usbmuxd
muxbridge lists the iOS devices attached over USB, as the usbmuxd daemon
reports them, reports them as they come and go, and forwards local TCP ports
to their ports. The systemd user unit muxbridge-forward@.service keeps a
forward running. muxbridge serve forwards the same ports of every device
of a farm from one process, each on a local port that stays its own, with
a control socket, metrics and systemd units for a user and the system.
.
muxbridge-sim serves the daemon's protocol with simulated devices, for trying
out and testing clients of the daemon without a device.")

foreach(_component IN ITEMS library development programs)
  string(TOUPPER ${_component} _upper)
  set(_package ${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  set(_exclude EXCLUDE_FROM_ALL)
  if(_component STREQUAL programs)
    set(_exclude)  # the copyright of a plain install too
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component} ${_exclude})
  install(FILES ${_muxbridgeChangelog}.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development programs)
set(CPACK_PACKAGE_NAME muxbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MUXBRIDGE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE muxbridge)
set(CPACK_PACKAGE_CONTACT "${MUXBRIDGE_MAINTAINER}")
# Checked when cpack runs, so that a build without a maintainer still
# configures and installs.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackMaintainer.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# shlibs: a package built against the library depends on this version or a
# later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by dpkg's ldconfig trigger, once for all
# the packages of a run, not by maintainer scripts: a package without them
# also leaves nothing behind when it is removed. CPack writes postinst and
# postrm scripts that call ldconfig unless scripts of those names are given;
# it adds only given files that exist, so naming two that do not exist keeps
# it from writing any.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/triggers
    ${PROJECT_BINARY_DIR}/debian/no-maintainer-scripts/postinst
    ${PROJECT_BINARY_DIR}/debian/no-maintainer-scripts/postrm)
include(CPack)
