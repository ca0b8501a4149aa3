#!/bin/sh
# Builds the debug preset (AddressSanitizer, UndefinedBehaviorSanitizer), runs
# the unit tests, then the end-to-end tests of the built launcher inside a
# network namespace that holds only loopback, so no test can reach outside,
# and a mount namespace of their own, so the mounts they make go with them.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset debug
cmake --build --preset debug
ctest --preset debug

# A bounded fuzzing run of each target (clang 16, libFuzzer).
scripts/fuzz.sh 30

export MORVENA_LAUNCHER="$PWD/build/debug/morvena-launcher"
unshare -n -m sh -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e'
