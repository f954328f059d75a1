#!/usr/bin/env bash
# One benchmark command: builds the benchmarks (CMake preset "bench":
# Release, build-bench/), runs every program with its peers interleaved in
# the same process (Google Benchmark's random interleaving of repetitions,
# medians), pinned to one core where taskset can, and prints one table:
# path, ours, peer, ratio, goal, met. The raw JSON stays in
# build-bench/bench-results/.
#
#   bash scripts/bench.sh                      # everything, a few minutes
#   DRAVIK_BENCH_CPU=3 bash scripts/bench.sh   # pin to core 3
#   DRAVIK_BENCH_REPETITIONS=9 bash scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${DRAVIK_BENCH_REPETITIONS:-9}
min_time=${DRAVIK_BENCH_MIN_TIME:-0.05}
# OpenSSL's capability mask that turns off its AES-NI path (leaving vpaes).
openssl_no_aesni='~0x200000200000000'

echo "building (preset bench) ..." >&2
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null

bin=build-bench/bench
out=build-bench/bench-results
rm -rf "$out"
mkdir -p "$out"

# The core to pin to: DRAVIK_BENCH_CPU, else the idlest one over half a
# second of those this process may use, other than core 0, which takes most
# interrupts (the last one if /proc/stat is not there). The sound benchmark
# gets that core and its neighbour, since its contended figures need the host
# thread on a core of its own.
idlest_cpu() {
  local before after
  before=$(grep '^cpu[0-9]' /proc/stat) || return 1
  sleep 0.5
  after=$(grep '^cpu[0-9]' /proc/stat) || return 1
  paste <(echo "$before") <(echo "$after") |
    awk -v allowed=",$1," '{ n = NF / 2; id = substr($1, 4);
      if (index(allowed, "," id ",") == 0 || (id == 0 && allowed != ",0,")) next;
      idle = ($(n + 5) + $(n + 6)) - ($5 + $6);
      if (best == "" || idle > most) { best = id; most = idle } } END { print best }'
}
pin=()
pin_two=()
pinned="not pinned (taskset not found)"
if command -v taskset >/dev/null 2>&1; then
  allowed=$(taskset -cp $$ | sed 's/.*: //')
  list=$(echo "$allowed" | tr ',' '\n' | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); ++c) print c }' | paste -sd,)
  last=$(echo "$list" | tr ',' '\n' | sort -n | tail -1)
  cpu=${DRAVIK_BENCH_CPU:-$(idlest_cpu "$list" || echo "$last")}
  cpu=${cpu:-$last}
  other=$((cpu < last ? cpu + 1 : cpu - 1))
  if taskset -c "$cpu" true 2>/dev/null; then
    pin=(taskset -c "$cpu")
    pinned="core $cpu"
    if taskset -c "$cpu,$other" true 2>/dev/null; then
      pin_two=(taskset -c "$cpu,$other")
      pinned="core $cpu (sound_bench: cores $cpu,$other)"
    fi
  fi
fi

# run NAME PROGRAM [extra flags...]: PROGRAM's JSON to $out/NAME.json.
run() {
  local name=$1 program=$2
  shift 2
  if [[ ! -x $bin/$program ]]; then
    echo "skipping $name: $program was not built (peer library missing)" >&2
    return
  fi
  echo "running $name ..." >&2
  "${pinning[@]}" "$bin/$program" --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_min_time="$min_time" --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    "$@" >"$out/$name.log" 2>&1 || echo "warning: $program exited with an error (see $out/$name.log)" >&2
}

pinning=("${pin[@]}")
run fft fft_bench --benchmark_filter='BM_(dravik|fftw|kissfft)_fft'
run resampler resampler_bench
run dsp dsp_bench
run rings rings_bench
run filter filter_bench
# Ours with the table rounds against OpenSSL without AES-NI, then ours with
# the hardware rounds against OpenSSL with AES-NI.
OPENSSL_ia32cap=$openssl_no_aesni run crypt_no_aesni crypt_bench \
  --benchmark_filter='BM_openssl|BM_ours_(en|de)crypt/[0-9]+/[0-9]+/0$'
(unset OPENSSL_ia32cap; run crypt_aesni crypt_bench --benchmark_filter='BM_openssl|BM_ours_(en|de)crypt/[0-9]+/[0-9]+/[12]$')
pinning=("${pin_two[@]:-${pin[@]}}")
run sound sound_bench

python3 scripts/bench_table.py "$out" "$pinned" "$openssl_no_aesni"
