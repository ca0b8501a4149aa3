#!/bin/sh
# Builds the release launcher and runs one whole update on a demo install
# folder against a local stand-in of the release service, inside a network
# namespace that holds only loopback.
#
#   scripts/demo.sh [--arch arm64] [FOLDER]
#     --arch arm64   the arm64 launcher (release-arm64 preset), run under
#                    qemu-aarch64-static, against a release that publishes
#                    the arm64 package's checksum (default: --arch x86-64)
#     FOLDER         the demo's folder (default:
#                    ${TMPDIR:-/tmp}/morvena-demo), made anew
set -eu
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/demo.sh [--arch arm64] [FOLDER]" >&2
  exit 2
}
ARCH=x86-64
if [ "${1:-}" = --arch ]; then
  [ "$#" -ge 2 ] || usage
  ARCH=$2
  shift 2
fi
# The packages, preset, third-party prefix variable and launcher of each
# architecture, the name its release packages carry, and what runs it here.
case "$ARCH" in
  x86-64 | x86_64 | amd64)
    ARCH=x86-64 groups=demo preset=release
    prefix_var=MORVENA_THIRD_PARTY_PREFIX
    prefix=${MORVENA_THIRD_PARTY_PREFIX:-}
    launcher=build/release/morvena-launcher package_arch=amd64 emulator=""
    ;;
  arm64 | aarch64)
    ARCH=arm64 groups="demo arm64" preset=release-arm64
    prefix_var=MORVENA_THIRD_PARTY_PREFIX_ARM64
    prefix=${MORVENA_THIRD_PARTY_PREFIX_ARM64:-}
    launcher=build/release-arm64/morvena-launcher-arm64 package_arch=arm64
    # Return addresses signed with the emulator's implementation-defined
    # algorithm (cmake/aarch64-linux-gnu.cmake says why).
    emulator="qemu-aarch64-static -cpu max,pauth-impdef=on"
    ;;
  *) usage ;;
esac

# The static libraries' sources download while apt installs what building
# and running the release launcher needs (no test tools): fetching them needs
# apt alone, and keeps to its own lists and folders.
fetching=""
if [ -z "$prefix" ]; then
  scripts/third_party.sh --arch "$ARCH" --fetch 2>/dev/null &
  fetching=$!
fi
# shellcheck disable=SC2086
scripts/install-deps.sh $groups
[ -z "$fetching" ] || wait "$fetching"
prefix=${prefix:-$(scripts/third_party.sh --arch "$ARCH")}
export "$prefix_var=$prefix"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" >/dev/null

demo=$(realpath -m "${1:-${TMPDIR:-/tmp}/morvena-demo}")
MORVENA_EMULATOR=$emulator unshare -n sh -c 'ip link set lo up &&
  exec /usr/bin/python3 scripts/demo.py "$0" "$1" "$2"' \
  "$launcher" "$demo" "$package_arch"
