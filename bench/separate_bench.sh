#!/usr/bin/env bash
# Side-by-side whole-run benchmark of the separation: bench_separate (this
# program's engine) and the reference PyTorch implementation (demucs v4) on
# the same input, weights, overlap (0.25, shifts 0) and thread count, one
# after the other, then the ratio of their times.
#
# usage: bench/separate_bench.sh BUILD_DIR DEMUCS_SRC [SECONDS...]
#   BUILD_DIR   a build tree holding bin/bench_separate
#   DEMUCS_SRC  a checkout of facebookresearch/demucs (v4), kept outside this
#               repository; its `demucs` package is put on the reference's
#               path from a temporary folder, with small stand-ins for the
#               modules demucs only imports (dora, julius, openunmix,
#               omegaconf) and, unless Python finds einops, EINOPS_SRC.
# Environment:
#   EINOPS_SRC  a checkout of arogozhnikov/einops (used when einops is not
#               installed; demucs' transformer calls its rearrange)
#   MODEL       weights (default ../shared/fixtures/demucs/htdemucs_6s_random.th)
#   THREADS     thread count of both (default: ours picks its own default, the
#               reference gets the cores available)
#   PYTHON      /usr/bin/python3 with Debian's python3-torch
#   REFERENCE_LD_LIBRARY_PATH  e.g. an OpenBLAS folder, for the reference only
#   TOGETHER=1  run both at the same time instead of one after the other
#   OUT         folder for logs (default a fresh temporary folder)
# Each run writes <impl>_<seconds>.json (summary) and .log (one line per
# segment: elapsed, CPU seconds, peak RSS so far; then /usr/bin/time -v).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?build dir}" && pwd)"
demucs_src="$(cd "${2:?demucs checkout}" && pwd)"
shift 2
lengths=("$@")
[ ${#lengths[@]} -gt 0 ] || lengths=(60)
model="$(cd "$here/.." && realpath "${MODEL:-../shared/fixtures/demucs/htdemucs_6s_random.th}")"
cores="$(nproc)"
python="${PYTHON:-/usr/bin/python3}"
out="${OUT:-$(mktemp -d /tmp/separate_bench.XXXXXX)}"
mkdir -p "$out"

# The reference's import path, outside the repository.
ref="$out/pythonpath"
mkdir -p "$ref/dora" "$ref/julius" "$ref/openunmix" "$ref/omegaconf"
ln -sfn "$demucs_src/demucs" "$ref/demucs"
printf 'def fatal(*a, **k):\n    raise SystemExit(" ".join(map(str, a)))\n\ndef bold(x):\n    return x\n' > "$ref/dora/log.py"
: > "$ref/dora/__init__.py"
: > "$ref/julius/__init__.py"
: > "$ref/openunmix/__init__.py"
printf 'def wiener(*a, **k):\n    raise NotImplementedError\n' > "$ref/openunmix/filtering.py"
printf 'class OmegaConf:\n    pass\n' > "$ref/omegaconf/__init__.py"
if ! "$python" -c "import einops" 2>/dev/null; then
  [ -n "${EINOPS_SRC:-}" ] || { echo "einops is missing: set EINOPS_SRC to a checkout of it" >&2; exit 2; }
  ln -sfn "$(cd "$EINOPS_SRC" && pwd)/einops" "$ref/einops"
fi
"$python" -c "import tqdm" 2>/dev/null || printf 'def tqdm(x, **k):\n    return x\n' > "$ref/tqdm.py"

blas="$(readlink -f /usr/lib/x86_64-linux-gnu/libblas.so.3 2>/dev/null || echo unknown)"
echo "cores $cores; system BLAS (alternatives): $blas; reference LD_LIBRARY_PATH: ${REFERENCE_LD_LIBRARY_PATH:-none}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

run_ours() {
  local s="$1"
  /usr/bin/time -v "$build/bin/bench_separate" "$model" "$s" --threads "${THREADS:-0}" --overlap 0.25 --shifts 0 \
    > "$out/morvelin_$s.json" 2> "$out/morvelin_$s.log"
}
run_reference() {
  local s="$1"
  (cd /tmp && LD_LIBRARY_PATH="${REFERENCE_LD_LIBRARY_PATH:-}" PYTHONPATH="$ref" /usr/bin/time -v \
    "$python" "$here/separate_reference.py" "$model" "$s" "${THREADS:-$cores}" 0.25 \
    > "$out/reference_$s.json" 2> "$out/reference_$s.log")
}
field() { grep -o "\"$2\": [0-9.]*" "$1" | head -1 | cut -d' ' -f2; }

for s in "${lengths[@]}"; do
  if [ "${TOGETHER:-0}" = 1 ]; then
    run_ours "$s" & ours=$!
    run_reference "$s" & refpid=$!
    wait "$ours" "$refpid"
  else
    run_ours "$s"
    run_reference "$s"
  fi
  for impl in morvelin reference; do
    printf '%-9s %5ss: ' "$impl" "$s"
    cat "$out/${impl}_$s.json"
    grep -E "Elapsed|Maximum resident|User time|System time" "$out/${impl}_$s.log" | tr -s '\t ' ' '
  done
  ours_t="$(field "$out/morvelin_$s.json" apply_seconds)"
  ref_t="$(field "$out/reference_$s.json" apply_seconds)"
  ours_c="$(field "$out/morvelin_$s.json" cpu_seconds)"
  ref_c="$(field "$out/reference_$s.json" cpu_seconds)"
  "$python" -c "print('ratio %ss: reference/ours wall %.2fx, CPU %.2fx' % ('$s', $ref_t / $ours_t, $ref_c / $ours_c))"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "logs in $out"
