# How muxbridge is installed and packaged: the library with its SONAME, the
# public header, a pkg-config file and a CMake package, both programs with
# their man pages, and a Debian package made by CPack from the same rules.
# Every installed file finds the others relative to itself, so the tree
# works wherever `cmake --install BUILD --prefix DIR` puts it.
# Included at the end of the root CMakeLists.txt, once every target exists;
# the install folders are set at its start.
include(CMakePackageConfigHelpers)

# libmuxbridge.so.0.1.0, its SONAME libmuxbridge.so.0, and libmuxbridge.so,
# the name a host opens.
set_target_properties(muxbridge PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
# Include folders of the source tree hold for the build tree only; the
# installed package has the header under its own include folder.
get_target_property(_muxbridgeIncludes muxbridge INTERFACE_INCLUDE_DIRECTORIES)
list(TRANSFORM _muxbridgeIncludes PREPEND "$<BUILD_INTERFACE:")
list(TRANSFORM _muxbridgeIncludes APPEND ">")
set_property(TARGET muxbridge PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_muxbridgeIncludes})

install(TARGETS muxbridge EXPORT muxbridgeTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/muxbridge/muxbridge.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/muxbridge)
install(TARGETS muxbridge-cli muxbridge-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# find_package(muxbridge) gives the imported target muxbridge::muxbridge.
set(_muxbridgePackageDir ${CMAKE_INSTALL_LIBDIR}/cmake/muxbridge)
install(EXPORT muxbridgeTargets NAMESPACE muxbridge:: DESTINATION ${_muxbridgePackageDir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/muxbridgeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/muxbridgeConfig.cmake INSTALL_DESTINATION ${_muxbridgePackageDir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/muxbridgeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/muxbridgeConfig.cmake
              ${PROJECT_BINARY_DIR}/muxbridgeConfigVersion.cmake
        DESTINATION ${_muxbridgePackageDir})

# pkg-config: every folder is given relative to the .pc file's own.
file(RELATIVE_PATH MUXBRIDGE_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" MUXBRIDGE_PC_PREFIX "${MUXBRIDGE_PC_PREFIX}")
file(RELATIVE_PATH MUXBRIDGE_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH MUXBRIDGE_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/muxbridge.pc.in ${PROJECT_BINARY_DIR}/muxbridge.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/muxbridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Man pages, made from each program's --help and --version with help2man,
# plus the sections in docs/NAME.h2m and docs/copyright.h2m (the licence),
# and installed compressed as Debian
# wants them (gzip -9n: no name, no time stamp). Their date is
# SOURCE_DATE_EPOCH's when it is set, else the last commit's, so that one
# source makes the same pages.
find_program(MUXBRIDGE_HELP2MAN help2man)
if(MUXBRIDGE_HELP2MAN)
  find_program(MUXBRIDGE_GZIP gzip REQUIRED)
  set(_muxbridgeManDate "$ENV{SOURCE_DATE_EPOCH}")
  find_package(Git QUIET)
  if(NOT _muxbridgeManDate AND GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _muxbridgeManDate OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(_muxbridgeHelp2man ${MUXBRIDGE_HELP2MAN})
  if(_muxbridgeManDate MATCHES "^[0-9]+$")
    set(_muxbridgeHelp2man ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_muxbridgeManDate}
                           ${MUXBRIDGE_HELP2MAN})
  endif()
  set(_muxbridgeManPages)
  foreach(_program muxbridge-cli muxbridge-sim)
    get_target_property(_name ${_program} OUTPUT_NAME)
    if(NOT _name)
      set(_name ${_program})
    endif()
    set(_page ${PROJECT_BINARY_DIR}/man/${_name}.1)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
    add_custom_command(OUTPUT ${_page}
      COMMAND ${_muxbridgeHelp2man} --no-info --no-discard-stderr --section=1
              --include=${PROJECT_SOURCE_DIR}/docs/${_name}.h2m
              --include=${PROJECT_SOURCE_DIR}/docs/copyright.h2m --output=${_page}
              $<TARGET_FILE:${_program}>
      DEPENDS ${_program} ${PROJECT_SOURCE_DIR}/docs/${_name}.h2m
              ${PROJECT_SOURCE_DIR}/docs/copyright.h2m
      COMMENT "Writing the man page ${_name}(1)")
    add_custom_command(OUTPUT ${_page}.gz
      COMMAND ${MUXBRIDGE_GZIP} -9nkf ${_page}
      DEPENDS ${_page})
    list(APPEND _muxbridgeManPages ${_page}.gz)
  endforeach()
  add_custom_target(muxbridge_man_pages ALL DEPENDS ${_muxbridgeManPages})
  install(FILES ${_muxbridgeManPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# The copyright file (the licence, in Debian's machine-readable form),
# where Debian keeps a package's.
install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: muxbridge_VERSION_ARCH.deb with stripped programs and
# library, its run-time dependencies (the TinyXML and C++ run-times) found by
# dpkg-shlibdeps, and a shlibs file by which a package built against it
# depends on this version or a later one.
set(MUXBRIDGE_PACKAGE_CONTACT "muxbridge developers <muxbridge@example.org>"
    CACHE STRING "The Debian package's maintainer: name <address>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME muxbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MUXBRIDGE_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "reach iOS devices over usbmuxd: library, pkg-config and CMake files, command-line tools")
set(CPACK_PACKAGE_DESCRIPTION
    "libmuxbridge keeps a table of the iOS devices attached through the usbmuxd\n\
daemon and forwards local TCP ports to their ports. The muxbridge command lists\n\
and watches devices and forwards ports; muxbridge-sim simulates the daemon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbmuxd)
include(CPack)
