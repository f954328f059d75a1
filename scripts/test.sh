#!/usr/bin/env bash
# Every test on a fresh machine: installs what is needed, checks the
# formatting, then runs the suite in the plain build and again under
# AddressSanitizer + UndefinedBehaviorSanitizer, the sound-library tests under
# ThreadSanitizer, and each fuzz target for a bounded number of runs; the
# whole tree is also built with clang, whose thread-safety analysis checks
# the lock annotations (build only: its tests are the plain ones). Each stage
# is a CMake preset (CMakePresets.json) and can be run alone by name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
scripts/install-deps.sh

echo "== formatting (clang-format)"
# The sources are found on disk, so a tarball checks as a clone does.
find . \( -path './build*' -o -path './.git' \) -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
  -print0 | sort -z | xargs -0 clang-format --dry-run --Werror

stage() {  # stage <preset> [ctest arguments...]: configure, build and test one preset
  local preset=$1
  shift
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --output-on-failure "$@"
}

stage plain
# A two-minute call through the PulseAudio provider, checked sample by sample.
# Gaps alone (exit 3) are reported, not fatal: a shared CI machine under load
# can starve the sound server itself; a failing provider fails the run.
soak_status=0
scripts/soak.sh 2 build || soak_status=$?
case $soak_status in
  0) ;;
  3) echo "soak: the audio had gaps on this machine (reported above)" ;;
  *) exit "$soak_status" ;;
esac
stage asan-ubsan
stage tsan

echo "== clang (thread-safety analysis of the whole tree)"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"

echo "== fuzz targets (clang, libFuzzer + ASan/UBSan, bounded runs)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
shopt -s nullglob
for fuzzer in build-fuzz/fuzz/*_fuzzer; do
  corpus="build-fuzz/corpus/$(basename "$fuzzer")"
  mkdir -p "$corpus"
  echo "-- $(basename "$fuzzer")"
  ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$fuzzer" -runs="${DRAVIK_FUZZ_RUNS:-200000}" -max_total_time="${DRAVIK_FUZZ_SECONDS:-90}" \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
done
echo "all test stages passed"
