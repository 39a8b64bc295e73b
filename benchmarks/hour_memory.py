"""Peak memory of aligning an hour of audio.

An hour at 25 frames per second on both sides: n = m = 90,000 frames of 13
coefficients, delta = 1,500. The one-shot alignment needs, beyond its
inputs, at most one n x delta matrix of doubles (1.08 GB) plus the path and
its list; with the vector core it keeps two bits of moves per cell instead
(a thirty-second of that). The chained stage calls hold two such matrices.

Each variant runs in a fresh interpreter, which reports its resident memory
before the call (interpreter, NumPy, velk and the inputs) and its peak
resident memory after it (the kernel's high-water mark).

    python benchmarks/hour_memory.py [--frames N] [--delta D] [--steps]
"""
import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys
import numpy as np
import velk

n, delta, steps = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1"
rng = np.random.default_rng(2024)
mfcc1 = rng.standard_normal((13, n))
mfcc2 = rng.standard_normal((13, n))

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()

before = rss()
if steps:
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    del cost
    path = velk.compute_best_path_step(acc, centers)
    del acc
else:
    path = velk.compute_best_path(mfcc1, mfcc2, delta)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
assert path[0] == (0, 0) and path[-1] == (n - 1, n - 1), path[-1]
print(json.dumps({"before": before, "peak": peak, "path_cells": len(path)}))
"""


def measure(frames, delta, steps):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(frames), str(delta),
                           "1" if steps else "0"], capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=90_000)
    parser.add_argument("--delta", type=int, default=1_500)
    parser.add_argument("--steps", action="store_true",
                        help="also measure the three chained stage calls")
    args = parser.parse_args()

    matrix = args.frames * args.delta * 8
    inputs = 2 * 13 * args.frames * 8
    print(f"n = m = {args.frames}, 13 coefficients, delta = {args.delta}")
    print(f"one n x delta matrix of doubles: {matrix / 1e6:.1f} MB; inputs: {inputs / 1e6:.1f} MB")
    variants = [("compute_best_path", False)] + ([("three stage calls", True)] if args.steps else [])
    for name, steps in variants:
        r = measure(args.frames, args.delta, steps)
        grown = r["peak"] - r["before"]
        print(f"{name}: resident before {r['before'] / 1e6:.1f} MB (inputs included), "
              f"peak {r['peak'] / 1e6:.1f} MB, grown {grown / 1e6:.1f} MB = "
              f"{grown / matrix:.3f} matrices; path of {r['path_cells']} cells")


if __name__ == "__main__":
    main()
