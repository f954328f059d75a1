#!/usr/bin/env bash
# Conferences of N = 2, 3, 5, 8 and 16 endpoints (or the N given) on
# loopback, each twice: through rtpengine as a forwarding unit
# (scripts/sfu-conference.sh: one stream up, N-1 down, SFrame end to end,
# SRTP on each hop unless SFU_HOP=none), and as a full mesh (every endpoint
# sends to every other, the `dravik` protection on each hop). Prints per
# endpoint its CPU, uplink (UDP payload, and with IP/UDP headers) and
# downlink and who heard whom (scripts/sfu_check.py); then, for the sizes in
# SFU_PROBE_SIZES, mouth-to-ear delay (--probe: two endpoints click, the
# others are silent) through the server and in the mesh, SFU_PROBE_RUNS runs
# of each taken in turn; then a table of it all. Everything runs pinned to the cores of SFU_CORES (default 12,13: two
# cores, as a small machine has), so a 16-party mesh asks more CPU than
# there is, which shows as endpoints missing others.
#
# usage: sfu-scale.sh [SECONDS] [N...]   (DRAVIK, SFU_OUT, SFU_HOP, SFU_OPTIONS as for sfu-conference.sh)
#   SFU_CORES        the cores to run on (taskset list; empty: no pinning)
#   SFU_PROBE_SIZES  the sizes measured with --probe (default "2 5 16"; empty: none)
#   SFU_PROBE_RUNS   runs of each (default 3)
set -uo pipefail
cores=${SFU_CORES-12,13}
if [ -n "$cores" ] && [ -z "${SFU_PINNED:-}" ] && command -v taskset >/dev/null; then
  SFU_PINNED=1 exec taskset -c "$cores" "$0" "$@"
fi
seconds=${1:-5}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2 3 5 8 16)
read -r -a probe_sizes <<<"${SFU_PROBE_SIZES-2 5 16}"
probe_runs=${SFU_PROBE_RUNS:-3}
read -r -a extra <<<"${SFU_OPTIONS:-}"
here=$(cd "$(dirname "$0")" && pwd)
dravik=${DRAVIK:-$here/../build/host/dravik}
out=${SFU_OUT:-$(mktemp -d /tmp/dravik-scale-XXXXXX)}
mkdir -p "$out"
base=$((20000 + ($$ % 10) * 1200))
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done' EXIT

mesh() {  # mesh N DIR [PROBE]
  local n=$1 dir=$2 probe=${3:-0} i j
  mkdir -p "$dir"
  rm -f "$dir"/e*.out "$dir"/e*.wav
  (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/call.key")
  pids=()
  for ((i = 0; i < n; i++)); do
    # Tones 18 dB down, as in sfu-conference.sh: a mix of 15 at full level clips.
    local peers=() microphone=(--sim-tone $((300 + 170 * i)) --gain -18)
    if [ "$probe" = 1 ]; then
      microphone=()
      [ "$i" -lt 2 ] && microphone=(--probe)
    fi
    for ((j = 0; j < n; j++)); do [ "$j" = "$i" ] || peers+=(--peer "127.0.0.1:$((base + 2 * j))"); done
    "$dravik" call --simulated --quiet --seconds "$seconds" --listen "127.0.0.1:$((base + 2 * i))" "${peers[@]}" \
      --key-file "$dir/call.key" "${extra[@]}" "${microphone[@]}" --record "$dir/e$i.wav" >"$dir/e$i.out" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  pids=()
  local tones=()
  for ((i = 0; i < n; i++)); do tones+=($((300 + 170 * i))); done
  SFU_SECONDS=$seconds SFU_FANOUT=$((n - 1)) SFU_PROBE=$probe python3 "$here/sfu_check.py" "$dir" "$n" "${tones[@]}"
}

through_server() {  # through_server N DIR [PROBE]
  DRAVIK=$dravik SFU_OUT="$2" SFU_BASE_PORT=$base SFU_PROBE=${3:-0} "$here/sfu-conference.sh" "$1" "$seconds" |
    grep -v "^results in"
}

for n in "${sizes[@]}"; do
  echo "== $n endpoints through the forwarding unit"
  through_server "$n" "$out/sfu-$n" | tee "$out/sfu-$n.check"
  echo "== $n endpoints in a full mesh"
  mesh "$n" "$out/mesh-$n" | tee "$out/mesh-$n.check"
done
for n in "${probe_sizes[@]}"; do
  for ((run = 0; run < probe_runs; run++)); do
    echo "== mouth-to-ear, $n endpoints, run $((run + 1)): through the forwarding unit, then in a mesh"
    through_server "$n" "$out/probe-sfu-$n-$run" 1 | grep "mouth-to-ear\|FAILED" | tee "$out/probe-sfu-$n-$run.check"
    mesh "$n" "$out/probe-mesh-$n-$run" 1 | grep "mouth-to-ear\|FAILED" | tee "$out/probe-mesh-$n-$run.check"
  done
done
SFU_SIZES="${sizes[*]}" SFU_PROBE_SIZES="${probe_sizes[*]}" SFU_PROBE_RUNS=$probe_runs \
  python3 "$here/sfu_check.py" --table "$out"
echo "results in $out"
