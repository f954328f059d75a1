#!/usr/bin/env bash
# Three dravik endpoints in network namespaces of their own, on a bridge in a
# fourth one. Each endpoint's link to the bridge is a vde wire through
# wirefilter, which delays what the endpoint sends by 40 +- 15 ms (uniform);
# nftables in each endpoint's namespace drops 5 % of the datagrams it
# receives, at random, and counts them. Addresses come from 198.18.0.0/15
# only, IPv6 is off, and nothing leaves the namespaces.
#
# Phase 1: a 30 s three-party Opus call, each endpoint's microphone a tone of
# its own. Phase 2: two-party calls with the latency probe: one with the
# default options, or, for measurements, DRAVIK_PROBE_ROUNDS rounds of each
# set-up of DRAVIK_PROBE_SETUPS ("name|options;name|options"), taken in turn.
#
# usage: impaired_call.sh DRAVIK OUTDIR    (exit 77: cannot run here, with the reason)
set -euo pipefail
dravik=$1
out=$2
seconds=${DRAVIK_IMPAIRED_SECONDS:-30}
probe_seconds=${DRAVIK_PROBE_SECONDS:-20}
probe_rounds=${DRAVIK_PROBE_ROUNDS:-1}
probe_setups=${DRAVIK_PROBE_SETUPS:-"defaults|"}

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
for tool in ip nft vde_switch wirefilter; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done

tag="dvk$$"
hub="$tag-hub"
work=$(mktemp -d /tmp/dravik-impaired-XXXXXX)
pids=()

teardown() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  sleep 0.2
  for ns in "$hub" "$tag-e1" "$tag-e2" "$tag-e3"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 1' INT TERM

ip netns add "$hub" 2>/dev/null || skip "cannot make network namespaces here"
in_ns() { ip netns exec "$1" "${@:2}"; }
# `ip netns exec` remounts /sys for the namespace, which needs / to be a mount
# point of its own (a chroot's root may not be one).
if ! why=$(in_ns "$hub" true 2>&1); then
  skip "cannot enter a network namespace here: $why"
fi
no_ipv6() { in_ns "$1" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6' 2>/dev/null || true; }

no_ipv6 "$hub"
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up

wait_for() {  # wait_for FILE: the file appears (a socket or pid file), within 20 s
  for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "timed out waiting for $1" >&2
  return 1
}

for i in 1 2 3; do
  ns="$tag-e$i"
  ip netns add "$ns"
  no_ipv6 "$ns"
  in_ns "$ns" vde_switch -t "ep$i" -s "$work/a$i" -d -p "$work/a$i.pid"
  in_ns "$hub" vde_switch -t "hub$i" -s "$work/b$i" -d -p "$work/b$i.pid"
  wait_for "$work/a$i/ctl"
  wait_for "$work/b$i/ctl"
  # LR: from the endpoint (left) to the bridge.
  wirefilter -v "$work/a$i:$work/b$i" -d LR40+15U --daemon --pidfile "$work/w$i.pid"
  wait_for "$work/w$i.pid"
  ip -n "$ns" addr add "198.18.0.$i/24" dev "ep$i"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "ep$i" up
  ip -n "$hub" link set "hub$i" master br0
  ip -n "$hub" link set "hub$i" up
  in_ns "$ns" nft -f - <<NFT
table inet impair {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport 5000 numgen random mod 100 < 5 counter drop
  }
}
NFT
done

key="$work/call.key"
(umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$key")
mkdir -p "$out"
tones=(0 500 800 1250)

drops() { in_ns "$tag-e$1" nft list table inet impair | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'; }
reset_drops() { for i in 1 2 3; do in_ns "$tag-e$i" nft reset counters table inet impair >/dev/null; done; }


echo "== phase 1: three endpoints, ${seconds} s"
reset_drops
pids=()
for i in 1 2 3; do
  peers=()
  for j in 1 2 3; do [ "$j" = "$i" ] || peers+=(--peer "198.18.0.$j:5000"); done
  in_ns "$tag-e$i" "$dravik" call --simulated --quiet --seconds "$seconds" --listen "198.18.0.$i:5000" \
    "${peers[@]}" --key-file "$key" --sim-tone "${tones[$i]}" --record "$out/e$i.wav" >"$out/e$i.out" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
pids=()
for i in 1 2 3; do drops "$i" >"$out/e$i.drops"; done
for i in 1 2 3; do echo "-- endpoint $i (dropped on arrival: $(cat "$out/e$i.drops"))"; grep -E "^(sent|peer|rejected in all|playback|cpu)" "$out/e$i.out" || true; done
[ "$status" -eq 0 ] || { echo "an endpoint failed"; cat "$out"/e*.out; exit 1; }

echo "== phase 2: latency probe between endpoints 1 and 2, ${probe_seconds} s"
IFS=';' read -r -a setups <<<"$probe_setups"
for round in $(seq 1 "$probe_rounds"); do
  for entry in "${setups[@]}"; do
    name=${entry%%|*}
    read -r -a options <<<"${entry#*|}"
    reset_drops
    for i in 1 2; do
      in_ns "$tag-e$i" "$dravik" call --simulated --quiet --seconds "$probe_seconds" --listen "198.18.0.$i:5000" \
        --peer "198.18.0.$((3 - i)):5000" --key-file "$key" --probe "${options[@]}" >"$out/probe$i.out" 2>&1 &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    pids=()
    for i in 1 2; do
      echo "$name #$round.$i: $(grep -h "^mouth-to-ear:" "$out/probe$i.out" || true)"
      sed -n '/^delay by stage:/,/^  mouth-to-ear/p' "$out/probe$i.out"
    done
    [ "$status" -eq 0 ] || { echo "a probe endpoint failed"; cat "$out"/probe*.out; exit 1; }
  done
done
echo "impaired call done"
