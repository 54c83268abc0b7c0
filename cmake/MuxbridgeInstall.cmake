# How muxbridge is installed and packaged: the library with its SONAME, the
# public header, a pkg-config file and a CMake package, both programs with
# their man pages, and a Debian package made by CPack from the same rules.
# Every installed file finds the others relative to itself, so the tree
# works wherever `cmake --install BUILD --prefix DIR` puts it.
# Included at the end of the root CMakeLists.txt, once every target exists.

# The multiarch library folder (lib/x86_64-linux-gnu) under every prefix:
# Debian's loader, pkg-config and CMake search it under /usr and /usr/local.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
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

# The installed program looks for the library in the installed library
# folder, relative to its own folder.
file(RELATIVE_PATH _muxbridgeLibraryFromProgram
     ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
target_compile_definitions(muxbridge-cli PRIVATE
  MUXBRIDGE_INSTALLED_LIBRARY_FOLDER="${_muxbridgeLibraryFromProgram}")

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
# plus the sections in docs/NAME.h2m.
find_program(MUXBRIDGE_HELP2MAN help2man)
if(MUXBRIDGE_HELP2MAN)
  set(_muxbridgeManPages)
  foreach(_program muxbridge-cli muxbridge-sim)
    get_target_property(_name ${_program} OUTPUT_NAME)
    if(NOT _name)
      set(_name ${_program})
    endif()
    set(_page ${PROJECT_BINARY_DIR}/man/${_name}.1)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
    add_custom_command(OUTPUT ${_page}
      COMMAND ${MUXBRIDGE_HELP2MAN} --no-info --no-discard-stderr --section=1
              --include=${PROJECT_SOURCE_DIR}/docs/${_name}.h2m --output=${_page}
              $<TARGET_FILE:${_program}>
      DEPENDS ${_program} ${PROJECT_SOURCE_DIR}/docs/${_name}.h2m
      COMMENT "Writing the man page ${_name}(1)")
    list(APPEND _muxbridgeManPages ${_page})
  endforeach()
  add_custom_target(muxbridge_man_pages ALL DEPENDS ${_muxbridgeManPages})
  install(FILES ${_muxbridgeManPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# The Debian package: muxbridge_VERSION_ARCH.deb, its run-time dependencies
# (the TinyXML and C++ run-times) found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME muxbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "muxbridge developers <muxbridge@example.org>")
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
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbmuxd)
include(CPack)
