"""The processor's own limits for the core's inner loops, beside its model line.

    python benchmarks/floor.py [--cpu 5]

Builds floor.c with the system's C compiler (no -march: each measurement
carries its own instruction-set attribute and runs only where the processor
has it) and runs it pinned to one core: the throughput of 256- and 512-bit
adds and divisions, whether 512-bit divisions and adds run side by side,
512-bit loads on one cache line against loads across two, whether lane
shifts take the pipes of multiplies and adds, and the one-shot pass's
8-lane dot products alone, their frames held in L1, streamed from L2, or
streamed with a prefetch ahead. Last, the pass's turned runs built up one
stage at a time: their dot products, then each cell's division, the joins
of two blocks, the steps by minima and the stored selections, so that the
pass's own figure can be set against what its parts take without the rest.
These bound the cost kernel (one division, thirteen multiplies and thirteen
adds a cell) whatever the code around them does.
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from machine import cpu_model

HERE = Path(__file__).resolve().parent


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cpu", type=int, default=None, help="core to pin to")
    args = ap.parse_args()
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("a C compiler is needed")
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "floor"
        subprocess.run([cc, "-O2", "-ffp-contract=off", str(HERE / "floor.c"), "-o", str(exe)],
                       check=True)
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})
        print(f"cpu: {cpu_model()}" + (f"; pinned to core {args.cpu}" if args.cpu is not None else ""))
        sys.stdout.flush()
        subprocess.run([str(exe)], check=True)


if __name__ == "__main__":
    main()
