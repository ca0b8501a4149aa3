#!/bin/sh
# Runs every test: the unit tests of the debug build (AddressSanitizer,
# UndefinedBehaviorSanitizer) with the fuzz corpora replayed, a bounded
# fuzzing run, the README's other commands (demo, a quick benchmark), and the
# end-to-end tests of the static release launcher, then of the debug one
# under the sanitizers (less the files that test the release build alone,
# among them the memory bound, which the sanitizers' own memory would swamp).
# Everything that talks to the stand-in release service runs in a network
# namespace that holds only loopback, so no test can reach outside; the
# end-to-end tests also get a mount namespace of their own, so the mounts
# they make go with them.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
MORVENA_THIRD_PARTY_PREFIX=$(scripts/third_party.sh)
export MORVENA_THIRD_PARTY_PREFIX
cmake --preset debug
cmake --build --preset debug
ctest --preset debug

# A bounded fuzzing run of each target (clang 16, libFuzzer).
scripts/fuzz.sh 30

# The shipped build: one static file, tested below.
cmake --preset release
cmake --build --preset release

# The README's commands, so that they cannot go stale.
scripts/demo.sh
unshare -n sh -c 'ip link set lo up && exec bench/run.sh --quick --no-profile \
  --work build/bench-quick --results build/bench-quick/results'

export MORVENA_RELEASE_BUILD="$PWD/build/release"
MORVENA_LAUNCHER="$MORVENA_RELEASE_BUILD/morvena-launcher" \
  unshare -n -m sh -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e'
MORVENA_LAUNCHER="$PWD/build/debug/morvena-launcher" \
  unshare -n -m sh -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e \
    --ignore=tests/e2e/test_anywhere.py --ignore=tests/e2e/test_release_binary.py \
    --ignore=tests/e2e/test_memory_bound.py'
