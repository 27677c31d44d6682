#!/usr/bin/env bash
# Start-up time of the desktop program: from launch to its window being mapped
# on a virtual X server, measured from outside (the program has no option for
# it). Prints each run's wall time and the CPU time the program had used by
# then (the fairer figure on a busy machine), and the medians.
#   bench/startup_time.sh [build-dir] [runs]     (default build/, 5 runs)
# Needs xvfb-run and xwininfo (x11-utils).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"

if [ -z "${MORVELIN_STARTUP_INSIDE:-}" ]; then
  # A display number away from :99, where concurrent xvfb-run -a calls collide.
  exec env MORVELIN_STARTUP_INSIDE=1 xvfb-run -a -n $((100 + RANDOM % 400)) -s "-screen 0 1280x800x24" \
    bash "$0" "$build" "$runs"
fi

program="$build/bin/morvelin"
ticks_per_s=$(getconf CLK_TCK)
times=()
cpus=()
for run in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  (cd / && exec "$program") &
  pid=$!
  shown=""
  for _ in $(seq 1 6000); do
    if xwininfo -name MORVELIN 2>/dev/null | grep -q IsViewable; then
      shown=$(date +%s%N)
      # utime + stime of the program, in clock ticks (fields 14 and 15).
      cpu_ms=$(awk -v t="$ticks_per_s" '{print int(($14 + $15) * 1000 / t)}' "/proc/$pid/stat")
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$shown" ] || { echo "run $run: no window" >&2; exit 1; }
  ms=$(( (shown - start) / 1000000 ))
  echo "run $run: ${ms} ms wall, ${cpu_ms} ms CPU"
  times+=("$ms")
  cpus+=("$cpu_ms")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo "median launch-to-window: $(median "${times[@]}") ms wall, $(median "${cpus[@]}") ms CPU over $runs runs"
