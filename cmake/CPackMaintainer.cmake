# Read by cpack before it makes the Debian packages (CPACK_PROJECT_CONFIG_FILE):
# refuses to make them without a maintainer rather than name a made-up one.
if(NOT CPACK_PACKAGE_CONTACT)
  message(FATAL_ERROR "The Debian packages need a maintainer and none was found (no git author): "
                      "configure with -DMUXBRIDGE_PACKAGE_CONTACT=\"NAME <ADDRESS>\"")
endif()
