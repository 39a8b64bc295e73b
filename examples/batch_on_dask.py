"""Align the pairs of a CSV manifest on a Dask cluster (a local one unless an address is given).

    python examples/batch_on_dask.py MANIFEST [SCHEDULER_ADDRESS]

The manifest has a header line and the columns first,second (and optionally
id). Every worker needs velk with its audio extra and must see the files.
"""
from __future__ import annotations

import sys

from velkalign import BatchResult, align_batch, dask_executor


def report(result: BatchResult, done: int, total: int) -> None:
    state = "ok" if result.ok else f"failed: {result.error}"
    print(f"[{done}/{total}] {result.pair.id} on {result.worker}: {state}", file=sys.stderr)


def main(argv: list[str]) -> int:
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    address = argv[1] if len(argv) == 2 else None
    with dask_executor(address, n_workers=2) as executor:
        results = align_batch(argv[0], executor, progress=report)
    for result in results:
        if result.alignment is not None:
            a = result.alignment
            print(f"{result.pair.id}: {a.frames_a} x {a.frames_b} frames, "
                  f"{a.path.shape[0]} path pairs, last time {a.time_map[-1, 0]:.2f} s "
                  f"-> {a.time_map[-1, 1]:.2f} s")
        else:
            print(f"{result.pair.id}: {result.error}")
    return 0 if all(result.ok for result in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
