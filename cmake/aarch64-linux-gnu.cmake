# Builds for 64-bit ARM Linux on an x86-64 Debian 12 machine with Debian's
# cross compilers (g++-aarch64-linux-gnu). The target's own libraries come
# from the folders named in CMAKE_FIND_ROOT_PATH alone, never from this
# machine's, which are x86-64; the tools still come from this machine.
# Programs built for the target (tests, CMake's checks that run what they
# build) run under qemu-aarch64-static (qemu-user-static), with the cross
# compilers' dynamic loader and shared libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/qemu-aarch64-static -L /usr/aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
