#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer,
# UndefinedBehaviorSanitizer) in $BUILD (default build/fuzz), then either
# runs each target or merges what earlier runs found into the kept corpus.
#
#   scripts/fuzz.sh [SECONDS]   runs each target for SECONDS (default 30),
#       side by side, one per core; each keeps its log in $BUILD/logs.
#       The generated seeds (fuzz/corpus) and the kept finds (fuzz/found) are
#       only read; new inputs go to $BUILD/corpus, crashes to
#       $BUILD/artifacts. Prints each target's executions, time and final
#       coverage; exits non-zero when any target crashed, leaked, ran out of
#       memory or timed out.
#   scripts/fuzz.sh merge [TARGET...]   merge-minimises fuzz/found and
#       $BUILD/corpus into fuzz/found, for every target or those named: the
#       smallest set of inputs that reaches every feature the seeds do not
#       reach already.
#   scripts/fuzz.sh smoke   builds the targets and runs each for 3 s from
#       its seeds alone, what it finds thrown away: that every target still
#       builds and fuzzes (scripts/test.sh runs it; the kept finds replay
#       under ctest).
set -eu
cd "$(dirname "$0")/.."

mode=run
seconds=30
case "${1:-30}" in
  merge)
    mode=merge
    shift
    ;;
  smoke)
    mode=smoke
    seconds=3
    shift
    ;;
  '' | *[!0-9]*)
    echo "usage: scripts/fuzz.sh [SECONDS | merge [TARGET...] | smoke]" >&2
    exit 2
    ;;
  *) seconds="${1:-30}" ;;
esac
only="$*"

build="${BUILD:-build/fuzz}"
# clang 16 is the first that compiles libstdc++ 12's <expected>.
cxx="${FUZZ_CXX:-clang++-16}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (Debian packages clang-16 and libclang-rt-16-dev)" >&2
  exit 1
fi

# -O1 with asserts kept: fast enough to fuzz, and every check still fires.
# A unity build: each library compiles as one file, in less than half the
# time.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_UNITY_BUILD=ON -DMORVENA_FUZZ=ON -DMORVENA_SANITIZE=OFF \
  -DBUILD_TESTING=OFF >/dev/null

# target, longest input, dictionary
targets="
fuzz_listing 65536 fuzz/json.dict
fuzz_md5 70000 -
fuzz_zip_reader 65536 fuzz/zip.dict
fuzz_extract 32768 fuzz/zip.dict
fuzz_paths 4096 -
fuzz_http 65536 -
"
cmake --build "$build" --target $(echo "$targets" | awk 'NF { print $1 }')

# The extraction target makes, flushes and removes a folder per input; on
# tmpfs the flush costs next to nothing, on a disk it would dominate.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=$(mktemp -d /dev/shm/morvena-fuzz.XXXXXX)
else
  TMPDIR=$(mktemp -d "$PWD/$build/tmp.XXXXXX")
fi
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
mkdir -p "$build/logs"

# Merges one target's finds: a copy of the seeds goes first, so only inputs
# that reach something the seeds miss are kept, the smallest first.
merge() {
  target=$1 max_len=$2
  work="$TMPDIR/merge-$target"
  rm -rf "$work"
  mkdir -p "$work" "$build/corpus/$target"
  cp fuzz/corpus/"$target"/* "$work/"
  set -- "$work"
  [ -d "fuzz/found/$target" ] && set -- "$@" "fuzz/found/$target"
  "$build/fuzz/$target" -merge=1 -max_len="$max_len" -rss_limit_mb=2048 \
    -malloc_limit_mb=512 -timeout=10 "$@" "$build/corpus/$target" \
    </dev/null >"$build/logs/$target.merge.log" 2>&1
  for seed in fuzz/corpus/"$target"/*; do
    rm -f "$work/${seed##*/}"
  done
  rm -rf "fuzz/found/$target"
  mkdir -p "fuzz/found/$target"
  if [ -n "$(ls "$work")" ]; then
    mv "$work"/* "fuzz/found/$target/"
  fi
  printf '%-16s %5s files %9s bytes kept in fuzz/found/%s\n' "$target" \
    "$(ls "fuzz/found/$target" | wc -l)" \
    "$(cat "fuzz/found/$target"/* 2>/dev/null | wc -c)" "$target"
}

if [ "$mode" = merge ]; then
  while read -r target max_len dict; do
    [ -n "$target" ] || continue
    case " ${only:-$target} " in *" $target "*) ;; *) continue ;; esac
    merge "$target" "$max_len"
  done <<EOF
$targets
EOF
  exit 0
fi

# Runs one target for $seconds; its exit status and its summary line go
# beside its log, to $build/logs/TARGET.status and TARGET.summary. A smoke
# run starts from the seeds alone and writes what it finds to TMPDIR.
run_target() {
  target=$1 max_len=$2 dict=$3
  scratch="$build/corpus/$target"
  [ "$mode" != smoke ] || scratch="$TMPDIR/corpus-$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  rm -rf "$artifacts"
  mkdir -p "$scratch" "$artifacts"
  set -- -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/"
  [ "$dict" = - ] || set -- "$@" -dict="$dict"
  set -- "$@" "$scratch" "fuzz/corpus/$target"
  if [ "$mode" != smoke ] && [ -d "fuzz/found/$target" ]; then
    set -- "$@" "fuzz/found/$target"
  fi

  began=$(date +%s)
  status=0
  "$build/fuzz/$target" "$@" </dev/null >"$log" 2>&1 || status=$?
  ended=$(date +%s)

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" |
    tail -n 1)
  cov=$(sed -n 's/^#[0-9]*[[:space:]]*DONE *\(cov: [0-9]* ft: [0-9]*\).*/\1/p' \
    "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    result="ok"
  else
    found=$(ls "$artifacts" | head -n 5 | tr '\n' ' ')
    result="FAILED (exit $status; artifacts: ${found:-none}; see $log)"
  fi
  printf '%-16s %10s executions in %4s s  %-20s %s\n' "$target" \
    "${runs:-?}" "${took:-$((ended - began))}" "${cov:-}" "$result" \
    >"$build/logs/$target.summary"
  echo "$status" >"$build/logs/$target.status"
}

# The targets share nothing (each has its own corpus folder, artifacts and
# log; the extraction target makes a folder of its own per input under
# TMPDIR) and each libFuzzer run keeps one core busy: they run side by side,
# as many at once as there are cores.
cores=$(nproc)
running=0
names=""
while read -r target max_len dict; do
  [ -n "$target" ] || continue
  names="$names $target"
  rm -f "$build/logs/$target.status" "$build/logs/$target.summary"
  echo "fuzz: running $target for ${seconds}s (log: $build/logs/$target.log)"
  run_target "$target" "$max_len" "$dict" &
  running=$((running + 1))
  if [ "$running" -ge "$cores" ]; then
    wait
    running=0
  fi
done <<EOF
$targets
EOF
wait

# Reported in the list's order, whatever order the runs ended in.
failed=0
summary=""
for target in $names; do
  log="$build/logs/$target.log"
  status=$(cat "$build/logs/$target.status" 2>/dev/null || echo none)
  if [ "$status" != 0 ]; then
    failed=1
    grep -m 3 -E '^==[0-9]+==ERROR|SUMMARY|property failed' "$log" >&2 ||
      true
  fi
  line=$(cat "$build/logs/$target.summary" 2>/dev/null ||
    echo "$target: no result (see $log)")
  summary="$summary$line
"
done

printf '\n%s' "$summary"
exit "$failed"
