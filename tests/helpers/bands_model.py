"""The banded alignment through given bands (velkalign._bands) as plain
Python: which bands a path can walk inside, and the path itself, by velk's
rules (tests/helpers/model.py) over the caller's bands in place of velk's."""
from __future__ import annotations

from helpers import model


def refusal(starts: list[int], width: int, m: int) -> str | None:
    """Why the bands cannot be walked (a key of REASONS), or None.

    A path starts at (0, 0) and goes on only to the right, down or
    diagonally down; in each row it can reach every cell from the leftmost
    one it enters to the band's end. The walk back never leaves a band's
    first column diagonally, so each band must start under the band above."""
    for start in starts:
        if start + width > m:
            return "leaves"
    if starts[0] != 0:
        return "first"
    reach = 0  # the leftmost cell of the row above a path can reach
    for above, start in zip(starts, starts[1:]):
        if start > above + width - 1:
            return "gap"
        if reach > start + width - 1:
            return "behind"
        reach = max(reach, start)
    return None


# The beginning of _bands's message for each reason.
REASONS = {
    "leaves": "the band of row ",
    "first": "the band of row 0 must start at frame 0",
    "gap": "the band of row ",
    "behind": "the band of row ",
}


def cost_rows(flat1: list[float], flat2: list[float], starts: list[int], width: int,
              n: int, m: int, l: int) -> list[list[float]]:
    """The (n, width) cost matrix of row i against frames starts[i] ...,
    each cell by velk's cost rule."""
    norm1 = model.compute_norm2(flat1, n, l)
    norm2 = model.compute_norm2(flat2, m, l)
    rows = []
    for i, start in enumerate(starts):
        row = []
        for j in range(start, start + width):
            s = 0.0
            for k in range(l):
                s = s + flat1[i + k * n] * flat2[j + k * m]
            row.append(1.0 - model.ieee_div(s, norm2[j] * norm1[i]))
        rows.append(row)
    return rows


def path_in_bands(mfcc1, mfcc2, starts: list[int], width: int) -> list[tuple[int, int]]:
    """The path velk's three stages give through these bands (walkable ones)."""
    flat1, l, n = model._matrix(mfcc1)
    flat2, _, m = model._matrix(mfcc2)
    cost = cost_rows(flat1, flat2, starts, width, n, m, l)
    return model.best_path(model.accumulate(cost, starts, n, width), starts, n, width)


def inside(path: list[tuple[int, int]], starts: list[int], width: int) -> bool:
    return all(0 <= j - starts[i] < width for i, j in path)
