#!/bin/sh
# Runs end-to-end tests against a launcher, inside a network namespace that
# holds only loopback (no test reaches outside) and a mount namespace of its
# own (the mounts its tests make go with it):
#
#   scripts/e2e.sh [PYTEST ARGUMENT...]
#
# e.g. `scripts/e2e.sh tests/e2e/test_update.py -k beta`; all of tests/e2e
# when no argument names a test. The launcher is MORVENA_LAUNCHER, or else
# the debug build's, which is configured and built first (a second or two
# when it is up to date). MORVENA_EMULATOR runs one built for another
# processor.
#
# The tests' own buffers (archives and listings of hundreds of megabytes)
# are backed by transparent huge pages: on a virtual machine a page fault
# can cost 10 µs, and that made up a third of a pass's processor time. The
# launcher itself runs without it (tests/e2e/conftest.py).
set -eu
cd "$(dirname "$0")/.."

if [ -z "${MORVENA_LAUNCHER:-}" ]; then
  [ -f build/debug/build.ninja ] || cmake --preset debug >/dev/null
  cmake --build --preset debug --target morvena-launcher >/dev/null
  MORVENA_LAUNCHER=$PWD/build/debug/morvena-launcher
fi
case " $* " in
  *" tests/e2e"*) ;;
  *) set -- "$@" tests/e2e ;;
esac
export MORVENA_LAUNCHER GLIBC_TUNABLES=glibc.malloc.hugetlb=1
# Tests that share something are grouped on one worker (xdist_group) when
# pytest-xdist runs them side by side (-n N).
exec unshare -n -m sh -c 'ip link set lo up &&
  exec /usr/bin/python3 -m pytest -q -p no:cacheprovider --dist loadgroup \
    "$@"' sh "$@"
