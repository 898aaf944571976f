# Finds the gSOAP C++ runtime built with OpenSSL (gsoapssl++), through
# pkg-config where it is available. Gives gSOAP::gsoapssl++, whose interface
# carries the runtime's build flags (WITH_OPENSSL, WITH_GZIP, WITH_IPV6,
# WITH_DOM): they change the layout of the soap context, so every
# translation unit that sees the generated headers must be built with them.
# With WITH_OPENSSL and WITH_GZIP the runtime's header includes the OpenSSL
# and zlib headers, so their development files are needed as well.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_gSOAP QUIET gsoapssl++)
endif()
find_path(gSOAP_INCLUDE_DIR stdsoap2.h HINTS ${PC_gSOAP_INCLUDE_DIRS})
find_library(gSOAP_SSL_LIBRARY gsoapssl++ HINTS ${PC_gSOAP_LIBRARY_DIRS})
find_path(gSOAP_OPENSSL_INCLUDE_DIR openssl/ssl.h)
set(gSOAP_VERSION ${PC_gSOAP_VERSION})
# Without pkg-config, the flags Debian's gsoapssl++ is built with.
if(PC_gSOAP_FOUND)
  set(gSOAP_FLAGS ${PC_gSOAP_CFLAGS_OTHER})
else()
  set(gSOAP_FLAGS -DWITH_OPENSSL -DWITH_GZIP -DWITH_IPV6 -DWITH_DOM)
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(gSOAP
  REQUIRED_VARS gSOAP_SSL_LIBRARY gSOAP_INCLUDE_DIR gSOAP_OPENSSL_INCLUDE_DIR
  VERSION_VAR gSOAP_VERSION)
if(gSOAP_FOUND AND NOT TARGET gSOAP::gsoapssl++)
  add_library(gSOAP::gsoapssl++ UNKNOWN IMPORTED)
  set_target_properties(gSOAP::gsoapssl++ PROPERTIES
    IMPORTED_LOCATION "${gSOAP_SSL_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${gSOAP_INCLUDE_DIR};${gSOAP_OPENSSL_INCLUDE_DIR}"
    INTERFACE_COMPILE_OPTIONS "${gSOAP_FLAGS}")
endif()
mark_as_advanced(gSOAP_INCLUDE_DIR gSOAP_SSL_LIBRARY gSOAP_OPENSSL_INCLUDE_DIR)
