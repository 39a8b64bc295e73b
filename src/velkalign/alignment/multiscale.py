"""An alignment that finds its own band: multiscale banded DTW.

A fixed band around the proportional diagonal is right only when it holds
the true path, and nobody knows the drift between two recordings before
aligning them. So the band is found instead of guessed:

1. The frames of both signals are pooled (averaged) in groups of `factor`,
   then of factor**2, ... until the coarsest pair is small enough for a
   full DTW over every cell (a million cells, or up to `coarsest_cells`,
   16 M, while the frames pooled stay within 64 to a frame).
2. The coarsest pair is aligned over the whole matrix.
3. The path of one level is projected onto the next finer one: each coarse
   cell stands for a block of factor x factor finer cells. The blocks the
   path visits, widened by `radius` frames in every direction, become one
   band per row of the finer level (a start per row, one common width).
4. The finer level is aligned inside exactly those bands. Where its path
   runs within `guard` frames of a band edge (an edge that is not the edge
   of the matrix), the band may have cut the true path off: the corridor is
   widened there and the level aligned again, at most `max_widenings` times.
5. Steps 3 and 4 repeat down to the full resolution.
6. The full resolution's path is aligned once more in a corridor widened
   on every side (`check_radius` frames, or as much as `check_cells` cells
   allow: the whole matrix for pairs of up to some tens of seconds), and
   again with twice the reach while that moves the path by half its reach
   or more: a coarse level can place a pause crossing, or a short sound
   beside it, far off without the path pressing on a band edge.

At full resolution the work is (n + m) times the corridor's width instead
of n x m, and the width follows the path's own slope instead of a guess.
Where the true path runs straight across a long stretch of one signal (a
pause that only one of them has), the common width grows to that stretch.

The cells, the accumulation and the walk back inside the bands are velk's
own: `align_bands` gives the best path through given bands by velk's rules,
computed by velk's core (its vector kernels, and one byte per cell for the
walk's moves instead of the matrix) in the extension module
velkalign._bands.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import velk

from .. import _bands
from ..errors import AlignmentError
from .bands import edge_distances

DEFAULT_FACTOR = 4
DEFAULT_RADIUS = 16
DEFAULT_COARSE_RADIUS = 32
DEFAULT_GUARD = 2
# The coarsest level: pooled until it has at most DEFAULT_TARGET_CELLS cells,
# but no coarser than DEFAULT_MAX_FACTOR frames a frame (0.64 s) while it
# fits in DEFAULT_COARSEST_CELLS (velk aligns 16 M cells in a few tens of
# milliseconds, one move byte each in velkalign._bands). A 30-minute pair is
# so aligned first at 0.64 s a frame, not 2.56 s, where a repeated phrase
# of a long text could win and no finer level could move the path back.
DEFAULT_COARSEST_CELLS = 16_000_000
DEFAULT_TARGET_CELLS = 1_000_000
DEFAULT_MAX_FACTOR = 64
DEFAULT_MAX_WIDENINGS = 4
# The full resolution's path is checked in a corridor wider on every side:
# a coarse level can place a pause crossing, or a short sound beside it,
# dozens of frames off without the path pressing on a band edge. The check
# reaches as far as a corridor of DEFAULT_CHECK_CELLS cells allows (some 10
# ms of velk: a pair of up to a few tens of seconds is checked over its
# whole matrix, and its path is the full DTW's), and at least
# DEFAULT_CHECK_RADIUS frames; while a check moves the path by half its
# reach or more, again with twice the reach, up to DEFAULT_CHECKS times.
DEFAULT_CHECK_RADIUS = 32
DEFAULT_CHECKS = 3
DEFAULT_CHECK_CELLS = 4_000_000


def _as_matrix(mfcc: ArrayLike, name: str) -> NDArray[np.floating[Any]]:
    """The frames as a C-ordered float32 or float64 matrix: float32 ones (the
    features' own) stay float32, since velkalign._bands reads them as they
    are, and pooling them gives the float64 sums of the same values."""
    given = np.asarray(mfcc)
    dtype = np.float32 if given.dtype == np.float32 else np.float64
    matrix = np.ascontiguousarray(given, dtype=dtype)
    if matrix.ndim != 2:
        raise AlignmentError(f"{name} must be a (coefficients, frames) matrix, got shape "
                             f"{matrix.shape}")
    return matrix


def align_bands(mfcc1: ArrayLike, mfcc2: ArrayLike, starts: ArrayLike, width: int
                ) -> NDArray[np.int64]:
    """The best path through exactly the given bands, by velk's rules.

    Row i of the first signal is compared with frames starts[i] ...
    starts[i] + width - 1 of the second. `starts` is an array of n uint32
    values; every band must lie inside the second signal, the first must
    start at frame 0 and each must be reachable from the one above (bands
    a path cannot walk inside are refused). The path ends at the last cell
    of the last band, (n - 1, m - 1) when that band ends at the last frame.
    With the bands velk places itself for a band width it is velk's own
    path. Returns the path as an (length, 2) array of (i, j) from (0, 0).
    """
    try:
        if isinstance(mfcc1, _PooledFrames) and isinstance(mfcc2, _PooledFrames):
            return _bands.best_path_in_pooled_bands(mfcc1.mfcc, mfcc2.mfcc, mfcc1.factor,
                                                    mfcc1.last, mfcc2.last, starts, width)
        return _bands.best_path_in_bands(mfcc1, mfcc2, starts, width)
    except ValueError as error:
        raise AlignmentError(str(error)) from error


def _pooled_sums(
    sums: NDArray[np.floating[Any]], counts: NDArray[np.float64], factor: int
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Sums (and frame counts) of consecutive groups of `factor` columns, in
    float64 (float32 columns are added as the float64 values they are)."""
    l, n = sums.shape
    whole = n // factor
    out = np.empty((l, -(-n // factor)))
    counts_out = np.empty(out.shape[1])
    # The whole groups as `factor` strided views added in turn: NumPy sums
    # long rows far faster than it reduces many groups of a few.
    head = out[:, :whole]
    np.copyto(head, sums[:, 0: whole * factor: factor])
    counts_out[:whole] = counts[0: whole * factor: factor]
    for k in range(1, factor):
        head += sums[:, k: whole * factor: factor]
        counts_out[:whole] += counts[k: whole * factor: factor]
    if whole < out.shape[1]:
        out[:, whole] = sums[:, whole * factor:].sum(axis=1, dtype=np.float64)
        counts_out[whole] = counts[whole * factor:].sum()
    return out, counts_out


def pooled_levels(mfcc: NDArray[np.floating[Any]], factor: int, levels: int, first: int = 0
                  ) -> list[NDArray[np.floating[Any]]]:
    """The frames pooled by factor**k for k = first ... levels - 1, each level
    from the one before, so that pooling every level costs little more than
    pooling the first. Level 0 is `mfcc` itself; the pooled levels are float64.

    The frames are taken a slice of whole coarsest groups at a time: every
    group of every level lies in one slice and is summed in the same order
    as over the whole matrix (the same bits), while the sums of the levels
    left out (below `first`) and the sums beside the means never exist for
    more than a slice. A long pair so keeps only the levels it asks for.
    """
    out: list[NDArray[np.floating[Any]]] = [mfcc] if first == 0 else []
    if levels <= max(first, 1):
        return out
    l, n = mfcc.shape
    top = factor ** (levels - 1)
    step = top * max(1, POOL_CHUNK // top)
    means = [np.empty((l, -(-n // factor ** k))) for k in range(max(first, 1), levels)]
    ones = np.ones(min(step, n))
    for begin in range(0, n, step):
        sums: NDArray[np.floating[Any]] = mfcc[:, begin:begin + step]
        counts = ones[:sums.shape[1]]
        for k in range(1, levels):
            sums, counts = _pooled_sums(sums, counts, factor)
            if k >= first:
                at = begin // factor ** k
                np.divide(sums, counts, out=means[k - max(first, 1)][:, at:at + sums.shape[1]])
    out.extend(means)
    return out


# Frames of the full resolution pooled at a time (rounded to whole groups of
# the coarsest level): a few MB of sums per slice.
POOL_CHUNK = 1 << 15


class _PooledFrames:
    """The frames of a float32 matrix pooled by `factor`, pooled by
    velkalign._bands while it aligns them: the frames of
    pooled_levels(mfcc, factor, 2, 1), bit for bit (each group summed in
    float64 in its order, then divided by its count), without their float64
    matrix, half the size of the float32 one it comes from. Only the last
    frame, whose group may be shorter, is held (pooled here, as
    pooled_levels pools it)."""

    def __init__(self, mfcc: NDArray[np.float32], factor: int) -> None:
        self.mfcc = mfcc
        self.factor = factor
        frames = -(-mfcc.shape[1] // factor)
        self.shape = (mfcc.shape[0], frames)
        self.last = pooled_levels(mfcc[:, (frames - 1) * factor:], factor, 2, 1)[0][:, 0]


def _finest_pooled(a: NDArray[np.floating[Any]], b: NDArray[np.floating[Any]], factor: int
                   ) -> tuple[Any, Any]:
    """Both signals' frames pooled by `factor` once, the largest pooled
    level: pooled while aligned where both are float32, else as
    pooled_levels pools them."""
    if a.dtype == np.float32 and b.dtype == np.float32:
        return _PooledFrames(a, factor), _PooledFrames(b, factor)
    return pooled_levels(a, factor, 2, 1)[0], pooled_levels(b, factor, 2, 1)[0]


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
    # The coarse rows' blocks, then each coarse row's values repeated over
    # its `factor` finer rows; in place and by slices, since at the full
    # resolution every per-row array is some 9 MB an hour.
    clo *= factor
    chi += 1
    chi *= factor
    chi -= 1
    np.minimum(chi, m - 1, out=chi)
    if factor > 1:
        clo, chi = np.repeat(clo, factor)[:n], np.repeat(chi, factor)[:n]
    # Both are non-decreasing along the rows (a path's extents are), so the
    # lowest start within `radius` rows is the one radius rows above, the
    # highest end the one radius rows below.
    reach = min(radius, n)
    lo = np.empty(n, dtype=np.int64)
    lo[reach:] = clo[:n - reach]
    lo[:reach] = clo[0]
    del clo
    lo -= radius
    hi = np.empty(n, dtype=np.int64)
    hi[:n - reach] = chi[reach:]
    hi[n - reach:] = chi[n - 1]
    del chi
    hi += radius
    return lo, hi


@dataclass(frozen=True)
class Level:
    """One level of the multiscale alignment."""

    factor: int
    """Frames of the full resolution pooled into one frame of this level."""
    frames: tuple[int, int]
    width: int
    """The common band width the level was finally aligned with."""
    widenings: int
    """How often the corridor was widened because the path ran along an edge."""
    full: bool
    """Aligned over the whole matrix (the coarsest level, or a corridor grown to it)."""


# Arrays inside: compared and hashed by identity.
@dataclass(frozen=True, eq=False)
class MultiscaleResult:
    path: NDArray[np.int64] = field(repr=False)
    """(length, 2) pairs (i, j) from (0, 0) to (n - 1, m - 1)."""
    starts: NDArray[np.uint32] = field(repr=False)
    """First frame of the second signal in each row's final band."""
    width: int
    levels: tuple[Level, ...]
    edge_hugging: bool
    """The final path still runs along a band edge after every widening."""


def _level_factors(n: int, m: int, factor: int, coarsest_cells: int,
                   target_cells: int = DEFAULT_TARGET_CELLS,
                   max_factor: int = DEFAULT_MAX_FACTOR) -> list[int]:
    """Pooling factors from the full resolution (1) to the coarsest level:
    pooled while the level has more than coarsest_cells cells, or more than
    target_cells while the next factor is at most max_factor."""
    factors = [1]
    target = min(target_cells, coarsest_cells)
    while True:
        f = factors[-1]
        cells = math.ceil(n / f) * math.ceil(m / f)
        if cells <= target or (cells <= coarsest_cells and f * factor > max_factor):
            return factors
        if math.ceil(n / f) < 2 * factor or math.ceil(m / f) < 2 * factor:
            return factors  # pooling further would leave too few frames
        factors.append(f * factor)


# Path cells whose distances to the band edges are taken at a time.
EDGE_CHUNK = 1 << 16


def _align_in_corridor(
    a: NDArray[np.floating[Any]],
    b: NDArray[np.floating[Any]],
    lo: NDArray[np.signedinteger[Any]],
    hi: NDArray[np.signedinteger[Any]],
    *,
    radius: int,
    guard: int,
    max_widenings: int,
) -> tuple[NDArray[np.int64], NDArray[np.uint32], int, int, bool]:
    """Align inside the bands holding [lo, hi]; widen where the path hugs an edge.

    Returns the path, the starts, the width, the number of widenings and
    whether the last path still hugs an edge. lo and hi are widened in
    place: for a long signal a copy of them is some MB the alignment needs.
    """
    n, m = a.shape[1], b.shape[1]
    widenings = 0
    while True:
        starts, width = bands_from_extents(lo, hi, m)
        path = None  # the last level's path goes before this one is made
        path = align_bands(a, b, starts, width)
        # A slice of the path at a time: each per-cell temporary of a
        # 3-hour path is some 10 MB.
        near_left = np.empty(len(path), dtype=bool)
        near_right = np.empty(len(path), dtype=bool)
        for begin in range(0, len(path), EDGE_CHUNK):
            left, right = edge_distances(path[begin:begin + EDGE_CHUNK], starts, width, m)
            np.less(left, guard, out=near_left[begin:begin + EDGE_CHUNK])
            np.less(right, guard, out=near_right[begin:begin + EDGE_CHUNK])
            del left, right
        if not (near_left.any() or near_right.any()):
            return path, starts, width, widenings, False
        if widenings == max_widenings or width == m:
            return path, starts, width, widenings, width < m
        widenings += 1
        # Each widening doubles the reach, over the rows around the
        # hugging cells, on the side that was hugged.
        reach = radius << widenings
        for near, sign in ((near_left, -1), (near_right, 1)):
            if not near.any():
                continue
            rows = np.zeros(n + 1, dtype=np.int64)
            hugged = path[near, 0]
            np.add.at(rows, np.maximum(hugged - reach, 0), 1)
            np.add.at(rows, np.minimum(hugged + reach + 1, n), -1)
            spread = np.cumsum(rows[:n]) > 0
            if sign < 0:
                lo[spread] -= reach
            else:
                hi[spread] += reach


def _last_columns(path: NDArray[np.int64], n: int, dtype: Any = np.int64
                  ) -> NDArray[np.signedinteger[Any]]:
    """The last column a path visits in each of its n rows (found in int64,
    the path's own type: np.maximum.at takes its slow path for any other)."""
    last = np.zeros(n, dtype=np.int64)
    np.maximum.at(last, path[:, 0], path[:, 1])
    return last if dtype == np.int64 else last.astype(dtype)


def _largest_move(old: NDArray[np.signedinteger[Any]], new: NDArray[np.int64], n: int) -> int:
    """The largest distance, over the rows, between two paths' last columns
    (`old` given as its _last_columns: identical paths have the same ones)."""
    last_new = _last_columns(new, n)
    last_new -= old
    return int(np.max(np.abs(last_new)))


def align_multiscale(
    mfcc1: ArrayLike,
    mfcc2: ArrayLike,
    *,
    factor: int = DEFAULT_FACTOR,
    radius: int = DEFAULT_RADIUS,
    coarse_radius: int = DEFAULT_COARSE_RADIUS,
    guard: int = DEFAULT_GUARD,
    coarsest_cells: int = DEFAULT_COARSEST_CELLS,
    max_widenings: int = DEFAULT_MAX_WIDENINGS,
    check_radius: int = DEFAULT_CHECK_RADIUS,
    checks: int = DEFAULT_CHECKS,
    check_cells: int = DEFAULT_CHECK_CELLS,
) -> MultiscaleResult:
    """Align two MFCC matrices without a given band (see the module's description)."""
    a = _as_matrix(mfcc1, "mfcc1")
    b = _as_matrix(mfcc2, "mfcc2")
    if a.shape[0] != b.shape[0]:
        raise AlignmentError("the two signals must have the same number of coefficients")
    n, m = a.shape[1], b.shape[1]
    if n == 0 or m == 0:
        raise AlignmentError("cannot align a signal without frames")
    if (factor < 2 or radius < 1 or coarse_radius < 1 or guard < 0 or max_widenings < 0
            or coarsest_cells < 1):
        raise AlignmentError(
            "factor must be at least 2, radius and coarse_radius at least 1, guard and "
            "max_widenings at least 0, coarsest_cells at least 1"
        )
    factors = _level_factors(n, m, factor, coarsest_cells)
    coarsest = factors[-1]
    # The levels from factor**2 on are pooled now, the finest pooled level
    # (the largest: a quarter of the frames, in float64, half the size of
    # float32 frames) only when its turn comes, once the coarser ones are
    # gone, and from float32 frames only while it is aligned. Each level
    # is dropped once aligned (popped from the coarsest on), so the full
    # resolution's alignment holds no pooled frames.
    pooled_a = [a, None, *pooled_levels(a, factor, len(factors), 2)]
    pooled_b = [b, None, *pooled_levels(b, factor, len(factors), 2)]
    del pooled_a[len(factors):], pooled_b[len(factors):]
    if len(factors) == 2:
        pooled_a[1], pooled_b[1] = _finest_pooled(a, b, factor)
    ca, cb = pooled_a.pop(), pooled_b.pop()
    cn, cm = ca.shape[1], cb.shape[1]
    # The whole matrix as one band per row (velk's path over every cell),
    # with one move byte per cell.
    starts = np.zeros(cn, dtype=np.uint32)
    path = align_bands(ca, cb, starts, cm)
    del ca, cb
    width = cm
    levels = [Level(coarsest, (cn, cm), cm, 0, True)]
    hugging = False
    for level in reversed(range(len(factors) - 1)):
        finer = factors[level]
        fa, fb = pooled_a.pop(), pooled_b.pop()
        if fa is None or fb is None:
            fa, fb = _finest_pooled(a, b, factor)
        fn, fm = fa.shape[1], fb.shape[1]
        reach = radius if finer == 1 else coarse_radius
        # The extents in 32 bits where the frames allow (see the checks).
        narrow: type[np.signedinteger[Any]] = np.int32 if fm < 1 << 29 else np.int64
        lo, hi = (extent.astype(narrow) for extent in project_path(path, factor, fn, fm, reach))
        del path
        path, starts, width, widenings, hugging = _align_in_corridor(
            fa, fb, lo, hi, radius=reach, guard=guard, max_widenings=max_widenings
        )
        del lo, hi
        levels.append(Level(finer, (fn, fm), width, widenings, width == fm))
        if finer != 1:
            continue
        # The widest reach whose corridor fits in check_cells, at least
        # check_radius. A check that moved the path by half its reach or more
        # may have stopped short of a better path further out: the next one
        # reaches twice as far, from the moved path.
        # The path checked is kept as its last columns only, and its bands
        # not at all, while the check's own path and moves are made, and
        # the check's extents and those columns in 32 bits where the frames
        # allow: at full resolution each is some MB for every hour.
        reach = max(check_radius, (check_cells // fn - width) // 2)
        for _ in range(checks if width < fm else 0):
            lo, hi = (extent.astype(narrow) for extent in project_path(path, 1, fn, fm, reach))
            last = _last_columns(path, fn, narrow)
            del path, starts
            checked, wider, wide, widenings, still = _align_in_corridor(
                fa, fb, lo, hi, radius=reach, guard=guard, max_widenings=max_widenings)
            del lo, hi
            moved = _largest_move(last, checked, fn)
            del last
            path, starts, width, hugging = checked, wider, wide, still
            levels.append(Level(1, (fn, fm), width, widenings, width == fm))
            if 2 * moved < reach or width == fm:
                break
            reach *= 2
    return MultiscaleResult(
        path=path, starts=starts, width=width, levels=tuple(levels), edge_hugging=hugging
    )
