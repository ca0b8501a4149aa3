#!/bin/sh
# Installs the Debian 12 packages of the groups named (default: all of them).
# Safe to run again: it asks apt only for what is missing, and for the
# security updates of what the launchers link (below).
#
#   scripts/install-deps.sh demo    what scripts/demo.sh needs: building the
#                                   static release launcher and running it
#                                   against the stand-in release service
#   scripts/install-deps.sh e2e     what the end-to-end tests add to that,
#                                   and the debug build with its unit tests
#   scripts/install-deps.sh test    what scripts/test.sh adds to those: the
#                                   fuzz targets' smoke run (clang) and the
#                                   quick benchmark
#   scripts/install-deps.sh bench   what the whole benchmark adds: its chart
#                                   (matplotlib) and its profile (perf)
#   scripts/install-deps.sh arm64   what the arm64 launcher adds: the cross
#                                   compiler, and the emulator its unit
#                                   tests run under
#
# scripts/test.sh asks for "demo e2e arm64" first, then for "demo test
# arm64" while its first passes run; scripts/demo.sh for "demo" (with --arch
# arm64, "demo arm64").
set -eu

# What scripts/third_party.sh builds the release launcher's static libraries
# with (unpacking Debian's source packages, ISA-L's makefile and assembler,
# ar) and the static archives it takes from Debian as they are.
THIRD_PARTY_TOOLS="
  dpkg-dev make nasm binutils
  libc-ares-dev libnghttp2-dev
"

# The packages whose static archives and headers go into the launchers. Both
# launchers carry the versions this machine has (the arm64 one takes Debian's
# arm64 packages of the same versions), so these follow Debian's security
# updates: one older than apt's candidate is installed anew.
LINKED="libssl-dev zlib1g-dev libc-ares-dev libnghttp2-dev libc6-dev
  linux-libc-dev"

DEMO="
  cmake ninja-build g++ pkg-config
  libssl-dev zlib1g-dev libc6-dev linux-libc-dev
  python3 python3-cryptography
  iproute2 util-linux ca-certificates
  $THIRD_PARTY_TOOLS
"

E2E="
  python3-pytest python3-pytest-xdist nginx-light strace e2fsprogs
  openssl file zip unzip
  libcurl4-openssl-dev libisal-dev libgtest-dev libgmock-dev
  nlohmann-json3-dev
"

TEST="
  $E2E
  clang-16 libclang-rt-16-dev
  psmisc libarchive-tools time
"

BENCH="
  $TEST
  python3-matplotlib linux-perf
"

# The arm64 build takes its target libraries from Debian's arm64 packages,
# downloaded by scripts/third_party.sh --arch arm64; only the tools are
# installed.
ARM64="
  g++-aarch64-linux-gnu qemu-user-static
"

PACKAGES=""
linked=""
[ "$#" -gt 0 ] || set -- demo bench arm64
for group in "$@"; do
  case "$group" in
    demo) PACKAGES="$PACKAGES $DEMO" linked=$LINKED ;;
    e2e) PACKAGES="$PACKAGES $E2E" ;;
    test) PACKAGES="$PACKAGES $TEST" ;;
    bench) PACKAGES="$PACKAGES $BENCH" ;;
    arm64) PACKAGES="$PACKAGES $ARM64" linked=$LINKED ;;
    *)
      echo "usage: scripts/install-deps.sh [demo] [e2e] [test] [bench] [arm64]" >&2
      exit 2
      ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
# apt's lists, fetched anew (as root) when this script has not fetched them
# in the last six hours or they are not there: what counts as outdated is
# what they offer, and a linked package that Debian has updated meanwhile
# must be brought up to date before the arm64 build takes Debian's arm64
# copy of the same version (scripts/third_party.sh stops otherwise). Runs
# just after one another, as scripts/test.sh makes them, fetch them once.
stamp="${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/apt-lists-updated"
if [ "$(id -u)" -eq 0 ] && {
  [ -z "$(find "$stamp" -mmin -360 2>/dev/null)" ] ||
    [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' \
      2>/dev/null)" ]
}; then
  apt-get update -qq
  mkdir -p "${stamp%/*}"
  touch "$stamp"
fi

# One dpkg-query for them all; a package it does not know is not printed.
# shellcheck disable=SC2086
installed=" $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' $PACKAGES \
  2>/dev/null | sed -n 's/^installed //p' | tr '\n' ' ') "
missing=""
for p in $PACKAGES; do
  case "$installed" in
    *" $p "*) ;;
    *) missing="$missing $p" ;;
  esac
done

# The linked packages installed at a version older than the one apt's lists
# offer.
outdated=""
if [ -n "$linked" ]; then
  # shellcheck disable=SC2086
  offered=$(apt-cache policy $linked 2>/dev/null | awk '
    /^[^ ]/ { package = $1; sub(/:$/, "", package) }
    $1 == "Installed:" { have = $2 }
    $1 == "Candidate:" && have != "(none)" && $2 != "(none)" && $2 != have {
      print package, have, $2
    }')
  while read -r package have candidate; do
    if [ -n "$package" ] &&
      dpkg --compare-versions "$have" lt "$candidate"; then
      outdated="$outdated $package"
    fi
  done <<EOF_OFFERED
$offered
EOF_OFFERED
fi

if [ -z "$missing$outdated" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  [ -z "$missing" ] ||
    echo "install-deps: these Debian packages are missing:$missing" >&2
  [ -z "$outdated" ] ||
    echo "install-deps: these have security updates to install:$outdated" >&2
  echo "install-deps: run this script as root (or: sudo apt-get update &&" \
    "sudo apt-get install$missing$outdated)" >&2
  exit 1
fi
[ -z "$missing" ] || echo "install-deps: installing$missing"
[ -z "$outdated" ] || echo "install-deps: updating$outdated"
# Naming an installed package brings it to the newest version the lists
# offer.
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing $outdated
