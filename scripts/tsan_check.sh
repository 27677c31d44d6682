#!/bin/sh
# ThreadSanitizer run over the program's thread hand-overs: the mixer read by
# the audio callback while controls change, the player's callback hand-over,
# the separation worker's and the MIDI worker's cancel, the MIDI export's
# threads sharing the model windows (held stems and stems read when their
# turn comes), and the separator's cancel flag and
# one-run-at-a-time guard. Everything is built with
# -fsanitize=thread (MORVELIN_TSAN) in a build directory of its own; any
# report fails the run.
#   scripts/tsan_check.sh [build-dir]     (default: build-tsan beside the sources)
# In a fresh clone it first installs what the build needs (setup.sh --deps-only).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$src/build-tsan"}
jobs=${MORVELIN_JOBS:-2}

. "$src/scripts/sanitizer_env.sh"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVELIN_TSAN=ON -DMORVELIN_BUILD_BENCH=OFF >/dev/null
run cmake --build "$build" -j "$jobs" --target test_mixer_tsan test_mixer test_player test_separation_worker \
  test_midi_worker test_separator test_midi_export

# exitcode: a report makes the run fail even when the test itself passes.
# LibTorch, Qt and ONNX Runtime are not instrumented; their own internals
# are left out (scripts/tsan.supp), never our code's accesses. One compute
# thread: OpenMP's barriers are invisible to TSan.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$src/scripts/tsan.supp"
export OMP_NUM_THREADS=1 QT_QPA_PLATFORM=offscreen

echo "== test programs"
run "$build/bin/test_mixer_tsan"
run "$build/bin/test_mixer"
run "$build/bin/test_player"
run "$build/bin/test_separation_worker" --gtest_filter='*Cancel*:*Runs*'
run "$build/bin/test_midi_worker" --gtest_filter='*Cancel*:*Destroying*'
run "$build/bin/test_separator" --gtest_filter='*Cancel*:*SecondCall*'
run "$build/bin/test_midi_export" --gtest_filter='*SharedWindows*:*TurnComes*'
echo "tsan_check: no reports"
