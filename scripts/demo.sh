#!/bin/sh
# Builds the release launcher and runs one whole update on a demo install
# folder against a local stand-in of the release service, inside a network
# namespace that holds only loopback.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps.sh
MORVENA_THIRD_PARTY_PREFIX=${MORVENA_THIRD_PARTY_PREFIX:-$(scripts/third_party.sh)}
export MORVENA_THIRD_PARTY_PREFIX
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

demo="${TMPDIR:-/tmp}/morvena-demo"
unshare -n sh -c "ip link set lo up && exec /usr/bin/python3 scripts/demo.py \
  build/release/morvena-launcher '$demo'"
