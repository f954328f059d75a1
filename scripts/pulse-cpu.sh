#!/usr/bin/env bash
# CPU of a call on a sound server: two dravik endpoints on the loopback
# interface, each on null sinks of a private PulseAudio server (microphone:
# a sink's monitor, into which a tone is played; loudspeaker: another sink),
# and the CPU time each endpoint spent per second of audio, in all and per
# thread, from the scheduler's run-time counters. Run twice: once alone, once
# with a second client recording endpoint A's microphone at 1 ms latency,
# which makes the server send A's capture in tiny fragments. Each thread's
# figure comes with how often it was put on a CPU (runs/s: mostly wake-ups).
# Given several builds of the host, each case runs once with each, one after
# the other, for a comparison on the same server. Build first
# (cmake --preset plain && cmake --build build).
#
# usage: scripts/pulse-cpu.sh [SECONDS [DRAVIK...]]
#   SECONDS: measured seconds (default 20); DRAVIK: host binaries (default
#   $DRAVIK_BIN, else build/host/dravik)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("${DRAVIK_BIN:-$root/build/host/dravik}")
warmup=3
for dravik in "${binaries[@]}"; do
  [ -x "$dravik" ] || { echo "build the host first: $dravik is missing" >&2; exit 1; }
done
for program in pulseaudio pactl paplay parec python3; do
  command -v "$program" >/dev/null || { echo "$program is not installed" >&2; exit 1; }
done

work=$(mktemp -d /tmp/dravik-pulse-cpu-XXXXXX)
chmod 700 "$work"
server=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work PULSE_RUNTIME_PATH=$work/pulse
unset PULSE_SERVER
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=stderr --log-level=error \
  -L module-native-protocol-unix 2>"$work/server.log" &
server=$!
for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "the sound server did not start" >&2; exit 1; }
for sink in a_mic a_speaker b_mic b_speaker; do
  pactl load-module module-null-sink sink_name=$sink rate=48000 channels=1 format=s16le >/dev/null
done

# A tone with a slow vibrato, long enough for the whole run.
python3 - "$work/tone.wav" $((seconds + warmup + 10)) <<'EOF'
import math, struct, sys, wave
path, seconds = sys.argv[1], int(sys.argv[2])
rate = 48000
with wave.open(path, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    frames = bytearray()
    phase = 0.0
    for i in range(rate * seconds):
        phase += 2 * math.pi * (300 + 100 * math.sin(2 * math.pi * i / rate)) / rate
        frames += struct.pack("<h", int(8000 * math.sin(phase)))
    w.writeframes(bytes(frames))
EOF
(umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/call.key")

# On-CPU nanoseconds and runs on a CPU of every thread of a process: "tid
# name ns runs" lines.
thread_times() {
  local pid=$1 task
  for task in /proc/"$pid"/task/*; do
    [ -r "$task/schedstat" ] || continue
    printf '%s %s %s\n' "${task##*/}" "$(tr ' ' '_' <"$task/comm")" "$(cut -d' ' -f1,3 "$task/schedstat")"
  done 2>/dev/null
}

# report NAME BEFORE AFTER: CPU ms per second of audio, in all and per thread
# (name/id, busiest first, those under 0.1 ms/s left out; threads that ended
# meanwhile are not counted), each with its runs per second.
report() {
  awk -v name="$1" -v seconds="$seconds" '
    FNR == NR { before[$1] = $3; runs[$1] = $4; next }
    {
      t = $2 "/" $1
      spent[t] = ($3 - ($1 in before ? before[$1] : 0)) / 1e6 / seconds; total += spent[t]
      ran[t] = ($4 - ($1 in runs ? runs[$1] : 0)) / seconds
    }
    END {
      printf "  %s %6.1f ms/s in all:", name, total
      n = 0
      for (t in spent) order[++n] = t
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j)
        if (spent[order[j]] > spent[order[i]]) { x = order[i]; order[i] = order[j]; order[j] = x }
      for (i = 1; i <= n; ++i)
        if (spent[order[i]] >= 0.1) printf " %s %.1f (%.0f/s)", order[i], spent[order[i]], ran[order[i]]
      printf "\n"
    }' "$2" "$3"
}

# run LABEL DRAVIK [DEVICES...]: one call of warm-up plus `seconds` measured
# seconds with the host DRAVIK; DEVICES replace the null sinks (--simulated:
# the reference).
run_one() {
  local label=$1 dravik=$2 a b
  shift 2
  local devices_a=(--capture a_mic.monitor --playback a_speaker) devices_b=(--capture b_mic.monitor --playback b_speaker)
  local provider=pulse
  [ $# -gt 0 ] && devices_a=("$@") && devices_b=("$@") && provider=simulated
  local length=$((seconds + warmup + 2))
  paplay --device=a_mic "$work/tone.wav" & pids+=($!)
  paplay --device=b_mic "$work/tone.wav" & pids+=($!)
  DRAVIK_AUDIO_PROVIDER=$provider "$dravik" call --quiet --seconds "$length" "${devices_b[@]}" \
    --listen 127.0.0.1:46102 --peer 127.0.0.1:46101 --key-file "$work/call.key" \
    >"$work/b.out" 2>&1 &
  b=$!
  pids+=($b)
  DRAVIK_AUDIO_PROVIDER=$provider "$dravik" call --quiet --seconds "$length" "${devices_a[@]}" \
    --listen 127.0.0.1:46101 --peer 127.0.0.1:46102 --key-file "$work/call.key" \
    >"$work/a.out" 2>&1 &
  a=$!
  pids+=($a)
  sleep "$warmup"
  thread_times "$a" >"$work/a.before"
  thread_times "$b" >"$work/b.before"
  sleep "$seconds"
  thread_times "$a" >"$work/a.after"
  thread_times "$b" >"$work/b.after"
  wait "$a" || echo "  endpoint A failed: $(tail -3 "$work/a.out")" >&2
  wait "$b" || echo "  endpoint B failed: $(tail -3 "$work/b.out")" >&2
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pids=()
  echo "$label"
  [ ${#binaries[@]} -gt 1 ] && echo "  ($dravik)"
  report A "$work/a.before" "$work/a.after"
  report B "$work/b.before" "$work/b.after"
}

# run LABEL [DEVICES...]: the case with each host in turn.
run() {
  local label=$1 dravik
  shift
  for dravik in "${binaries[@]}"; do run_one "$label" "$dravik" "$@"; done
}

run "simulated devices (no server), for reference:" --simulated --sim-tone 300
run "alone on the server:"
parec --latency-msec=1 --device=a_mic.monitor >/dev/null & pids+=($!)
sleep 0.5
latency=$(pactl list sources | awk '/Name: a_mic.monitor/ {on = 1} on && /Latency:/ {print $0; exit}')
run "with a client recording A's microphone at 1 ms latency (${latency## }):"
