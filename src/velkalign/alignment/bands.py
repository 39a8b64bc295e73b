"""The geometry of bands that the alignment and the trust figures share.

A band gives each row i of the first signal the frames starts[i] ...
starts[i] + width - 1 of the second that its path may visit. The fixed band
is velk's own (`band_starts`); the multiscale alignment widens a band, and
the diagnostics report a cut-off path, where a path cell lies close to an
edge that is not the matrix's own (`edge_distances`). The bands the
multiscale alignment makes from the columns a path visits are its own
(`velkalign.alignment.multiscale`).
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


def edge_distances(
    path: NDArray[np.int64], starts: NDArray[np.uint32], width: int, m: int
) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """How many frames each path cell lies inside its band from the left and right edge.

    An edge that is also the edge of the matrix (column 0, column m - 1)
    cannot cut a path off and counts as infinitely far (a large number).
    """
    far = np.iinfo(np.int64).max // 4
    begin = starts[path[:, 0]].astype(np.int64)
    left = np.where(begin > 0, path[:, 1] - begin, far)
    right = np.where(begin + width < m, begin + width - 1 - path[:, 1], far)
    return left, right
