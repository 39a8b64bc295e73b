"""Seeded generators of awkward inputs for comparing velk with the model.

Each function takes a numpy Generator, so a failing case is reproduced by its
seed alone. The value pools lean towards what breaks banded DTW code: exact
ties, signed zeros, zero frames, NaN, infinities, DBL_MAX, huge values whose
squares overflow and tiny ones whose squares vanish; the centers lean towards
steps of 0, +-1, +-delta and beyond, and wraps near 2**32.
"""
from __future__ import annotations

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra.numpy import arrays

from helpers.model import DBL_MAX, U32

SPECIAL_MFCC = np.array([
    0.0, -0.0, 1.0, -1.0, 3.0, 1e200, -1e200, 1e-200, 5e-324,
    np.inf, -np.inf, np.nan, DBL_MAX,
])

SPECIAL_COST = np.array([
    0.0, -0.0, 1.0, 2.0, 3.0, 0.5, np.nan, np.inf, -np.inf,
    DBL_MAX, -DBL_MAX, 1e308, 5e-324, 1e-300,
])


def _pick(rng, options):
    return options[int(rng.integers(len(options)))]


def mfcc_values(rng, shape) -> np.ndarray:
    """A float64 MFCC matrix of the given (l, frames) shape."""
    kind = _pick(rng, ("small_int", "normal", "mixed", "special"))
    if kind == "small_int":
        a = rng.integers(-2, 3, size=shape).astype(np.float64)
    elif kind == "normal":
        a = rng.standard_normal(shape) * float(10.0 ** rng.integers(-3, 4))
    else:
        a = rng.standard_normal(shape)
        share = 0.05 if kind == "mixed" else 0.25
        mask = rng.random(shape) < share
        a[mask] = rng.choice(SPECIAL_MFCC, size=int(mask.sum()))
    if a.size and rng.random() < 0.3:
        # A zero frame, and frames repeated from elsewhere in the wave.
        frames = shape[1]
        a[:, rng.integers(frames)] = 0.0
        src = rng.integers(frames, size=1 + frames // 4)
        dst = rng.integers(frames, size=src.size)
        a[:, dst] = a[:, src]
    return a


def mfcc_pair(rng, max_frames=25):
    """Two MFCC matrices with the same number of coefficients."""
    l = _pick(rng, (0, 1, 1, 2, 3, 13, int(rng.integers(1, 7))))
    n = _pick(rng, (0, 1, 1, 2, int(rng.integers(1, max_frames + 1)),
                    int(rng.integers(1, max_frames + 1))))
    m = _pick(rng, (0, 1, 1, 2, n, 2 * n, n // 2,
                    int(rng.integers(1, max_frames + 1)),
                    int(rng.integers(1, max_frames + 1))))
    return mfcc_values(rng, (l, n)), mfcc_values(rng, (l, m))


def delta_for(rng, m) -> int:
    """A band width as a caller might pass it, wraps and oversizes included."""
    return _pick(rng, (
        0, 1, m, m + 1, m // 2, 2 ** 32 - 1, 2 ** 32 + 3, -1, 2 ** 40 + 1,
        int(rng.integers(0, m + 1)), int(rng.integers(0, m + 1)),
        int(rng.integers(0, 2 ** 32)),
    ))


def cost_values(rng, shape) -> np.ndarray:
    """A caller-built cost (or accumulated cost) matrix."""
    kind = _pick(rng, ("ties", "zeros", "normal", "special"))
    if kind == "zeros":
        a = rng.choice([0.0, -0.0, 1.0], size=shape, p=[0.45, 0.45, 0.1])
    elif kind == "ties":
        a = rng.integers(0, 4, size=shape).astype(np.float64)
        # Half the zeros negative: a tie between zeros shows in the sign.
        a[(a == 0) & (rng.random(shape) < 0.5)] = -0.0
    else:
        a = rng.random(shape) * 4.0
    share = {"ties": 0.05, "zeros": 0.02, "normal": 0.1, "special": 0.4}[kind]
    mask = rng.random(shape) < share
    a[mask] = rng.choice(SPECIAL_COST, size=int(mask.sum()))
    return a


def centers_for(rng, n, delta, last_max=None) -> np.ndarray:
    """n band starts as uint32, in any order, with wrapping steps.

    With `last_max`, the last center is at most that value, so that a walk
    from the last band stays short even when the rows above wrap.
    """
    steps = (0, 0, 1, 1, 2, delta - 1, delta, delta + 1, -1, -2, -delta,
             -delta - 1, 2 ** 31)
    start = _pick(rng, (0, 0, 1, 5, 2 ** 32 - 1, 2 ** 32 - delta,
                        int(rng.integers(0, 2 ** 32)))) & U32
    centers = [start]
    for _ in range(n - 1):
        if rng.random() < 0.15:
            step = int(rng.integers(0, 2 ** 32))
        elif rng.random() < 0.3:
            step = int(rng.integers(-delta - 2, delta + 3))
        else:
            step = _pick(rng, steps)
        centers.append((centers[-1] + step) & U32)
    if last_max is not None:
        centers[-1] = int(rng.integers(0, last_max + 1))
    return np.array(centers, dtype=np.uint32)


def banded_case(rng, max_rows=12, last_max=None):
    """(n, delta, centers) of a small banded problem: 1 to max_rows rows, a
    band of 1 to 10 columns leaning towards 1, 2 and 3, and centers_for's
    band starts (the last one at most last_max, if given)."""
    n = int(rng.integers(1, max_rows + 1))
    delta = int(rng.choice([1, 1, 2, 3, int(rng.integers(1, 11))]))
    return n, delta, centers_for(rng, n, delta, last_max)


def draw_banded(draw, values):
    """A small banded matrix of the given values and centers whose steps
    include 0, +-1, +-delta, beyond the band and wraps near 2**32, drawn
    inside a hypothesis composite so that failures shrink."""
    n, delta = draw(st.integers(1, 6)), draw(st.integers(1, 5))
    matrix = draw(arrays(np.float64, (n, delta), elements=values))
    steps = st.sampled_from([0, 1, -1, 2, delta - 1, delta, -delta, delta + 1,
                             2 ** 31, 2 ** 32 - 1])
    centers = [draw(st.sampled_from([0, 1, 2 ** 32 - 1]))]
    for _ in range(n - 1):
        centers.append((centers[-1] + draw(steps)) & U32)
    return matrix, centers


# (n, delta after the clamp) of the one-shot call's long cases: shapes for
# which it keeps moves instead of the matrix (test_variants checks that it
# does).
LONG_SHAPES = {"plain": (600, 80), "silent frames": (600, 80), "rounded bands": (40000, 1),
               "wide band": (60, 700)}
