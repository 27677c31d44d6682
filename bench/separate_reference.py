#!/usr/bin/env python3
"""Times the reference PyTorch implementation (facebookresearch/demucs v4) on
the benchmark input, for side-by-side figures with bench_separate.

Needs Debian's python3-torch and a demucs checkout (with einops, plus
julius/openunmix/omegaconf/dora, which demucs only imports) on PYTHONPATH;
bench/separate_bench.sh prepares that in a temporary folder. Nothing of it is
part of this repository.

usage: separate_reference.py MODEL.th SECONDS [THREADS] [OVERLAP]
Prints one JSON line: seconds of audio, wall time of apply_model, threads,
peak RSS right after apply_model. Every finished segment logs a line to stderr
(elapsed seconds, CPU seconds, peak RSS so far) so that long runs can be
compared before they end.
"""
import json
import os
import resource
import sys
import time

import numpy as np
import torch


def signal(n):
    # The fixture signal of the separation tests, any length.
    t = np.arange(n) / 44100.0
    env = 0.6 + 0.4 * np.sin(2 * np.pi * 0.37 * t)
    left = env * (0.10 * np.sin(2 * np.pi * 55 * t) + 0.08 * np.sin(2 * np.pi * 220.5 * t + 0.5)
                  + 0.06 * np.sin(2 * np.pi * 1234.5 * t + 1.0) + 0.04 * np.sin(2 * np.pi * 4410 * t + 2.0))
    right = env * (0.10 * np.sin(2 * np.pi * 82.5 * t + 0.25) + 0.08 * np.sin(2 * np.pi * 330 * t + 0.75)
                   + 0.06 * np.sin(2 * np.pi * 987 * t + 1.5) + 0.04 * np.sin(2 * np.pi * 6000 * t + 2.5))
    g = np.random.default_rng(20240601).standard_normal((2, n))
    return (np.stack([left, right]) + 0.03 * g).astype(np.float32)


def peak_rss_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    model_path, seconds = sys.argv[1], float(sys.argv[2])
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    overlap = float(sys.argv[4]) if len(sys.argv) > 4 else 0.25
    torch.set_num_threads(threads)
    import demucs.states
    import demucs.apply
    model = demucs.states.load_model(model_path)
    mix = torch.from_numpy(signal(int(round(seconds * 44100))))
    start = time.perf_counter()
    t0 = os.times()
    cpu0 = t0.user + t0.system
    segments = [0]

    def log(record):
        if record["state"] == "end":
            segments[0] += 1
            t = os.times()
            print(f"segment {segments[0]} elapsed {time.perf_counter() - start:.1f} cpu {t.user + t.system - cpu0:.1f} "
                  f"peak_rss_kb {peak_rss_kb()}", file=sys.stderr, flush=True)

    out = demucs.apply.apply_model(model, mix[None], shifts=0, split=True, overlap=overlap,
                                   transition_power=1.0, progress=False, device="cpu", callback=log)
    wall = time.perf_counter() - start
    cpu = os.times()
    print(json.dumps({"impl": "reference", "audio_seconds": seconds, "apply_seconds": round(wall, 2),
                      "cpu_seconds": round(cpu.user + cpu.system - cpu0, 2), "threads": threads, "overlap": overlap,
                      "segments": segments[0], "out_shape": list(out.shape), "peak_rss_kb": peak_rss_kb()}))


if __name__ == "__main__":
    main()
