#!/usr/bin/python3
"""Times torchaudio's resample (lowpass_filter_width=64, other settings at
their defaults) on ten minutes of stereo noise, and, given the path of
bench_resample, runs our resampler on the same job in the same run and prints
the ratio. Machines are shared and noisy: compare within one run only.

    /usr/bin/python3 bench/resample_torchaudio.py --bench build/bin/bench_resample
"""
import argparse
import json
import subprocess
import time

import torch
import torchaudio


def time_torchaudio(seconds, rate_in, rate_out, threads, repeat):
    torch.set_num_threads(threads)
    gen = torch.Generator().manual_seed(7)
    x = torch.rand((2, rate_in * seconds), generator=gen, dtype=torch.float32) - 0.5
    best_wall, best_cpu = float("inf"), float("inf")
    for _ in range(repeat):
        wall0, cpu0 = time.perf_counter(), time.process_time()
        y = torchaudio.functional.resample(x, rate_in, rate_out, lowpass_filter_width=64)
        wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
        best_wall, best_cpu = min(best_wall, wall), min(best_cpu, cpu)
    assert y.shape[-1] == -(-x.shape[-1] * rate_out // rate_in)
    return best_wall, best_cpu


def time_ours(bench, rate_in, rate_out, threads):
    name = f"BM_ResampleTenMinutesStereo/from:{rate_in}/to:{rate_out}/threads:{threads}/"
    out = subprocess.run(
        [bench, f"--benchmark_filter=^{name}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise SystemExit(f"{bench} has no benchmark {name}")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return runs[0]["real_time"] * scale, runs[0]["cpu_time"] * scale


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", help="path of bench_resample, to time ours in the same run")
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--rate-in", type=int, default=48000)
    parser.add_argument("--rate-out", type=int, default=44100)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    print(f"torch {torch.__version__}, torchaudio {torchaudio.__version__}; "
          f"{args.seconds} s stereo, {args.rate_in} -> {args.rate_out} Hz, best of {args.repeat}")
    for threads in args.threads:
        t_wall, t_cpu = time_torchaudio(args.seconds, args.rate_in, args.rate_out, threads, args.repeat)
        line = f"threads={threads}: torchaudio {t_wall:.3f} s wall, {t_cpu:.3f} s cpu"
        if args.bench:
            if args.seconds != 600:
                raise SystemExit("bench_resample times ten minutes: use --seconds 600 with --bench")
            o_wall, o_cpu = time_ours(args.bench, args.rate_in, args.rate_out, threads)
            line += (f" | ours {o_wall:.3f} s wall, {o_cpu:.3f} s cpu"
                     f" | speed-up {t_wall / o_wall:.2f}x wall, {t_cpu / o_cpu:.2f}x cpu")
        print(line, flush=True)


if __name__ == "__main__":
    main()
