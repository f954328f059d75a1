#!/usr/bin/env bash
# scripts/soak.sh MINUTES [BUILD_DIR]: a call of MINUTES minutes through the
# PulseAudio provider on a private PulseAudio server with a null sink. The
# call plays samples carrying sequence numbers to the sink and captures them
# back from its monitor (build/tests/soak_call). It prints the samples lost
# and repeated after the first second, underflows, overflows and the growth
# of the resident set (sampled every minute), and exits non-zero when any of
# them misses its goal (0, 0, 0, 0, under 1 MiB): 3 when only the audio had
# gaps, 1 when the provider failed (a stall, a failed stream, a leak).
set -euo pipefail
minutes=${1:?usage: scripts/soak.sh MINUTES [BUILD_DIR]}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
soak="$build/tests/soak_call"
[ -x "$soak" ] || { echo "soak: $soak is missing: build the plain preset first" >&2; exit 2; }
for program in pulseaudio pactl; do
  command -v "$program" >/dev/null || { echo "soak: $program is not installed" >&2; exit 2; }
done

runtime=$(mktemp -d /tmp/dravik-soak-XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime" PULSE_RUNTIME_PATH="$runtime/pulse" DRAVIK_AUDIO_PROVIDER=pulse
unset PULSE_SERVER
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr --log-level=error \
  -L module-native-protocol-unix >"$runtime/server.log" 2>&1 &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

for _ in $(seq 300); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || { echo "soak: the server exited:" >&2; cat "$runtime/server.log" >&2; exit 2; }
  sleep 0.1
done
pactl load-module module-null-sink sink_name=dravik_soak rate=48000 channels=1 format=s16le >/dev/null
# Every thread of the server (the main loop and the null sink's I/O thread,
# which paces the clients' audio) runs at real-time priority where that is
# allowed, as the call's threads do: the soak checks the provider, and the
# load of a shared machine must not starve the server under it.
chrt --all-tasks --rr --pid 10 "$server" 2>/dev/null || true

echo "== soak: $minutes min through the PulseAudio provider"
"$soak" --minutes "$minutes" --capture dravik_soak.monitor --playback dravik_soak >"$runtime/call.log"
