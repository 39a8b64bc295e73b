"""Slow, obviously correct pure-Python model of velk's numeric rules.

Every value is a Python float, i.e. an IEEE double, and every operation is
written in the order the native core must evaluate it, so the model's
results are the expected bits, not an approximation. Python raises on a
division by zero where IEEE arithmetic gives an infinity or NaN; `ieee_div`
restores the IEEE answer. Unsigned 32-bit arithmetic is modelled with
`& U32` wherever the core relies on the wrap.

Two layers:

* core functions mirroring the exported C functions over flat buffers
  (`nonnegative_difference`, `compute_norm2`, `band_start`,
  `compute_cost_matrix`, `three_way_min`, `three_way_argmin`,
  `compute_accumulated_cost_matrix`, `compute_best_path`);
* the module-level view (`cost_matrix`, `accumulate`, `best_path`, `align`)
  taking 2-D sequences or arrays the way the Python entries do, including
  the wrap and clamp of `delta` and the empty results for n == 0 or
  delta == 0.

Matrices come back as lists of rows of floats, centers as lists of ints and
paths as lists of (i, j) tuples.
"""
from __future__ import annotations

import math
import sys

U32 = 0xFFFFFFFF
DBL_MAX = sys.float_info.max
NAN = float("nan")
INF = float("inf")


class PathRoomError(ValueError):
    """The path buffer's room n + delta + centers[n - 1] does not fit in 32 bits."""


def ieee_div(a: float, b: float) -> float:
    """a / b with IEEE semantics for a zero divisor (x/0 -> +-inf, 0/0 -> NaN)."""
    if b == 0.0:
        if a != a or a == 0.0:
            return NAN
        return math.copysign(INF, math.copysign(1.0, a) * math.copysign(1.0, b))
    return a / b


# ---------------------------------------------------------------------------
# Band layout and cost matrix


def nonnegative_difference(center_j: int, half_delta: int) -> int:
    return center_j - half_delta if center_j >= half_delta else 0


def compute_norm2(flat: list[float], mfcc_len: int, mfcc_size: int) -> list[float]:
    """Euclidean norm of every column of a row-major (mfcc_size, mfcc_len) matrix."""
    norms = []
    for i in range(mfcc_len):
        s = 0.0
        for k in range(mfcc_size):
            v = flat[i + k * mfcc_len]
            s = s + v * v
        norms.append(math.sqrt(s))
    return norms


def band_start(i: int, n: int, m: int, delta: int) -> int:
    """First global column of row i's band (delta <= m, i < n)."""
    q = float(i) / float(n)
    p = q * float(m)
    # Truncation toward zero; p lies in [0, m), so this is also the value
    # that a conversion through a wide enough signed integer gives.
    center_j = int(p) & U32
    range_start = nonnegative_difference(center_j, delta >> 1)
    range_end = range_start + delta
    # Compared at full width: identical to the 32-bit comparison whenever
    # m + delta < 2**32, and never lets a band end past the last frame.
    if m < range_end:
        range_start = (m - delta) & U32
    return range_start


def compute_cost_matrix(mfcc1: list[float], mfcc2: list[float], delta: int,
                        n: int, m: int, l: int) -> tuple[list[float], list[int]]:
    """Flat (n * delta) cost matrix and the n band starts, from flat MFCC buffers.

    `delta` must not exceed m (the core's precondition)."""
    norm1 = compute_norm2(mfcc1, n, l)
    norm2 = compute_norm2(mfcc2, m, l)
    cost = [0.0] * (n * delta)
    centers = []
    for i in range(n):
        start = band_start(i, n, m, delta)
        centers.append(start)
        for j in range(start, start + delta):
            s = 0.0
            for k in range(l):
                s = s + mfcc1[i + k * n] * mfcc2[j + k * m]
            cost[i * delta + (j - start)] = 1.0 - ieee_div(s, norm2[j] * norm1[i])
    return cost, centers


# ---------------------------------------------------------------------------
# Accumulated cost matrix


def three_way_min(cost0: float, cost1: float, cost2: float) -> float:
    # `<=` is false against NaN, which is what decides the NaN cases.
    if cost0 <= cost1 and cost0 <= cost2:
        return cost0
    if cost1 <= cost2:
        return cost1
    return cost2


def three_way_argmin(cost0: float, cost1: float, cost2: float) -> int:
    if cost0 <= cost1 and cost0 <= cost2:
        return 0
    if cost1 <= cost2:
        return 1
    return 2


def compute_accumulated_cost_matrix(cost: list[float], centers: list[int],
                                    n: int, delta: int) -> list[float]:
    """Flat accumulated cost matrix; needs n >= 1 and delta >= 1."""
    acc = [0.0] * (n * delta)
    acc[0] = cost[0]
    for j in range(1, delta):
        acc[j] = acc[j - 1] + cost[j]
    for i in range(1, n):
        offset = (centers[i] - centers[i - 1]) & U32
        above = i * delta - delta
        here = i * delta
        for j in range(delta):
            up = (offset + j) & U32
            diag = (offset + j - 1) & U32
            cost0 = acc[above + up] if up < delta else DBL_MAX
            cost1 = acc[here + j - 1] if j != 0 else DBL_MAX
            cost2 = acc[above + diag] if diag < delta else DBL_MAX
            acc[here + j] = three_way_min(cost0, cost1, cost2) + cost[here + j]
    return acc


# ---------------------------------------------------------------------------
# Best-path traceback


def path_room(centers: list[int], n: int, delta: int) -> int:
    return n + delta + centers[n - 1]


def walk_move(acc: list[float], centers: list[int], delta: int, i: int, r_j: int) -> int:
    """The walk's move out of row i >= 1 at band column r_j (any uint32,
    also outside the band) with j >= 1: 0 up, 1 left, 2 diagonal."""
    offset = (centers[i] - centers[i - 1]) & U32
    up = (r_j + offset) & U32
    left = (r_j - 1) & U32
    diag = (r_j + offset - 1) & U32
    cost0 = acc[(i - 1) * delta + up] if up < delta else DBL_MAX
    cost1 = acc[i * delta + left] if left < delta else DBL_MAX
    # No diagonal out of the first band column, even when that neighbour
    # lies inside the band above.
    if r_j != 0 and diag < delta:
        cost2 = acc[(i - 1) * delta + diag]
    else:
        cost2 = DBL_MAX
    return three_way_argmin(cost0, cost1, cost2)


def compute_best_path(acc: list[float], centers: list[int], n: int,
                      delta: int) -> list[tuple[int, int]]:
    """Walk back from the last cell of the last band; needs n >= 1, delta >= 1.

    Raises PathRoomError when the path buffer's room would not fit in 32 bits.
    """
    if path_room(centers, n, delta) > U32:
        raise PathRoomError("path room does not fit in 32 bits")
    i = n - 1
    j = (centers[n - 1] + delta - 1) & U32
    path = [(i, j)]
    while (i, j) != (0, 0):
        if i == 0:
            j -= 1
        elif j == 0:
            i -= 1
        else:
            move = walk_move(acc, centers, delta, i, (j - centers[i]) & U32)
            if move == 0:
                i -= 1
            elif move == 1:
                j -= 1
            else:
                i -= 1
                j -= 1
        path.append((i, j))
    path.reverse()
    return path


# ---------------------------------------------------------------------------
# The module-level view


def _matrix(x) -> tuple[list[float], int, int]:
    """Flatten a 2-D sequence or array into (flat floats, rows, columns)."""
    rows = [[float(v) for v in row] for row in x]
    nrows = len(rows)
    if hasattr(x, "shape"):
        ncols = int(x.shape[1])
    else:
        ncols = len(rows[0]) if rows else 0
    flat = [v for row in rows for v in row]
    assert len(flat) == nrows * ncols, "ragged matrix"
    return flat, nrows, ncols


def _rows(flat: list[float], n: int, delta: int) -> list[list[float]]:
    return [flat[i * delta:(i + 1) * delta] for i in range(n)]


def clamp_delta(delta: int, m: int) -> int:
    """delta as the entries see it: taken modulo 2**32, then clamped to m."""
    delta &= U32
    return m if delta > m else delta


def cost_matrix(mfcc1, mfcc2, delta: int) -> tuple[list[list[float]], list[int]]:
    """(cost rows, centers) for (l, n) and (l, m) MFCC matrices."""
    flat1, l1, n = _matrix(mfcc1)
    flat2, l2, m = _matrix(mfcc2)
    if l1 != l2:
        raise ValueError("The number of MFCCs must be the same for both waves")
    delta = clamp_delta(delta, m)
    cost, centers = compute_cost_matrix(flat1, flat2, delta, n, m, l1)
    return _rows(cost, n, delta), centers


def accumulate(cost, centers, n: int | None = None,
               delta: int | None = None) -> list[list[float]]:
    """Accumulated cost rows of an (n, delta) cost matrix; empty when n or delta is 0."""
    flat, rows, cols = _matrix(cost)
    n = rows if n is None else n
    delta = cols if delta is None else delta
    centers = [int(c) & U32 for c in centers]
    if n == 0 or delta == 0:
        return [[] for _ in range(n)] if delta == 0 else []
    return _rows(compute_accumulated_cost_matrix(flat, centers, n, delta), n, delta)


def best_path(acc, centers, n: int | None = None,
              delta: int | None = None) -> list[tuple[int, int]]:
    """Best path of an (n, delta) accumulated cost matrix; [] when n or delta is 0."""
    flat, rows, cols = _matrix(acc)
    n = rows if n is None else n
    delta = cols if delta is None else delta
    centers = [int(c) & U32 for c in centers]
    if n == 0 or delta == 0:
        return []
    return compute_best_path(flat, centers, n, delta)


def align(mfcc1, mfcc2, delta: int) -> list[tuple[int, int]]:
    """The one-shot alignment: cost matrix, accumulation, walk."""
    cost, centers = cost_matrix(mfcc1, mfcc2, delta)
    n = len(centers)
    d = len(cost[0]) if cost else 0
    if n == 0 or d == 0:
        return []
    flat = [v for row in cost for v in row]
    acc = compute_accumulated_cost_matrix(flat, centers, n, d)
    return compute_best_path(acc, centers, n, d)
