"""The geometry of bands, which the alignment makes and the trust figures read.

A band gives each row i of the first signal the frames starts[i] ...
starts[i] + width - 1 of the second that its path may visit. The fixed band
is velk's own (`band_starts`); the multiscale alignment and the crossing of
extra material make theirs from the columns a path visits in each row
(`path_extents`, `project_path`, `bands_from_extents`); the multiscale
alignment widens a band and the diagnostics report a cut-off path where a
path cell lies close to an edge (`edge_distances`).
"""
from __future__ import annotations

import numpy as np
from numpy.typing import NDArray


def band_starts(n: int, m: int, delta: int) -> NDArray[np.int64]:
    """First frame of the second signal in every row's band, as velk places them.

    Row i's band is centred on trunc((i / n) * m), evaluated in float64 in
    that order; the band is shifted right where it would start before frame
    0 and left where it would end after frame m - 1. Used to draw the band.
    """
    delta = min(delta, m)
    if n == 0:
        return np.zeros(0, dtype=np.int64)
    centre = ((np.arange(n, dtype=np.float64) / float(n)) * float(m)).astype(np.int64)
    start = np.maximum(centre - (delta >> 1), 0)
    return np.where(start + delta > m, m - delta, start)


def path_extents(path: NDArray[np.int64], n: int) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """First and last column the path visits in each of its n rows."""
    lo = np.full(n, np.iinfo(np.int64).max)
    hi = np.full(n, -1, dtype=np.int64)
    np.minimum.at(lo, path[:, 0], path[:, 1])
    np.maximum.at(hi, path[:, 0], path[:, 1])
    return lo, hi


def bands_from_extents(
    lo: NDArray[np.int64], hi: NDArray[np.int64], m: int
) -> tuple[NDArray[np.uint32], int]:
    """Starts and the common width of bands that hold [lo[i], hi[i]] in every row.

    lo is first made non-decreasing and hi non-decreasing (only ever
    widening), so the bands move monotonically like a path does. Each band
    is centred on its row's extent where the common width leaves room, and
    the starts are kept non-decreasing; both keep every extent inside its
    band. The first band starts at 0 and the last ends at m - 1 when the
    extents reach them.
    """
    lo = np.minimum.accumulate(np.clip(lo, 0, m - 1)[::-1])[::-1]
    hi = np.maximum.accumulate(np.clip(hi, 0, m - 1))
    width = int(np.max(hi - lo + 1))
    if width >= m:
        return np.zeros(lo.shape[0], dtype=np.uint32), m
    starts = lo - (width - (hi - lo + 1)) // 2
    starts = np.clip(starts, 0, m - width)
    starts = np.maximum.accumulate(starts)
    return starts.astype(np.uint32), width


def project_path(
    path: NDArray[np.int64], factor: int, n: int, m: int, radius: int
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Per-row extents at a finer level (n x m) of a coarser level's path.

    Coarse cell (a, b) covers rows a*factor ... a*factor + factor - 1 and
    columns b*factor ... b*factor + factor - 1 of the finer level. Each
    finer row takes the columns of the coarse rows within `radius` rows of
    it, widened by `radius` columns on both sides.
    """
    coarse_n = -(-n // factor)
    clo, chi = path_extents(path, coarse_n)
    rows = np.arange(n) // factor
    lo = clo[rows] * factor
    hi = np.minimum((chi[rows] + 1) * factor - 1, m - 1)
    # Both are non-decreasing along the rows (a path's extents are), so the
    # lowest start within `radius` rows is the one radius rows above, the
    # highest end the one radius rows below.
    index = np.arange(n)
    lo = lo[np.maximum(index - radius, 0)] - radius
    hi = hi[np.minimum(index + radius, n - 1)] + radius
    return lo, hi


def edge_distances(
    path: NDArray[np.int64], starts: NDArray[np.uint32], width: int, m: int
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """How many frames each path cell lies inside its band from the left and right edge.

    An edge that is also the edge of the matrix (column 0, column m - 1)
    cannot cut a path off and counts as infinitely far (a large number).
    """
    far = np.iinfo(np.int64).max // 4
    begin = starts.astype(np.int64)[path[:, 0]]
    left = np.where(begin > 0, path[:, 1] - begin, far)
    right = np.where(begin + width < m, begin + width - 1 - path[:, 1], far)
    return left, right
