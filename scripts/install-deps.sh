#!/bin/sh
# Installs the Debian 12 packages of the groups named (default: all of them).
# Safe to run again: it asks apt only for what is missing.
#
#   scripts/install-deps.sh demo   what scripts/demo.sh needs: building the
#                                  static release launcher and running it
#                                  against the stand-in release service
#   scripts/install-deps.sh test   what scripts/test.sh adds to that: the
#                                  debug build, unit, fuzz and end-to-end
#                                  tests, the quick benchmark, the arm64
#                                  unit tests under emulation
#   scripts/install-deps.sh arm64  what the arm64 launcher adds: the cross
#                                  compiler, and the emulator it runs under
#                                  (scripts/demo.sh --arch arm64, the arm64
#                                  chain of scripts/test.sh)
set -eu

# What scripts/third_party.sh builds the release launcher's static libraries
# with (unpacking Debian's source packages, ISA-L's makefile and assembler,
# ar) and the static archives it takes from Debian as they are; the cross
# compiler builds them, and the arm64 launcher, for aarch64 (the arm64
# archives are downloaded, never installed).
THIRD_PARTY_TOOLS="
  dpkg-dev make nasm binutils
  libc-ares-dev libnghttp2-dev
  g++-aarch64-linux-gnu
"

DEMO="
  cmake ninja-build g++ pkg-config
  libssl-dev zlib1g-dev
  python3 python3-cryptography
  iproute2 util-linux ca-certificates
  $THIRD_PARTY_TOOLS
"

TEST="
  libcurl4-openssl-dev libisal-dev libgtest-dev libgmock-dev
  nlohmann-json3-dev
  clang-16 libclang-rt-16-dev
  python3-pytest python3-pytest-xdist nginx-light strace e2fsprogs psmisc
  openssl file
  qemu-user-static
  zip unzip libarchive-tools python3-matplotlib time linux-perf
"

ARM64="
  g++-aarch64-linux-gnu qemu-user-static
"

PACKAGES=""
[ "$#" -gt 0 ] || set -- demo test arm64
for group in "$@"; do
  case "$group" in
    demo) PACKAGES="$PACKAGES $DEMO" ;;
    test) PACKAGES="$PACKAGES $TEST" ;;
    arm64) PACKAGES="$PACKAGES $ARM64" ;;
    *)
      echo "usage: scripts/install-deps.sh [demo] [test] [arm64]" >&2
      exit 2
      ;;
  esac
done

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done

if [ -z "$missing" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these Debian packages are missing:$missing" >&2
  echo "install-deps: run this script as root (or: sudo apt-get install$missing)" >&2
  exit 1
fi
echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
