#!/usr/bin/env bash
# A conference of N dravik endpoints through rtpengine as a selective
# forwarding unit, on loopback: every endpoint publishes one stream and
# subscribes to the N-1 others (rtpengine's ng protocol, scripts/sfu_ng.py,
# with SDP offers and answers). The endpoints protect each frame end to end
# with SFrame (--e2e sframe), so rtpengine forwards voice it cannot read,
# and each hop with SRTP (--protect srtp, SDES keys in the SDP files, one
# key per leg and direction; AES_CM_128_HMAC_SHA1_80 up for its 10-byte
# tag) or with nothing (SFU_HOP=none). Each endpoint's microphone is a tone
# of its own; scripts/sfu_check.py then tells who heard whom, the uplink and
# downlink, and (with a capture) that the server's traffic carried no voice
# in the clear: under SRTP no datagram shows an endpoint's KID, under none
# every relayed datagram carries an SFrame frame.
#
# rtpengine runs in userspace only (--table=-1, no kernel module), in the
# foreground, bound to 127.0.0.1 alone (its media interface and ng port),
# with no configuration file; it is ended by its PID. Installs nothing: the
# packages come from scripts/packages.txt.
#
# usage: sfu-conference.sh N SECONDS
#   DRAVIK         the dravik binary (default: build/host/dravik)
#   SFU_OUT        where the reports, recordings and capture go (default: a new temporary directory)
#   SFU_BASE_PORT  the first of the 4 N^2 + 100 loopback ports used (default: the first span of them
#                  found free, from a start drawn from the process id)
#   SFU_CAPTURE=0  no capture of the server's traffic (default 1 when run as root and dumpcap exists)
#   SFU_HOP        srtp (default) or none: the protection of each hop
#   SFU_OPTIONS    further options for every endpoint (e.g. --opus-bitrate 8000)
#   SFU_PROBE=1    endpoints 0 and 1 click (--probe) and the others are silent, in place of the
#                  tones: who heard whom by the streams played, and the two's mouth-to-ear delay
# exit 0: every endpoint heard every other; 1: a check failed; 77: cannot run here.
set -euo pipefail
n=${1:?usage: sfu-conference.sh N SECONDS}
seconds=${2:?usage: sfu-conference.sh N SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
dravik=${DRAVIK:-$here/../build/host/dravik}
out=${SFU_OUT:-$(mktemp -d /tmp/dravik-sfu-XXXXXX)}
base=${SFU_BASE_PORT:-$((20000 + ($$ % 10) * 1200))}

skip() {
  echo "SKIP: $*"
  exit 77
}
command -v rtpengine >/dev/null || skip "rtpengine is not installed (scripts/install-deps.sh)"
command -v python3 >/dev/null || skip "python3 is not installed"
[ -x "$dravik" ] || skip "no dravik binary at $dravik"
[ "$n" -ge 2 ] && [ "$n" -le 16 ] || { echo "N: 2 to 16"; exit 2; }
hop=${SFU_HOP:-srtp}
[ "$hop" = srtp ] || [ "$hop" = none ] || { echo "SFU_HOP: srtp or none"; exit 2; }
read -r -a extra <<<"${SFU_OPTIONS:-}"

# Two ports (RTP, RTCP) for each published stream and each of every
# subscription's N-1, with room to spare; then the endpoints'.
span=$((4 * n * n + 100))
if [ -z "${SFU_BASE_PORT:-}" ]; then
  base=$(python3 "$here/sfu_ng.py" "$base" --free "$span") || skip "no $span free loopback ports below 32768"
fi
ng_port=$base
media_min=$((base + 10))
media_max=$((media_min + 4 * n * n + 40))
first_endpoint=$((media_max + 10))
capture=${SFU_CAPTURE:-1}
[ "$(id -u)" -eq 0 ] && command -v dumpcap >/dev/null || capture=0

mkdir -p "$out"
rm -f "$out/sfu.pcap" "$out"/e*.out "$out"/e*.wav "$out"/e*.offer "$out"/e*.answer "$out"/e*.streams
pids=()
rtpengine_pid=
capture_pid=
teardown() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null && wait "$capture_pid" 2>/dev/null
  [ -n "$rtpengine_pid" ] && kill "$rtpengine_pid" 2>/dev/null && wait "$rtpengine_pid" 2>/dev/null
}
trap teardown EXIT
trap 'exit 1' INT TERM

rtpengine --config-file=none --table=-1 --interface=127.0.0.1 --listen-ng="127.0.0.1:$ng_port" \
  --port-min="$media_min" --port-max="$media_max" --foreground --log-stderr --log-level=5 \
  >"$out/rtpengine.log" 2>&1 &
rtpengine_pid=$!
python3 "$here/sfu_ng.py" "$ng_port" --ping || { cat "$out/rtpengine.log"; echo "rtpengine did not answer"; exit 1; }
# Nothing but loopback: every socket rtpengine holds is on 127.0.0.1.
if command -v ss >/dev/null; then
  bound=$(ss -Huanp | grep "pid=$rtpengine_pid," | awk '{print $4}' | grep -v '^127\.0\.0\.1:' || true)
  [ -z "$bound" ] || { echo "rtpengine bound beyond loopback: $bound"; exit 1; }
fi

if [ "$hop" = srtp ]; then
  python3 "$here/sfu_ng.py" "$ng_port" --reserve "$n" "$first_endpoint" "$out/publish-ports"
else
  python3 "$here/sfu_ng.py" "$ng_port" "$n" "$first_endpoint" "$out/publish-ports"
fi
mapfile -t publish <"$out/publish-ports"

if [ "$capture" = 1 ]; then
  dumpcap -q -i lo -f "udp and portrange $media_min-$media_max" -w "$out/sfu.pcap" >"$out/dumpcap.log" 2>&1 &
  capture_pid=$!
  for _ in $(seq 100); do grep -q "Capturing on" "$out/dumpcap.log" 2>/dev/null && break; sleep 0.05; done
  [ -s "$out/sfu.pcap" ] || sleep 0.5
fi

key="$out/call.key"
(umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$key")
tones=()
for ((i = 0; i < n; i++)); do tones+=($((300 + 170 * i))); done
for ((i = 0; i < n; i++)); do
  if [ "$hop" = srtp ]; then
    protection=(--protect srtp --srtp-suite AES_CM_128_HMAC_SHA1_80 --sdp-out "$out/e$i.offer"
      --sdp-in "$out/e$i.answer" --sdp-streams "$out/e$i.streams")
  else
    protection=(--protect none)
  fi
  # Each tone 18 dB down (-30 dBFS, a talker's level), so that a mix of many does not clip: a
  # clipped mix of tones 170 Hz apart holds intermodulation lines at every tone's frequency, and
  # each endpoint's canceller would take its own tone for their echo.
  microphone=(--sim-tone "${tones[$i]}" --gain -18)
  if [ "${SFU_PROBE:-0}" = 1 ]; then
    # Two click, the others stay silent: a mix of several clickers could pair a click with another's stamp.
    microphone=()
    [ "$i" -lt 2 ] && microphone=(--probe)
  fi
  "$dravik" call --simulated --quiet --seconds "$seconds" --listen "127.0.0.1:$((first_endpoint + 2 * i))" \
    --peer "127.0.0.1:${publish[$i]}" --key-file "$key" --e2e sframe "${protection[@]}" "${extra[@]}" \
    "${microphone[@]}" --record "$out/e$i.wav" >"$out/e$i.out" 2>&1 &
  pids+=($!)
done
if [ "$hop" = srtp ]; then
  # Each endpoint writes its offer as it starts; the server then takes them.
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 400); do [ -s "$out/e$i.offer" ] && break; sleep 0.025; done
    [ -s "$out/e$i.offer" ] || { echo "endpoint $i wrote no offer"; exit 1; }
  done
  python3 "$here/sfu_ng.py" "$ng_port" --srtp "$n" "$first_endpoint" "$out"
fi
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
pids=()
python3 "$here/sfu_ng.py" "$ng_port" --delete || true
if [ -n "$capture_pid" ]; then
  sleep 0.3
  kill "$capture_pid" 2>/dev/null
  wait "$capture_pid" 2>/dev/null || true
  capture_pid=
fi
[ "$status" -eq 0 ] || { echo "an endpoint failed"; cat "$out"/e*.out; exit 1; }
echo "results in $out"
SFU_SECONDS=$seconds SFU_HOP=$hop python3 "$here/sfu_check.py" "$out" "$n" "${tones[@]}"
