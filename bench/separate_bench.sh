#!/usr/bin/env bash
# Side-by-side whole-run benchmark of the separation: bench_separate (this
# program's engine) and the reference PyTorch implementation on the same
# input, weights, overlap (0.25, shifts 0) and thread count.
#
# usage: bench/separate_bench.sh BUILD_DIR REFERENCE_PYTHONPATH [SECONDS...]
#   BUILD_DIR             a build tree holding bin/bench_separate
#   REFERENCE_PYTHONPATH  a folder with a demucs v4 checkout's `demucs`
#                         package and einops (plus julius, openunmix, tqdm,
#                         omegaconf and dora, which demucs only imports; stubs
#                         do); kept outside this repository
# Environment: MODEL (default ../shared/fixtures/demucs/htdemucs_6s_random.th),
#   THREADS (2), PYTHON (/usr/bin/python3 with Debian's python3-torch),
#   REFERENCE_LD_LIBRARY_PATH (e.g. an OpenBLAS folder for the reference),
#   OUT (folder for logs, default a fresh temporary folder).
# Both run at the same time, so that a shared machine's load hits them alike.
# Each run writes <impl>_<seconds>.json (summary) and .log (one line per
# segment: elapsed, CPU seconds, peak RSS so far; then /usr/bin/time -v).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?build dir}"
refpath="${2:?reference PYTHONPATH}"
shift 2
lengths=("$@")
[ ${#lengths[@]} -gt 0 ] || lengths=(60 600)
model="${MODEL:-$here/../../shared/fixtures/demucs/htdemucs_6s_random.th}"
threads="${THREADS:-2}"
python="${PYTHON:-/usr/bin/python3}"
out="${OUT:-$(mktemp -d /tmp/separate_bench.XXXXXX)}"
mkdir -p "$out"

for s in "${lengths[@]}"; do
  /usr/bin/time -v "$build/bin/bench_separate" "$model" "$s" --threads "$threads" --overlap 0.25 --shifts 0 \
    > "$out/morvelin_$s.json" 2> "$out/morvelin_$s.log" &
  ours=$!
  LD_LIBRARY_PATH="${REFERENCE_LD_LIBRARY_PATH:-}" PYTHONPATH="$refpath" /usr/bin/time -v \
    "$python" "$here/separate_reference.py" "$model" "$s" "$threads" 0.25 \
    > "$out/reference_$s.json" 2> "$out/reference_$s.log" &
  ref=$!
  wait "$ours" "$ref"
  for impl in morvelin reference; do
    printf '%-9s %5ss: ' "$impl" "$s"
    cat "$out/${impl}_$s.json"
    grep -E "Elapsed|Maximum resident|User time|System time" "$out/${impl}_$s.log" | tr -s '\t ' ' '
  done
done
echo "logs in $out"
