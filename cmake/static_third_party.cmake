# The libraries of the fully static release launcher: curl, nghttp2, c-ares
# and ISA-L from the prefix that scripts/third_party.sh fills (curl and ISA-L
# built there, nghttp2 and c-ares Debian's static archives copied beside
# them), OpenSSL and zlib from Debian's static archives. Defines the same targets as the dynamic
# builds find (CURL::libcurl, OpenSSL::SSL, OpenSSL::Crypto, ZLIB::ZLIB,
# PkgConfig::ISAL), so the link lines are written once; stops the configure
# step with a message naming the script when the prefix is missing or was
# built for another target. Cross-compiling for arm64, every library comes
# from the script's arm64 prefix, OpenSSL, zlib and the unit tests' too, and
# the C library from its sysroot (cmake/aarch64-linux-gnu.cmake).

set(MORVENA_THIRD_PARTY_PREFIX "" CACHE PATH
    "Prefix of the static third-party libraries (scripts/third_party.sh \
prints it); empty: the newest build in the script's cache")

# The script's name for the target: arm64 when cross-compiling for aarch64,
# empty for this machine's own x86-64.
set(_tp_arch "")
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    message(FATAL_ERROR "scripts/third_party.sh builds for x86-64 and arm64 "
                        "(aarch64), not for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(_tp_arch arm64)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/third_party_prefix.cmake")
morvena_third_party_prefix(_tp_prefix "${_tp_arch}")
message(STATUS "Static third-party libraries: ${_tp_prefix}")
# Tests compare the notices we ship with the licence texts of these builds.
set(MORVENA_THIRD_PARTY_LINKED "${_tp_prefix}" CACHE INTERNAL
    "Prefix of the static third-party libraries linked")

# A build folder configured before may hold the shared libraries' paths.
foreach(_tp_var OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY ZLIB_LIBRARY
                ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG)
  if(DEFINED CACHE{${_tp_var}} AND NOT "${${_tp_var}}" MATCHES "\\.a$")
    unset(${_tp_var} CACHE)
  endif()
endforeach()
# The machine's OpenSSL and zlib are x86-64: cross-compiling, they are the
# target's Debian archives that the script put in the prefix, the one place
# the toolchain file lets CMake look for libraries, headers and packages
# (GoogleTest and nlohmann/json for the tests among them).
if(CMAKE_CROSSCOMPILING)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_tp_prefix}")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

function(_tp_import target archive)
  if(NOT EXISTS "${_tp_prefix}/lib/${archive}")
    message(FATAL_ERROR "${_tp_prefix}/lib/${archive} is missing; run "
                        "scripts/third_party.sh again")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_tp_prefix}/lib/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tp_prefix}/include"
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

_tp_import(morvena_cares libcares.a)
_tp_import(morvena_nghttp2 libnghttp2.a)
_tp_import(CURL::libcurl libcurl.a
           morvena_nghttp2 morvena_cares OpenSSL::SSL OpenSSL::Crypto)
# Named like the pkg-config target of the dynamic builds.
_tp_import(PkgConfig::ISAL libisal.a)
