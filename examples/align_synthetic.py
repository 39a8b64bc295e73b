"""Align two synthetic waves whose true warp is known, and report how well
velk recovers it.

The first wave is a sequence of random 13-coefficient frames. The second is a
copy of it played at changing speed (normal, slowed down, sped up, normal),
with a little noise added to every frame. Since every frame of the second
wave comes from a known frame of the first, the true alignment is known and
the path velk finds can be checked against it.

    python examples/align_synthetic.py [--frames N] [--delta D] [--seed S]
"""
from __future__ import annotations

import argparse
import time

import numpy as np

import velk

# Speed of the second wave relative to the first, section by section:
# (fraction of the first wave covered, playback rate). A slowed section is
# followed by a faster one, so the true path never strays further from the
# proportional diagonal than a band of delta frames can follow.
SECTIONS = (
    (0.2, 1.0), (0.1, 0.8), (0.1, 1.25), (0.2, 1.0),
    (0.1, 1.25), (0.1, 0.8), (0.2, 1.0),
)


def warp_source_frames(n: int) -> np.ndarray:
    """For every frame of the second wave, the frame of the first it copies."""
    sources = []
    start = 0.0
    for fraction, rate in SECTIONS:
        stop = start + fraction * n
        sources.append(np.arange(start, stop, rate))
        start = stop
    source = np.floor(np.concatenate(sources)).astype(np.int64)
    clipped: np.ndarray = np.clip(source, 0, n - 1)
    return clipped


def make_waves(n: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    first = rng.standard_normal((13, n))
    source = warp_source_frames(n)
    second = first[:, source] + 0.1 * rng.standard_normal((13, source.size))
    return first, second, source


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20_000, help="frames of the first wave")
    parser.add_argument("--delta", type=int, default=2_000, help="band width in frames")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    first, second, source = make_waves(args.frames, args.seed)
    n, m = first.shape[1], second.shape[1]

    started = time.perf_counter()
    path = velk.compute_best_path(first, second, args.delta)
    elapsed = time.perf_counter() - started

    pairs = np.asarray(path)
    # Where the second wave holds a frame copied from frame i of the first,
    # the ideal path pairs exactly those two frames.
    stray = np.abs(pairs[:, 0] - source[pairs[:, 1]])
    print(f"first wave {n} frames, second wave {m} frames, delta {args.delta}")
    print(f"path length        {len(path)} pairs, from {path[0]} to {path[-1]}")
    print(f"stray from warp    mean {stray.mean():.3f} frames, max {stray.max()} frames")
    print(f"alignment time     {elapsed:.3f} s ({elapsed / (n * args.delta) * 1e9:.2f} ns per cell)")


if __name__ == "__main__":
    main()
