#!/bin/sh
# Builds the release launcher and runs the benchmark; see bench/bench.py
# --help. Results land in bench/results/.
set -eu
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/bench.py "$@"
