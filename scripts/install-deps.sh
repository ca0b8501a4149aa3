#!/bin/sh
# Installs the Debian 12 packages that building and testing the launcher
# need; the last line's tools build the release launcher's static libraries
# (scripts/third_party.sh). Safe to run again: it asks apt only for what is
# missing.
set -eu

PACKAGES="
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  clang-16 libclang-rt-16-dev libisal-dev
  zip unzip libarchive-tools python3-matplotlib time linux-perf
  python3 python3-pytest python3-cryptography
  nginx-light psmisc iproute2 util-linux ca-certificates strace e2fsprogs
  dpkg-dev make autoconf automake libtool nasm file binutils
"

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
