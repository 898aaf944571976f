# Finds the gSOAP C++ runtime, through pkg-config where it is available.
# Gives gSOAP::gsoap++, whose interface carries the runtime's build flags
# (WITH_IPV6, WITH_DOM): they change the layout of the soap context, so every
# translation unit that sees the generated headers must be built with them.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_gSOAP QUIET gsoap++)
endif()
find_path(gSOAP_INCLUDE_DIR stdsoap2.h HINTS ${PC_gSOAP_INCLUDE_DIRS})
find_library(gSOAP_LIBRARY gsoap++ HINTS ${PC_gSOAP_LIBRARY_DIRS})
set(gSOAP_VERSION ${PC_gSOAP_VERSION})
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(gSOAP
  REQUIRED_VARS gSOAP_LIBRARY gSOAP_INCLUDE_DIR
  VERSION_VAR gSOAP_VERSION)
if(gSOAP_FOUND AND NOT TARGET gSOAP::gsoap++)
  add_library(gSOAP::gsoap++ UNKNOWN IMPORTED)
  set_target_properties(gSOAP::gsoap++ PROPERTIES
    IMPORTED_LOCATION "${gSOAP_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${gSOAP_INCLUDE_DIR}"
    INTERFACE_COMPILE_OPTIONS "${PC_gSOAP_CFLAGS_OTHER}")
endif()
mark_as_advanced(gSOAP_INCLUDE_DIR gSOAP_LIBRARY)
