#!/usr/bin/env bash
# Mouth-to-ear delay of two endpoints on loopback (simulated devices, real
# time, --probe), for several call set-ups side by side: each round runs
# every set-up once, in turn, so that the machine's load falls on all of
# them alike. Prints each run's probe and sent lines, then per set-up the
# median over the runs of the endpoints' medians and p95s, and the sent
# bit rate, then per set-up the stage table: each stage's mean over the
# runs of the endpoints' means (so the stages add up to the last row).
#
#   bash scripts/delay_probe.sh BUILD_DIR [ROUNDS] [SECONDS]
#   DELAY_PROBE_SETUPS='name|args;name|args' bash scripts/delay_probe.sh build
set -euo pipefail
dravik=${1:?usage: delay_probe.sh BUILD_DIR [ROUNDS] [SECONDS]}/host/dravik
rounds=${2:-5}
seconds=${3:-6}
setups=${DELAY_PROBE_SETUPS:-"defaults|;frame10-period256|--frame 10 --period 256;l16-plain|--codec l16 --no-echo-cancel --no-denoise;l16-plain-frame10-period256|--codec l16 --no-echo-cancel --no-denoise --frame 10 --period 256"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/key"
chmod 600 "$work/key"

port_a=$((20000 + RANDOM % 10000))
IFS=';' read -r -a list <<<"$setups"
for round in $(seq 1 "$rounds"); do
  for entry in "${list[@]}"; do
    name=${entry%%|*}
    args=${entry#*|}
    a=$port_a
    b=$((port_a + 1))
    port_a=$((port_a + 2))
    # shellcheck disable=SC2086
    "$dravik" call --simulated --quiet --seconds "$seconds" --listen "127.0.0.1:$a" --peer "127.0.0.1:$b" \
      --key-file "$work/key" --probe $args >"$work/$name.$round.a" 2>&1 &
    pa=$!
    # shellcheck disable=SC2086
    "$dravik" call --simulated --quiet --seconds "$seconds" --listen "127.0.0.1:$b" --peer "127.0.0.1:$a" \
      --key-file "$work/key" --probe $args >"$work/$name.$round.b" 2>&1 &
    pb=$!
    wait "$pa" || echo "$name round $round: endpoint A failed"
    wait "$pb" || echo "$name round $round: endpoint B failed"
    for e in a b; do
      echo "$name #$round$e: $(grep -h '^mouth-to-ear:' "$work/$name.$round.$e")"
    done
  done
done

median() { sort -n | awk '{v[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
echo
printf '%-32s %10s %10s %12s\n' setup median p95 kbit/s
for entry in "${list[@]}"; do
  name=${entry%%|*}
  med=$(cat "$work/$name".*.? | sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' | median)
  p95=$(cat "$work/$name".*.? | sed -n 's/.*p95 \([0-9.]*\) ms.*/\1/p' | median)
  rate=$(cat "$work/$name".*.? | sed -n 's/.*, \([0-9.]*\) kbit\/s per stream.*/\1/p' | median)
  printf '%-32s %10s %10s %12s\n' "$name" "$med" "$p95" "$rate"
done
for entry in "${list[@]}"; do
  name=${entry%%|*}
  echo
  echo "$name, delay by stage (ms, mean over the runs):"
  cat "$work/$name".*.? | awk '
    /^delay by stage:/ { table = 1; next }
    table && /^  / { name = substr($0, 3, 18); sub(/ +$/, "", name); value = $(NF - 2)
                     if (!(name in sum)) order[++rows] = name; sum[name] += value; count[name]++; next }
    { table = 0 }
    END { for (i = 1; i <= rows; ++i) printf "  %-18s %7.2f\n", order[i], sum[order[i]] / count[order[i]] }'
done
