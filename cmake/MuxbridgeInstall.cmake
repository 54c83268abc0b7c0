# How muxbridge is installed and packaged: the library with its SONAME, the
# public headers, a pkg-config file and a CMake package, both programs with
# their man pages, bash completion and a systemd user unit, and three Debian
# packages made by CPack from the same rules, split as Debian splits a
# library (cmake/MuxbridgeDebian.cmake). Every install rule belongs to the
# component of the package that ships it: `library`, `development` or
# `programs`. Apart from the unit, which names the program by its installed
# path, every installed file finds the others relative to itself, so the
# tree works wherever `cmake --install BUILD --prefix DIR` puts it.
# Included at the end of the root CMakeLists.txt, once every target exists;
# the install folders are set at its start.
include(CMakePackageConfigHelpers)

# The date the generated documents carry: SOURCE_DATE_EPOCH's when it is
# set, else the last commit's, so that one source makes the same man pages
# and changelogs. Empty when neither is known. The author of the last commit
# is the packages' default maintainer.
find_package(Git QUIET)
set(MUXBRIDGE_SOURCE_DATE "$ENV{SOURCE_DATE_EPOCH}")
set(MUXBRIDGE_COMMIT_AUTHOR "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%ct%n%an <%ae>"
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _muxbridgeCommit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_muxbridgeCommit MATCHES "^([0-9]+)\n(.+)$")
    if(NOT MUXBRIDGE_SOURCE_DATE)
      set(MUXBRIDGE_SOURCE_DATE ${CMAKE_MATCH_1})
    endif()
    set(MUXBRIDGE_COMMIT_AUTHOR "${CMAKE_MATCH_2}")
  endif()
endif()
if(NOT MUXBRIDGE_SOURCE_DATE MATCHES "^[0-9]+$")
  set(MUXBRIDGE_SOURCE_DATE "")
endif()

# libmuxbridge.so.0.1.0 and its SONAME libmuxbridge.so.0 go to the library
# package, libmuxbridge.so, the name a host links or opens, to the
# development package.
set_target_properties(muxbridge PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
# Include folders of the source tree hold for the build tree only; the
# installed package has the headers under its own include folder.
get_target_property(_muxbridgeIncludes muxbridge INTERFACE_INCLUDE_DIRECTORIES)
list(TRANSFORM _muxbridgeIncludes PREPEND "$<BUILD_INTERFACE:")
list(TRANSFORM _muxbridgeIncludes APPEND ">")
set_property(TARGET muxbridge PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_muxbridgeIncludes})

install(TARGETS muxbridge EXPORT muxbridgeTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Every public header, whichever the folder holds when installing.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/muxbridge/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/muxbridge COMPONENT development
        FILES_MATCHING PATTERN "*.h")
install(TARGETS muxbridge-cli muxbridge-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT programs)

# find_package(muxbridge) gives the imported target muxbridge::muxbridge.
set(_muxbridgePackageDir ${CMAKE_INSTALL_LIBDIR}/cmake/muxbridge)
install(EXPORT muxbridgeTargets NAMESPACE muxbridge:: DESTINATION ${_muxbridgePackageDir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/muxbridgeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/muxbridgeConfig.cmake INSTALL_DESTINATION ${_muxbridgePackageDir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/muxbridgeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/muxbridgeConfig.cmake
              ${PROJECT_BINARY_DIR}/muxbridgeConfigVersion.cmake
        DESTINATION ${_muxbridgePackageDir} COMPONENT development)

# pkg-config: every folder is given relative to the .pc file's own.
file(RELATIVE_PATH MUXBRIDGE_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" MUXBRIDGE_PC_PREFIX "${MUXBRIDGE_PC_PREFIX}")
file(RELATIVE_PATH MUXBRIDGE_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH MUXBRIDGE_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/muxbridge.pc.in ${PROJECT_BINARY_DIR}/muxbridge.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/muxbridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
# The build tree's own, in pkg-config's form for what is not installed: with
# PKG_CONFIG_PATH=BUILD a host builds against the tree (the headers of the
# source, the library of the build), since pkg-config takes
# NAME-uninstalled.pc before NAME.pc. Not installed.
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/muxbridge-uninstalled.pc CONTENT "\
libdir=$<TARGET_FILE_DIR:muxbridge>
includedir=${PROJECT_SOURCE_DIR}/include

Name: muxbridge
Description: Reach iOS devices attached over USB through the usbmuxd daemon (build tree)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -lmuxbridge
Cflags: -I\${includedir}
")

# muxbridge_add_gzip(SOURCE): makes SOURCE.gz, compressed as Debian wants
# documents (gzip -9n: no name, no time stamp).
find_program(MUXBRIDGE_GZIP gzip REQUIRED)
function(muxbridge_add_gzip source)
  add_custom_command(OUTPUT ${source}.gz
    COMMAND ${MUXBRIDGE_GZIP} -9nkf ${source}
    DEPENDS ${source})
endfunction()

# Man pages, made from each program's --help and --version with help2man,
# plus the sections in docs/NAME.h2m and docs/copyright.h2m, and installed
# compressed.
find_program(MUXBRIDGE_HELP2MAN help2man)
if(MUXBRIDGE_HELP2MAN)
  set(_muxbridgeHelp2man ${MUXBRIDGE_HELP2MAN})
  if(MUXBRIDGE_SOURCE_DATE)
    set(_muxbridgeHelp2man ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${MUXBRIDGE_SOURCE_DATE}
                           ${MUXBRIDGE_HELP2MAN})
  endif()
  set(_muxbridgeManPages)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  foreach(_program muxbridge-cli muxbridge-sim)
    get_target_property(_name ${_program} OUTPUT_NAME)
    if(NOT _name)
      set(_name ${_program})
    endif()
    set(_page ${PROJECT_BINARY_DIR}/man/${_name}.1)
    add_custom_command(OUTPUT ${_page}
      COMMAND ${_muxbridgeHelp2man} --no-info --no-discard-stderr --section=1
              --include=${PROJECT_SOURCE_DIR}/docs/${_name}.h2m
              --include=${PROJECT_SOURCE_DIR}/docs/copyright.h2m --output=${_page}
              $<TARGET_FILE:${_program}>
      DEPENDS ${_program} ${PROJECT_SOURCE_DIR}/docs/${_name}.h2m
              ${PROJECT_SOURCE_DIR}/docs/copyright.h2m
      COMMENT "Writing the man page ${_name}(1)")
    muxbridge_add_gzip(${_page})
    list(APPEND _muxbridgeManPages ${_page}.gz)
  endforeach()
  add_custom_target(muxbridge_man_pages ALL DEPENDS ${_muxbridgeManPages})
  install(FILES ${_muxbridgeManPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT programs)
else()
  message(WARNING "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# Bash completion, where bash-completion looks for it under this prefix: its
# pkg-config file's folder relative to its own prefix, else the usual one.
# muxbridge-sim's is a link to the one file that serves both programs.
pkg_get_variable(_muxbridgeCompletionPrefix bash-completion prefix)
pkg_get_variable(_muxbridgeCompletionDir bash-completion completionsdir)
set(MUXBRIDGE_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
if(_muxbridgeCompletionPrefix AND _muxbridgeCompletionDir)
  cmake_path(IS_PREFIX _muxbridgeCompletionPrefix "${_muxbridgeCompletionDir}" NORMALIZE _under)
  if(_under)
    cmake_path(RELATIVE_PATH _muxbridgeCompletionDir BASE_DIRECTORY "${_muxbridgeCompletionPrefix}"
               OUTPUT_VARIABLE MUXBRIDGE_COMPLETIONS_DIR)
  endif()
endif()
set(_muxbridgeSimCompletion ${PROJECT_BINARY_DIR}/completions/muxbridge-sim)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/completions)
file(CREATE_LINK muxbridge ${_muxbridgeSimCompletion} SYMBOLIC)
install(FILES ${PROJECT_SOURCE_DIR}/dist/bash-completion/muxbridge ${_muxbridgeSimCompletion}
        DESTINATION ${MUXBRIDGE_COMPLETIONS_DIR} COMPONENT programs)

# The systemd units: muxbridge-forward@PAIRS.service for a user, and
# muxbridge-serve.service for a user and for the system. Their ExecStart
# needs the program's absolute path, known only when installing (the prefix
# of `cmake --install --prefix`, or the package's /usr): each unit is
# written then, by cmake/InstallSystemdUnit.cmake.
set(MUXBRIDGE_USER_UNIT_DIR lib/systemd/user)
set(MUXBRIDGE_SYSTEM_UNIT_DIR lib/systemd/system)
foreach(_unit IN ITEMS "muxbridge-forward@.service.in|muxbridge-forward@.service|user"
                       "muxbridge-serve.user.service.in|muxbridge-serve.service|user"
                       "muxbridge-serve.service.in|muxbridge-serve.service|system")
  string(REPLACE "|" ";" _unit "${_unit}")
  list(GET _unit 0 _template)
  list(GET _unit 1 _name)
  list(GET _unit 2 _kind)
  string(TOUPPER ${_kind} _kind)
  install(CODE "set(MUXBRIDGE_UNIT_TEMPLATE [[${PROJECT_SOURCE_DIR}/dist/systemd/${_template}]])
set(MUXBRIDGE_UNIT_NAME [[${_name}]])
set(MUXBRIDGE_UNIT_DIR [[${MUXBRIDGE_${_kind}_UNIT_DIR}]])
set(MUXBRIDGE_UNIT_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
set(MUXBRIDGE_UNIT_STAGING [[${PROJECT_BINARY_DIR}/systemd]])
include([[${CMAKE_CURRENT_LIST_DIR}/InstallSystemdUnit.cmake]])"
          COMPONENT programs)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/MuxbridgeDebian.cmake)
