#!/bin/sh
# Builds every test program with AddressSanitizer and UndefinedBehaviorSanitizer
# (MORVELIN_ASAN) in a build directory of its own and runs the whole test
# suite there; any report fails the run. Then the ThreadSanitizer run
# (scripts/tsan_check.sh) unless --no-tsan is given.
#   scripts/sanitize_check.sh [--no-tsan] [build-dir]   (default: build-asan)
# Takes long (a second full build): run it before merging changes to threads,
# memory handling or file readers, and at least weekly; see README.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
tsan=1
if [ "${1:-}" = "--no-tsan" ]; then
  tsan=0
  shift
fi
build=${1:-"$src/build-asan"}
jobs=${MORVELIN_JOBS:-2}

. "$src/scripts/sanitizer_env.sh"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMORVELIN_ASAN=ON -DMORVELIN_BUILD_BENCH=OFF >/dev/null
run cmake --build "$build" -j "$jobs"

# Leaks count too, except those of libraries we do not build (scripts/lsan.supp).
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 abort_on_error=0 detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$src/scripts/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
run ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [ $tsan = 1 ]; then
  "$src/scripts/tsan_check.sh"
fi
echo "sanitize_check: no reports"
