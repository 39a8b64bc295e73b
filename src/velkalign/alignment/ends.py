"""Open ends: material before or after what both files hold.

A DTW path runs from the first frames of both files to their last ones. Where
one file has something before or after the shared material (a preface, music,
a longer silence), the path must pair it with the other file's first or last
frames, and what that costs can pull the shared material's first or last
sentence over it. So the ends are opened, as a subsequence alignment does:
the path may start anywhere along the first row or the first column of the
matrix and end anywhere along the last row or column, the frames of one file
before the start (or after the end) left out.

A frame left out costs `leave_cost`, as a cell of the path does: with
nothing to pay for them, the cheapest path would leave out all it can (at
the end of two matched files, the last frames of one whenever matching them
costs more than nothing). velkalign pays the unrelated baseline
(`velkalign.alignment.costs.unrelated_cost`, the cost per cell of the best path
against the second file turned around): a frame is left out where matching
it costs more than matching unrelated material does, as material only one
file has does when it is held against the other file's first or last frame.

Each end is opened on its own stretch of the path already found, between
that end and a cell of the path (at most its middle), where the other end
of the stretch stays put: the path's own cell. Each stretch is aligned over
its whole matrix (at most `OPEN_END_CELLS` cells) by velk's own cost,
accumulation and walk, through its step entries, with one more row and
column in front of (or behind) the stretch's matrix whose cells cost
`leave_cost`: the path enters the stretch from anywhere along its first row
or column (leaves it anywhere along its last), paying for each frame it
left out, and velk's walk back tells where.

Within its stretch the open end is exact: its path is the least-cost one
from anywhere on the matrix's edge to the stretch's far cell, frames left
out paid for. The best path with open ends joins the path found from
(0, 0) where the two first meet, and follows it from there on (a part of a
best path is a best path between its ends); it is found here wherever it
joins inside the stretch.

The frames so left out are the `Ends`: the path still runs along the edge
across them (every frame of the first file keeps a row), and the time map
reads no time from the cells that cross left-out frames of the second file.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import velk

OPEN_END_CELLS = 1_000_000
"""Cells of each end's stretch at most (8 MB a matrix: velk's step entries
hold the cost and the accumulated cost of every cell in float64). A stretch
so reaches some 10 s into two files of matched speech, and further along a
path that crosses one file's material straight."""
OPEN_END_MOST_CELLS = 4_000_000
"""Cells of a stretch grown because its path joins the path found from
(0, 0) only near the stretch's far end."""


@dataclass(frozen=True)
class Ends:
    """Frames left out before and after the shared material, per file."""

    head_a: int = 0
    """Frames at the start of the first file without counterpart."""
    head_b: int = 0
    tail_a: int = 0
    tail_b: int = 0

    @property
    def any(self) -> bool:
        return bool(self.head_a or self.head_b or self.tail_a or self.tail_b)


def _walk(cost: NDArray[np.float64]) -> NDArray[np.int64]:
    """velk's best path over a whole cost matrix given cell by cell: its
    accumulation and walk, from (0, 0) to the last cell."""
    centers = np.zeros(cost.shape[0], dtype=np.uint32)
    accumulated = velk.compute_accumulated_cost_matrix_step(cost, centers)
    pairs = velk.compute_best_path_step(accumulated, centers)
    return np.asarray(pairs, dtype=np.int64).reshape(-1, 2)


def _costs(mfcc1: NDArray[Any], mfcc2: NDArray[Any]) -> NDArray[np.float64]:
    """velk's cosine cost of every cell of two stretches of frames."""
    a = np.ascontiguousarray(mfcc1, dtype=np.float64)
    b = np.ascontiguousarray(mfcc2, dtype=np.float64)
    cost, _ = velk.compute_cost_matrix_step(a, b, b.shape[1])
    return np.asarray(cost)


def open_start(mfcc1: NDArray[Any], mfcc2: NDArray[Any], leave_cost: float
                ) -> NDArray[np.int64]:
    """The best path from anywhere on the first row or column of the matrix
    to its last cell (n - 1, m - 1), each frame before its first cell left
    out at `leave_cost`: cells of the matrix, in order."""
    n, m = mfcc1.shape[1], mfcc2.shape[1]
    # Row and column 0 stand for leaving frames out: (0, j) leaves out frame
    # j - 1 of the second file, (i, 0) frame i - 1 of the first. A path that
    # goes down from (0, j) pairs that frame too, and costs leave_cost more
    # than the diagonal into the same cell.
    cost = np.full((n + 1, m + 1), float(leave_cost))
    cost[0, 0] = 0.0
    cost[1:, 1:] = _costs(mfcc1, mfcc2)
    walk = _walk(cost)
    inside = (walk[:, 0] > 0) & (walk[:, 1] > 0)
    out: NDArray[np.int64] = walk[inside] - 1
    return out


def open_end(mfcc1: NDArray[Any], mfcc2: NDArray[Any], leave_cost: float
              ) -> NDArray[np.int64]:
    """The best path from the first cell (0, 0) to anywhere on the last row
    or column of the matrix, each frame after its last cell left out at
    `leave_cost`: cells of the matrix, in order."""
    n, m = mfcc1.shape[1], mfcc2.shape[1]
    cost = np.full((n + 1, m + 1), float(leave_cost))
    cost[n, m] = 0.0
    cost[:n, :m] = _costs(mfcc1, mfcc2)
    walk = _walk(cost)
    inside = (walk[:, 0] < n) & (walk[:, 1] < m)
    out: NDArray[np.int64] = walk[inside]
    return out


def _head(first: NDArray[np.int64]) -> tuple[NDArray[np.int64], Ends]:
    """The run along the matrix's edge from (0, 0) to a path's first cell."""
    i0, j0 = int(first[0]), int(first[1])
    if i0 == 0:
        cells = [(0, j) for j in range(j0)]
        return np.array(cells, dtype=np.int64).reshape(-1, 2), Ends(head_b=j0)
    cells = [(i, 0) for i in range(i0)]
    return np.array(cells, dtype=np.int64).reshape(-1, 2), Ends(head_a=i0)


def _tail(last: NDArray[np.int64], n: int, m: int) -> tuple[NDArray[np.int64], Ends]:
    """The run along the matrix's edge from a path's last cell to (n - 1, m - 1)."""
    i1, j1 = int(last[0]), int(last[1])
    if i1 == n - 1:
        cells = [(i1, j) for j in range(j1 + 1, m)]
        return np.array(cells, dtype=np.int64).reshape(-1, 2), Ends(tail_b=m - 1 - j1)
    cells = [(i, j1) for i in range(i1 + 1, n)]
    return np.array(cells, dtype=np.int64).reshape(-1, 2), Ends(tail_a=n - 1 - i1)


def _common_suffix(a: NDArray[np.int64], b: NDArray[np.int64]) -> int:
    """How many cells two paths share at their ends."""
    size = min(len(a), len(b))
    differ = np.flatnonzero(np.any(a[len(a) - size:][::-1] != b[len(b) - size:][::-1], axis=1))
    return int(differ[0]) if differ.size else size


def with_open_ends(
    mfcc1: NDArray[Any], mfcc2: NDArray[Any], path: NDArray[np.int64], leave_cost: float,
    cells: int = OPEN_END_CELLS, most_cells: int = OPEN_END_MOST_CELLS,
) -> tuple[NDArray[np.int64], Ends]:
    """`path`, a path from (0, 0) to (n - 1, m - 1), with both ends opened
    (see the module's description), each frame left out at `leave_cost`,
    and the frames the ends left out.

    Each end's stretch has `cells` cells at most; where the path found in
    it joins `path` only in the last quarter of its length (the best path
    may then stay apart from `path` beyond the stretch), it is aligned
    again with four times the cells, up to `most_cells`. The path returned
    still runs from (0, 0) to (n - 1, m - 1): across the frames left out it
    runs along the matrix's edge. An end that leaves nothing out keeps the
    path's own cells.
    """
    n, m = mfcc1.shape[1], mfcc2.shape[1]
    length = len(path)
    if length < 3:
        return path, Ends()
    middle = length // 2
    i, j = path[:, 0], path[:, 1]
    # The farthest cell up to the middle whose stretch from (0, 0) fits,
    # and the nearest from the middle on whose stretch to the end fits
    # (both products only grow, or only shrink, along a path).
    before = (i[:middle + 1] + 1) * (j[:middle + 1] + 1)
    after = (n - i[middle:]) * (m - j[middle:])
    k_start, start, budget = 0, path[:1], cells
    while True:
        k = int(np.searchsorted(before, budget, side="right")) - 1
        if k < 1 or k == k_start:
            break
        k_start = k
        ie, je = int(i[k]), int(j[k])
        start = open_start(mfcc1[:, :ie + 1], mfcc2[:, :je + 1], leave_cost)
        if 4 * _common_suffix(start, path[:k + 1]) >= len(start) or budget >= most_cells:
            break
        budget = min(4 * budget, most_cells)
    k_end, end, budget = length - 1, path[-1:], cells
    while True:
        k = middle + int(np.searchsorted(-after, -budget, side="left"))
        if k > length - 2 or k == k_end:
            break
        k_end = k
        is_, js = int(i[k]), int(j[k])
        end = open_end(mfcc1[:, is_:], mfcc2[:, js:], leave_cost) + np.array([is_, js])
        shared = _common_suffix(end[::-1], path[k:][::-1])
        if 4 * shared >= len(end) or budget >= most_cells:
            break
        budget = min(4 * budget, most_cells)
    head, ends = _head(start[0])
    tail, tail_ends = _tail(end[-1], n, m)
    ends = Ends(ends.head_a, ends.head_b, tail_ends.tail_a, tail_ends.tail_b)
    if not ends.any:
        return path, ends
    # An end that leaves nothing out keeps the path's own cells (its
    # stretch's path is the same but for ties).
    if not (ends.head_a or ends.head_b):
        start = path[:k_start + 1]
    if not (ends.tail_a or ends.tail_b):
        end = path[k_end:]
    # The middle's cell belongs to both stretches when they meet there.
    middle_cells = path[k_start + 1:k_end] if k_end > k_start else path[:0]
    return np.concatenate([head, start, middle_cells, end[1:] if k_end == k_start else end,
                           tail]), ends


def left_out_stretches(
    ends: Ends, frames: tuple[int, int], frame_rate: float, minimum_seconds: float,
    found: tuple[tuple[tuple[float, float], ...], tuple[tuple[float, float], ...]],
) -> tuple[tuple[tuple[float, float], ...], tuple[tuple[float, float], ...]]:
    """The stretches without counterpart of both files (`found`, as start and
    end seconds, from the path's straight runs) with those at the ends
    replaced by the frames the open ends left out, where these last
    `minimum_seconds` or more.

    The runs along the matrix's edge across left-out frames read a frame
    more than was left out (the frame after the run); the ends say exactly
    which frames have no counterpart.
    """
    out = []
    for (head, tail), count, stretches in (((ends.head_a, ends.tail_a), frames[0], found[0]),
                                           ((ends.head_b, ends.tail_b), frames[1], found[1])):
        duration = count / frame_rate
        inner = [(a, b) for a, b in stretches
                 if not (head and a <= 0.0) and not (tail and b >= (count - 1) / frame_rate)]
        if head / frame_rate >= minimum_seconds:
            inner.insert(0, (0.0, head / frame_rate))
        if tail / frame_rate >= minimum_seconds:
            inner.append(((count - tail) / frame_rate, duration))
        out.append(tuple(inner))
    return out[0], out[1]
