#!/usr/bin/env bash
# Conferences of N = 2, 3, 5, 8 and 16 endpoints (or the N given) on
# loopback, each twice: through rtpengine as a forwarding unit
# (scripts/sfu-conference.sh: one stream up, N-1 down, SFrame end to end),
# and as a full mesh (every endpoint sends to every other, the `dravik`
# protection on each hop). Prints per endpoint its CPU, uplink and downlink
# (kbit/s of UDP payload) and who heard whom (scripts/sfu_check.py). Real
# time: a 16-party mesh asks more CPU than a small machine has, which shows
# as endpoints missing others.
#
# usage: sfu-scale.sh [SECONDS] [N...]   (DRAVIK, SFU_OUT as for sfu-conference.sh)
set -uo pipefail
seconds=${1:-5}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2 3 5 8 16)
here=$(cd "$(dirname "$0")" && pwd)
dravik=${DRAVIK:-$here/../build/host/dravik}
out=${SFU_OUT:-$(mktemp -d /tmp/dravik-scale-XXXXXX)}
base=$((20000 + ($$ % 10) * 1200))
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done' EXIT

mesh() {  # mesh N DIR
  local n=$1 dir=$2 i j
  mkdir -p "$dir"
  rm -f "$dir"/e*.out "$dir"/e*.wav
  (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/call.key")
  pids=()
  for ((i = 0; i < n; i++)); do
    local peers=()
    for ((j = 0; j < n; j++)); do [ "$j" = "$i" ] || peers+=(--peer "127.0.0.1:$((base + 2 * j))"); done
    "$dravik" call --simulated --quiet --seconds "$seconds" --listen "127.0.0.1:$((base + 2 * i))" "${peers[@]}" \
      --key-file "$dir/call.key" --sim-tone $((300 + 170 * i)) --record "$dir/e$i.wav" >"$dir/e$i.out" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  pids=()
  local tones=()
  for ((i = 0; i < n; i++)); do tones+=($((300 + 170 * i))); done
  SFU_SECONDS=$seconds SFU_FANOUT=$((n - 1)) python3 "$here/sfu_check.py" "$dir" "$n" "${tones[@]}"
}

for n in "${sizes[@]}"; do
  echo "== $n endpoints through the forwarding unit"
  DRAVIK=$dravik SFU_OUT="$out/sfu-$n" SFU_BASE_PORT=$base "$here/sfu-conference.sh" "$n" "$seconds" | grep -v "^results in"
  echo "== $n endpoints in a full mesh"
  mesh "$n" "$out/mesh-$n"
done
echo "results in $out"
