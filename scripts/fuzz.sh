#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for SECONDS
# (default 30). The checked-in seeds in fuzz/corpus are only read; what the
# fuzzer finds goes to build/fuzz/corpus, crashes to build/fuzz/artifacts.
# Prints each target's executions and time; exits non-zero when any target
# crashed, leaked, ran out of memory or timed out.
#   scripts/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."

seconds="${1:-30}"
case "$seconds" in
  '' | *[!0-9]*)
    echo "usage: scripts/fuzz.sh [SECONDS]" >&2
    exit 2
    ;;
esac

build=build/fuzz
# clang 16 is the first that compiles libstdc++ 12's <expected>.
cxx="${FUZZ_CXX:-clang++-16}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (Debian packages clang-16 and libclang-rt-16-dev)" >&2
  exit 1
fi

# -O1 with asserts kept: fast enough to fuzz, and every check still fires.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DMORVENA_FUZZ=ON -DMORVENA_SANITIZE=OFF -DBUILD_TESTING=OFF >/dev/null

# target, longest input, dictionary
targets="
fuzz_listing 65536 fuzz/json.dict
fuzz_md5 70000 -
fuzz_zip_reader 65536 fuzz/zip.dict
fuzz_extract 32768 fuzz/zip.dict
fuzz_paths 4096 -
"
cmake --build "$build" --target $(echo "$targets" | awk 'NF { print $1 }')

# The extraction target makes and removes a folder per input here.
export TMPDIR="$PWD/$build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" "$build/logs"

failed=0
summary=""
while read -r target max_len dict; do
  [ -n "$target" ] || continue
  scratch="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  rm -rf "$artifacts"
  mkdir -p "$scratch" "$artifacts"
  set -- -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/"
  [ "$dict" = - ] || set -- "$@" -dict="$dict"

  echo "fuzz: running $target for ${seconds}s (log: $log)"
  began=$(date +%s)
  status=0
  "$build/fuzz/$target" "$@" "$scratch" "fuzz/corpus/$target" \
    </dev/null >"$log" 2>&1 || status=$?
  ended=$(date +%s)

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" |
    tail -n 1)
  if [ "$status" -eq 0 ]; then
    result="ok"
  else
    failed=1
    found=$(ls "$artifacts" | head -n 5 | tr '\n' ' ')
    result="FAILED (exit $status; artifacts: ${found:-none}; see $log)"
    grep -m 3 -E '^==[0-9]+==ERROR|SUMMARY|property failed' "$log" >&2 || true
  fi
  line=$(printf '%-16s %10s executions in %4s s  %s' "$target" \
    "${runs:-?}" "${took:-$((ended - began))}" "$result")
  summary="$summary$line
"
done <<EOF
$targets
EOF

printf '\n%s' "$summary"
exit "$failed"
