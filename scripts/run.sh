#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build the libraries
# and the host (no tests, no benchmarks), and run a five-second call on the
# default devices (simulated loopback devices when the machine has none),
# recording the mix of the remote speakers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake --preset main >/dev/null
cmake --build --preset main -j "$(nproc)"
build/host/dravik call --seconds 5 --speakers 3 --loss 2 --reorder 5 --record build/call-mix.wav
