"""What a path costs: cell by cell, and against unrelated material.

The alignment stage measures both (crossing extra material and opening the
ends weigh frames left out against the unrelated baseline) and hands them on;
the trust figures read the same costs from here rather than aligning
anything again.
"""
from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from .multiscale import align_multiscale


def path_cost(
    mfcc1: NDArray[np.floating[Any]], mfcc2: NDArray[np.floating[Any]], path: NDArray[np.int64]
) -> NDArray[np.float64]:
    """The cosine cost of every path cell, in float64 (also for float32 frames)."""
    cost = np.empty(len(path))
    # A slice of the path at a time: the frames it gathers would otherwise
    # take two copies of both feature matrices, more than velk's alignment.
    for begin in range(0, len(path), PATH_CHUNK):
        cells = path[begin:begin + PATH_CHUNK]
        a = mfcc1[:, cells[:, 0]].astype(np.float64, copy=False)
        b = mfcc2[:, cells[:, 1]].astype(np.float64, copy=False)
        dot: NDArray[np.float64] = np.einsum("kp,kp->p", a, b)
        norms: NDArray[np.float64] = np.linalg.norm(b, axis=0) * np.linalg.norm(a, axis=0)
        cost[begin:begin + PATH_CHUNK] = 1.0 - dot / norms
    return cost


# Path cells whose frames are gathered at once (a few MB).
PATH_CHUNK = 1 << 15


# The unrelated baseline of a long pair is measured on this many excerpts
# of the first file (and the matching share of the turned second file), each
# of EXCERPT_FRAMES frames, instead of the whole pair: the cost per cell of
# a best path between unrelated material is much the same everywhere, and
# aligning the whole pair twice would double the alignment's time.
EXCERPTS = 3
EXCERPT_FRAMES = 1500


def _baseline_path(a: NDArray[np.floating[Any]], b: NDArray[np.floating[Any]]
                   ) -> NDArray[np.int64]:
    """The best path between unrelated material, as the baseline needs it: a
    cost level, not a map, so its check reaches no further than the least."""
    return align_multiscale(a, b, check_cells=0).path


def unrelated_cost(
    mfcc1: NDArray[np.floating[Any]], mfcc2: NDArray[np.floating[Any]], align: Any = None,
) -> float:
    """The mean cost per cell of the best path against an unrelated baseline.

    The baseline is the second file turned half its length around (frame
    j + m / 2, modulo m, in place of frame j): the same sounds, the same
    voice and channel, in an order that does not follow the first file.
    `align(a, b)` gives the best path of two matrices (by default the
    multiscale alignment with its narrowest check). A pair longer than
    `EXCERPTS` x `EXCERPT_FRAMES` frames takes its baseline from that many
    excerpts spread over the first file.
    """
    align = align or _baseline_path
    n, m = mfcc1.shape[1], mfcc2.shape[1]
    if n <= EXCERPTS * EXCERPT_FRAMES:
        pieces = [(0, n, 0, m)]
    else:
        pieces = []
        for k in range(EXCERPTS):
            a0 = (n - EXCERPT_FRAMES) * k // (EXCERPTS - 1)
            b0 = a0 * m // n
            pieces.append((a0, a0 + EXCERPT_FRAMES, b0, min(m, b0 + EXCERPT_FRAMES * m // n)))
    total, cells = 0.0, 0
    for a0, a1, b0, b1 in pieces:
        x = np.ascontiguousarray(mfcc1[:, a0:a1])
        # Frames b0..b1 of the turned file, gathered without turning all of
        # it (a copy of an hour's frames for a few excerpts).
        y = np.ascontiguousarray(mfcc2[:, (np.arange(b0, b1) - m // 2) % m])
        costs = path_cost(x, y, align(x, y))
        total += float(np.sum(costs))
        cells += costs.size
    return total / cells
