#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build, and run a
# five-second call on the default devices (simulated loopback devices when the
# machine has none), recording the mix of the remote speakers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
"$root/build/host/dravik" call --seconds 5 --speakers 3 --loss 2 --reorder 5 --record "$root/build/call-mix.wav"
