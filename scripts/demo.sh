#!/bin/sh
# Builds the release launcher and runs one whole update on a demo install
# folder against a local stand-in of the release service, inside a network
# namespace that holds only loopback.
#
#   scripts/demo.sh [FOLDER]   the demo's folder (default:
#                              ${TMPDIR:-/tmp}/morvena-demo), made anew
set -eu
cd "$(dirname "$0")/.."

# The static libraries' sources download while apt installs what building
# and running the release launcher needs (no test tools): fetching them needs
# apt alone, and keeps to its own lists and folders.
fetching=""
if [ -z "${MORVENA_THIRD_PARTY_PREFIX:-}" ]; then
  scripts/third_party.sh --fetch 2>/dev/null &
  fetching=$!
fi
scripts/install-deps.sh demo
[ -z "$fetching" ] || wait "$fetching"
MORVENA_THIRD_PARTY_PREFIX=${MORVENA_THIRD_PARTY_PREFIX:-$(scripts/third_party.sh)}
export MORVENA_THIRD_PARTY_PREFIX
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

demo=$(realpath -m "${1:-${TMPDIR:-/tmp}/morvena-demo}")
unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 scripts/demo.py \
  build/release/morvena-launcher "$0"' "$demo"
