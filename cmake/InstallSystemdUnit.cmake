# Run when installing, by an install(CODE) rule of MuxbridgeInstall.cmake
# per unit, that sets MUXBRIDGE_UNIT_TEMPLATE, MUXBRIDGE_UNIT_NAME (the
# unit's file name), MUXBRIDGE_UNIT_DIR (under the prefix),
# MUXBRIDGE_UNIT_BINDIR (the programs' folder, relative to the prefix or
# absolute) and MUXBRIDGE_UNIT_STAGING (a folder of the build tree). Writes
# the unit naming the program where this install puts it, and installs it.
set(_bindir "${MUXBRIDGE_UNIT_BINDIR}")
if(NOT IS_ABSOLUTE "${_bindir}")
  set(_bindir "${CMAKE_INSTALL_PREFIX}/${_bindir}")
endif()
# A word of ExecStart: quoted, with the % and $ that systemd would expand
# doubled.
string(REPLACE "%" "%%" MUXBRIDGE_PROGRAM "${_bindir}/muxbridge")
string(REPLACE "$" "$$" MUXBRIDGE_PROGRAM "${MUXBRIDGE_PROGRAM}")
if(MUXBRIDGE_PROGRAM MATCHES "[\"\\\\]")
  message(FATAL_ERROR "the unit cannot name a program whose path holds \" or \\: ${_bindir}")
endif()
# One staging folder per destination, so that installs to different places
# at the same time do not write the same file.
string(MD5 _destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_unit "${MUXBRIDGE_UNIT_STAGING}/${_destination}/${MUXBRIDGE_UNIT_DIR}/${MUXBRIDGE_UNIT_NAME}")
configure_file("${MUXBRIDGE_UNIT_TEMPLATE}" "${_unit}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${MUXBRIDGE_UNIT_DIR}" TYPE FILE FILES "${_unit}")
