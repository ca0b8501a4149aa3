# Builds for 64-bit ARM Linux on an x86-64 Debian 12 machine with Debian's
# cross compilers (g++-aarch64-linux-gnu). The target's own libraries come
# from the folders named in CMAKE_FIND_ROOT_PATH alone, never from this
# machine's, which are x86-64; the tools still come from this machine.
#
# The C library is Debian's own arm64 packages (libc6-dev, libc6,
# linux-libc-dev) at the versions this machine has, which
# scripts/third_party.sh --arch arm64 unpacks into sysroot/ of its folder:
# the cross compiler's own copy (libc6-dev-arm64-cross) is Debian 12's first
# release of it, without the security updates the x86-64 launcher links.
# The compiler searches that copy before any --sysroot, for headers
# (/usr/aarch64-linux-gnu/include) and for start files and libraries
# (/usr/aarch64-linux-gnu/lib), so its standard header folders are named
# here by hand (-nostdinc) and the sysroot's library folder is searched
# first (-B).
# libstdc++ and libgcc stay the cross compiler's.
#
# Programs built for the target (tests, CMake's checks that run what they
# build) run under qemu-aarch64-static (qemu-user-static), which looks for
# what they load in the sysroot first: the static C library loads its
# character set converters and name service modules at run time, and must
# find those of its own version.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

# -nostdinc: the compiler's standard header folders are named below.
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc -nostdinc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++ -nostdinc)

# scripts/third_party.sh names the sysroot of the folder it is filling; a
# build of the launcher takes the one of the folder it links. CMake's test
# projects are told it in turn.
if(NOT MORVENA_ARM64_SYSROOT)
  include("${CMAKE_CURRENT_LIST_DIR}/third_party_prefix.cmake")
  morvena_third_party_prefix(_arm64_prefix arm64)
  set(MORVENA_ARM64_SYSROOT "${_arm64_prefix}/sysroot")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVENA_ARM64_SYSROOT)
set(CMAKE_SYSROOT "${MORVENA_ARM64_SYSROOT}")

# The compiler's header folders in its own order, the C library's from the
# sysroot in place of the cross copy's. Like the start files' folder below,
# they change with the folder linked: they are given afresh at each
# configure, never kept in the cache with the flags, which a build (curl's)
# may set as it likes.
set(_gcc_headers /usr/lib/gcc-cross/aarch64-linux-gnu/12/include)
set(_cxx_headers /usr/aarch64-linux-gnu/include/c++/12)
foreach(_dir "${_gcc_headers}" "${_cxx_headers}")
  if(NOT IS_DIRECTORY "${_dir}")
    message(FATAL_ERROR "${_dir} is missing: the cross compiler is not g++ 12 "
                        "(scripts/install-deps.sh arm64)")
  endif()
endforeach()
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES
    "${_gcc_headers}"
    "${CMAKE_SYSROOT}/usr/include/aarch64-linux-gnu"
    "${CMAKE_SYSROOT}/usr/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    "${_cxx_headers}"
    "${_cxx_headers}/aarch64-linux-gnu"
    "${_cxx_headers}/backward"
    ${CMAKE_C_STANDARD_INCLUDE_DIRECTORIES})
# The start files and the C library's archives from the sysroot first.
set(CMAKE_C_STANDARD_LIBRARIES "-B${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

# The emulated processor signs return addresses with its
# implementation-defined algorithm: QEMU computes the architecture's own
# (QARMA) in software, which made every hardened function call cost enough
# to slow the tests tenfold; the signatures are made and checked all the
# same.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/qemu-aarch64-static -cpu max,pauth-impdef=on
    -L "${CMAKE_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
