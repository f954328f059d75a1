#!/usr/bin/env bash
# Every test on a fresh machine: installs what is needed, then runs the suite
# in the plain build and again under AddressSanitizer + UndefinedBehaviorSanitizer,
# the sound-library tests under ThreadSanitizer, and each fuzz target for a
# bounded number of runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

echo "== plain build"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
ctest --test-dir "$root/build" --output-on-failure --timeout 600 -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
  -DDRAVIK_SANITIZE=address,undefined -DDRAVIK_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure --timeout 600 -j "$jobs"

echo "== ThreadSanitizer (sound library)"
"$root/scripts/build.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug \
  -DDRAVIK_SANITIZE=thread -DDRAVIK_BUILD_BENCHMARKS=OFF -DDRAVIK_BUILD_HOST=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" --output-on-failure --timeout 600 -j "$jobs" -L macaudio

echo "== fuzz targets (clang, libFuzzer + ASan/UBSan, bounded runs)"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=Debug \
  -DDRAVIK_BUILD_FUZZERS=ON -DDRAVIK_SANITIZE=address,undefined \
  -DDRAVIK_BUILD_TESTS=OFF -DDRAVIK_BUILD_BENCHMARKS=OFF -DDRAVIK_BUILD_HOST=OFF
shopt -s nullglob
for fuzzer in "$root"/build-fuzz/fuzz/*_fuzzer; do
  corpus="$root/build-fuzz/corpus/$(basename "$fuzzer")"
  mkdir -p "$corpus"
  echo "-- $(basename "$fuzzer")"
  ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$fuzzer" -runs="${DRAVIK_FUZZ_RUNS:-200000}" -max_total_time="${DRAVIK_FUZZ_SECONDS:-90}" -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
done
echo "all test stages passed"
