#!/bin/sh
# Runs every test: the end-to-end tests of the static release launcher, of
# the debug one under AddressSanitizer and UndefinedBehaviorSanitizer (less
# the files that test the release build alone, among them the memory bound,
# which the sanitizers' own memory would swamp) and of the static arm64
# launcher under qemu-aarch64-static; the unit tests of the debug build with
# the fuzz corpora replayed, and of the arm64 build under the emulator; a
# smoke run of each fuzz target; and the other commands that README.md and
# docs/ give (both demos, a quick benchmark).
# Everything that talks to the stand-in release service runs in a network
# namespace that holds only loopback, so no test can reach outside; each
# end-to-end pass also gets a mount namespace of its own, so the mounts its
# tests make go with it.
#
# What shares no state runs side by side, the longest wait first. The
# packages the end-to-end passes and the launchers' builds need install
# first; then the rest (clang for fuzzing, the benchmark's tools) installs
# while the release chain runs,
#   release: scripts/third_party.sh, the release build, then its end-to-end
#            pass, beside the demo and, once the rest has installed, the
#            quick benchmark; only this pass runs the tests marked
#            release_pass (the lookup's 120 s bound, waited out against the
#            file we ship, and the launcher run per text of the JSON suite),
#            which the other builds check by unit tests;
# and two lanes build everything else once the release build has ended,
# each with half the cores, niced:
#   x86:     the debug launcher (then its end-to-end pass), the debug
#            build's unit tests (then ctest) and, once the rest has
#            installed, the fuzz targets' smoke run (scripts/fuzz.sh smoke);
#   arm64:   scripts/third_party.sh --arch arm64 (after the release chain's,
#            as the script runs once at a time), the arm64 launcher (then
#            its end-to-end pass under the emulator, and the arm64 demo),
#            its unit tests in the same folder (then ctest under the
#            emulator).
# Each pass and test run goes on beside the builds that follow.
# Each step's output goes to build/test-logs/STEP.log and is shown when the
# step ends (a build's only when it fails); each step's start and end, in
# seconds from the start, are printed as it goes and in a table at the end,
# with the processor time it took. The script fails when any step fails,
# after every chain has ended.
set -eu
cd "$(dirname "$0")/.."

LOGS=build/test-logs
rm -rf "$LOGS"
mkdir -p "$LOGS"
T0=$(date +%s)
# Processor time of the whole machine so far, in seconds: user, nice and
# system time of every processor (/proc/stat counts in hundredths).
machine_cpu() {
  awk '$1 == "cpu" { printf "%d\n", ($2 + $3 + $4 + $7 + $8) / 100 }' \
    /proc/stat
}
CPU0=$(machine_cpu)
echo "test.sh: started $(date -u '+%H:%M:%S') UTC on $(nproc) cores;$(uptime |
  sed 's/.*,\( *load\)/\1/')"

# step [-q] NAME COMMAND...: runs COMMAND with its output in $LOGS/NAME.log,
# then shows the log (with -q only when COMMAND failed) and records the
# step's start, end, exit status and processor time (that of its processes)
# in $LOGS/NAME.step.
step() {
  show=yes
  if [ "$1" = -q ]; then
    show=""
    shift
  fi
  name=$1
  shift
  began=$(($(date +%s) - T0))
  echo "test.sh: [$began s] $name started"
  status=0
  (
    status=0
    "$@" >"$LOGS/$name.log" 2>&1 </dev/null || status=$?
    # The second line: user and system time of the processes it waited for.
    times >"$LOGS/$name.times"
    exit "$status"
  ) || status=$?
  ended=$(($(date +%s) - T0))
  cpu=$(sed -n '2s/m/ /gp' "$LOGS/$name.times" |
    awk '{ printf "%d\n", $1 * 60 + $2 + $3 * 60 + $4 }')
  echo "$began $ended $status ${cpu:-0} $name" >"$LOGS/$name.step"
  if [ -n "$show" ] || [ "$status" -ne 0 ]; then
    # Put together first and shown by one cat, so that the logs of steps
    # that end together do not mix.
    {
      echo "----- $name (exit $status) -----"
      cat "$LOGS/$name.log"
      echo "----- end of $name -----"
    } >"$LOGS/$name.shown"
    cat "$LOGS/$name.shown"
  fi
  echo "test.sh: [$ended s] $name ended: $([ "$status" -eq 0 ] &&
    echo ok || echo "FAILED (exit $status)"), $((ended - began)) s"
  return "$status"
}

# await NAME [CHAIN]: waits for step NAME, which another chain runs, to end;
# fails when it failed, or when CHAIN ended without running it.
await() {
  while [ ! -f "$LOGS/$1.step" ]; do
    if [ -n "${2:-}" ] && [ -f "$LOGS/$2.ended" ]; then
      return 1
    fi
    sleep 1
  done
  read -r _ _ status _ _ <"$LOGS/$1.step"
  [ "$status" -eq 0 ]
}

# The three end-to-end passes run at once, so each takes a third of the
# cores for its workers, rounded up. The tests mostly wait on the launcher
# and the stand-in; the release pass's longest (the lookup's 120 s bound)
# starts first and sets its length, the rest ending well within it on the
# other workers.
WORKERS=$((($(nproc) + 2) / 3))
[ "$WORKERS" -ge 2 ] || WORKERS=2

# e2e LAUNCHER [PYTEST ARGUMENT...]: one end-to-end pass (scripts/e2e.sh).
# The tests of a pass run side by side on pytest-xdist's workers in the
# pass's own namespaces; tests that share something there are grouped on one
# worker (xdist_group, --dist loadgroup) and the slow ones start first
# (tests/e2e/conftest.py). MORVENA_EMULATOR, when set, runs the launcher;
# tests that cannot hold under it say so and skip.
e2e() {
  launcher=$1
  shift
  MORVENA_LAUNCHER=$launcher scripts/e2e.sh -n "$WORKERS" --durations=5 \
    tests/e2e "$@"
}

# The release launcher builds first: its pass holds the longest wait.
release_chain() {
  step third-party sh -c 'scripts/third_party.sh >build/test-logs/prefix' ||
    return 1
  MORVENA_THIRD_PARTY_PREFIX=$(cat "$LOGS/prefix")
  export MORVENA_THIRD_PARTY_PREFIX
  step -q release-configure cmake --preset release &&
    step -q release-build cmake --build --preset release || return 1

  export MORVENA_RELEASE_BUILD="$PWD/build/release"
  step e2e-release e2e "$MORVENA_RELEASE_BUILD/morvena-launcher" &
  pass=$!
  # The documented commands, so that they cannot go stale. One after the
  # other: both build in build/release (a no-op by now), and two ninja runs
  # must not share a build folder. Beside the pass they are safe: a configure
  # that changes nothing rewrites none of the files the pass reads there
  # (the launcher, CMakeCache.txt, cmake_install.cmake). The benchmark's
  # tools install with the rest.
  failed=""
  step demo scripts/demo.sh build/demo || failed=yes
  if await install-rest; then
    step bench-quick nice unshare -n sh -c 'ip link set lo up &&
      exec bench/run.sh --quick --no-profile --work build/bench-quick \
        --results build/bench-quick/results' || failed=yes
  else
    failed=yes
  fi
  wait "$pass" || failed=yes
  [ -z "$failed" ]
}

# Everything else that builds, in two lanes, one for each processor, each
# with half the cores (CMAKE_BUILD_PARALLEL_LEVEL) and niced below the
# release build and the passes, the launchers less than the rest as their
# passes wait for them; a lane's builds wait for the release build,
# and each pass and each test run starts as soon as what it needs is built,
# beside the builds that follow.
LANE_JOBS=$(($(nproc) / 2 + 1))

x86_lane() {
  export CMAKE_BUILD_PARALLEL_LEVEL=$LANE_JOBS
  step -q debug-configure cmake --preset debug &&
    await release-build release || return 1
  failed=""
  runs=""
  # The debug launcher, then its pass.
  if step -q debug-launcher nice -n 5 cmake --build --preset debug \
    --target morvena-launcher; then
    step e2e-debug e2e "$PWD/build/debug/morvena-launcher" \
      -m "not release_pass" \
      --ignore=tests/e2e/test_anywhere.py \
      --ignore=tests/e2e/test_release_binary.py \
      --ignore=tests/e2e/test_memory_bound.py &
    runs="$runs $!"
  else
    failed=yes
  fi
  # The unit tests: separate processes with their own temporary folders.
  if step -q debug-build nice cmake --build --preset debug; then
    step ctest ctest --preset debug -j "$(nproc)" &
    runs="$runs $!"
  else
    failed=yes
  fi
  # The fuzz targets, with clang from the rest of the packages.
  if await install-rest; then
    step fuzz nice scripts/fuzz.sh smoke || failed=yes
  else
    failed=yes
  fi
  for run in $runs; do
    wait "$run" || failed=yes
  done
  [ -z "$failed" ]
}

arm64_lane() {
  export CMAKE_BUILD_PARALLEL_LEVEL=$LANE_JOBS
  # third_party.sh runs once at a time per cache: the release chain's look-up
  # goes first, so that an arm64 build of the static libraries (after a demo
  # that built only x86-64's, say) does not hold up the longest pass. Should
  # the chain stop before, this lane goes on; its own steps say what fails.
  await third-party release || :
  step third-party-arm64 sh -c \
    'scripts/third_party.sh --arch arm64 >build/test-logs/prefix-arm64' ||
    return 1
  MORVENA_THIRD_PARTY_PREFIX_ARM64=$(cat "$LOGS/prefix-arm64")
  export MORVENA_THIRD_PARTY_PREFIX_ARM64
  step -q arm64-configure cmake --preset release-arm64 &&
    await release-build release &&
    step -q arm64-build nice -n 5 cmake --build --preset release-arm64 ||
    return 1

  # The arm64 launcher's pass under the emulator, the arm64 demo (which
  # rebuilds nothing), then the unit tests, built in the same folder from
  # the launcher's own objects once the demo's build there has ended, and
  # run under the emulator.
  (
    export MORVENA_RELEASE_BUILD="$PWD/build/release-arm64"
    # Return addresses signed with the emulator's implementation-defined
    # algorithm (cmake/aarch64-linux-gnu.cmake says why).
    export MORVENA_EMULATOR="qemu-aarch64-static -cpu max,pauth-impdef=on"
    step e2e-arm64 e2e "$MORVENA_RELEASE_BUILD/morvena-launcher-arm64" \
      -m "not release_pass"
  ) &
  pass=$!
  failed=""
  step demo-arm64 scripts/demo.sh --arch arm64 build/demo-arm64 ||
    failed=yes
  if step -q arm64-unit-build nice cmake --build --preset test-arm64; then
    step ctest-arm64 ctest --preset test-arm64 -j "$(nproc)" || failed=yes
  else
    failed=yes
  fi
  wait "$pass" || failed=yes
  [ -z "$failed" ]
}

# On a machine whose cache holds no build of the static libraries for a
# target yet, their sources download while apt installs the packages:
# fetching needs apt alone and keeps to its own lists and folders, and the
# build waits for it (the script runs once at a time per cache). Where a
# build is there, the build's own look-up is all it takes.
cache=${MORVENA_THIRD_PARTY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/third-party}
for arch in x86-64 arm64; do
  built="$cache/current"
  [ "$arch" = x86-64 ] || built="$cache/$arch/current"
  [ -e "$built/.complete" ] ||
    step -q "third-party-fetch-$arch" \
      scripts/third_party.sh --arch "$arch" --fetch &
done
# What the launchers' builds and the end-to-end passes need first; the rest
# installs while they run (install-deps.sh takes apt's lists of a moment ago
# as they are).
step install-deps scripts/install-deps.sh demo e2e arm64 || exit 1
step install-rest scripts/install-deps.sh demo test arm64 &
rest=$!

(
  status=0
  release_chain || status=$?
  : >"$LOGS/release.ended"
  exit "$status"
) &
release=$!
x86_lane &
x86=$!
arm64_lane &
arm64=$!

failed=""
wait "$release" || failed="$failed release"
wait "$x86" || failed="$failed x86"
wait "$arm64" || failed="$failed arm64"
wait "$rest" || failed="$failed install-rest"
# The fetches say nothing of their own: a build that needs what one missed
# fetches it again.
wait

echo
echo "test.sh: steps (seconds from the start; processor time):"
sort -k1,1n -k2,2n "$LOGS"/*.step |
  while read -r began ended status cpu name; do
    printf '  %4s .. %4s  %4s s  %5s CPU-s  %-20s %s\n' "$began" "$ended" \
      "$((ended - began))" "$cpu" "$name" "$([ "$status" -eq 0 ] &&
        echo ok || echo "FAILED (exit $status)")"
  done
echo "test.sh: ended after $(($(date +%s) - T0)) s;$(uptime |
  sed 's/.*,\( *load\)/\1/'); processor time: $(awk '{ s += $4 } END {
    print s }' "$LOGS"/*.step) s in the steps, $(($(machine_cpu) - CPU0)) s" \
  "on the whole machine"

if [ -n "$failed" ]; then
  echo "test.sh: FAILED in the chain(s):$failed; the end of each failed step's log follows (whole logs in $LOGS/)" >&2
  for f in "$LOGS"/*.step; do
    read -r _ _ status _ name <"$f"
    [ "$status" -eq 0 ] && continue
    echo "----- $name (exit $status), last lines -----" >&2
    tail -n 40 "$LOGS/$name.log" >&2
  done
  exit 1
fi
echo "test.sh: all passed"
