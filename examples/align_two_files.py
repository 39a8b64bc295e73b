"""Align two audio files and print where a few moments of the first fall in the second.

    python examples/align_two_files.py FIRST SECOND [MARGIN_SECONDS]
"""
from __future__ import annotations

import sys

import numpy as np

from velkalign import VelkAlignError, align_files


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    margin = float(argv[2]) if len(argv) == 3 else 1.0
    try:
        alignment = align_files(argv[0], argv[1], margin_seconds=margin)
    except VelkAlignError as error:
        print(f"cannot align: {error}", file=sys.stderr)
        return 1
    duration = alignment.time_map[-1, 0]
    moments = np.linspace(0.0, duration, 5)
    print(f"{alignment.frames_a} x {alignment.frames_b} frames, delta {alignment.delta}, "
          f"{alignment.seconds * 1000:.1f} ms")
    for here, there in zip(moments, alignment.map_time(moments)):
        print(f"{here:8.3f} s  ->  {there:8.3f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
