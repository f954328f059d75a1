#!/usr/bin/env bash
# Two dravik endpoints on the loopback interface holding an encrypted Opus
# call for a few seconds, each on simulated devices whose microphone speaks
# a synthetic voice; each records what it heard. Build first (cmake --preset
# main && cmake --build --preset main).
#
# usage: scripts/call-demo.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dravik="$root/build/host/dravik"
seconds=${1:-5}
[ -x "$dravik" ] || { echo "build the host first: $dravik is missing" >&2; exit 1; }
work=$(mktemp -d /tmp/dravik-demo-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -f "$work/call.key"
}
trap cleanup EXIT
umask 077
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/call.key"

"$dravik" call --simulated --quiet --seconds "$seconds" --listen 127.0.0.1:46002 --peer 127.0.0.1:46001 \
  --key-file "$work/call.key" --sim-voice 2 --record "$work/bob.wav" >"$work/bob.out" 2>&1 &
pid=$!
"$dravik" call --simulated --quiet --seconds "$seconds" --listen 127.0.0.1:46001 --peer 127.0.0.1:46002 \
  --key-file "$work/call.key" --sim-voice 1 --record "$work/alice.wav" >"$work/alice.out" 2>&1
wait "$pid"
pid=""
for who in alice bob; do
  echo "== $who"
  grep -E "^(endpoint|sent|peer|rejected in all|playback)" "$work/$who.out"
done
echo "recordings: $work/alice.wav $work/bob.wav"
