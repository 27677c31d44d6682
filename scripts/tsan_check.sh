#!/bin/sh
# Builds the concurrent mixer test with ThreadSanitizer in a build directory
# of its own and runs it; any report fails the run.
#   scripts/tsan_check.sh [build-dir]     (default: build-tsan beside the sources)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-tsan"}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVELIN_TSAN=ON -DMORVELIN_BUILD_GUI=OFF -DMORVELIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target test_mixer_tsan

# exitcode: a report makes the run fail even when the test itself passes.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# Newer kernels randomise mappings beyond what GCC 12's TSan accepts; run
# without address randomisation where setarch allows it.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$build/bin/test_mixer_tsan"
fi
exec "$build/bin/test_mixer_tsan"
