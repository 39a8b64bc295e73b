"""The traceback stage, through velk.compute_best_path_step, against the model
and the worked cases."""
from __future__ import annotations

import gc

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from helpers import model
import velk
from helpers.generators import banded_case, cost_values, draw_banded

MAX = model.DBL_MAX
NAN = np.nan
INF = np.inf


def walk(acc, centers):
    return velk.compute_best_path_step(
        np.array(acc, dtype=np.float64), np.array(centers, dtype=np.uint32))


def assert_well_formed(path, centers, delta):
    """From (0, 0) to the last cell of the last band by unit steps, within the room."""
    n = len(centers)
    assert path[0] == (0, 0)
    assert path[-1] == (n - 1, int(centers[-1]) + delta - 1)
    steps = {(b[0] - a[0], b[1] - a[1]) for a, b in zip(path, path[1:])}
    assert steps <= {(0, 1), (1, 0), (1, 1)}, steps
    assert len(path) < n + delta + int(centers[-1])


@pytest.mark.parametrize("acc, centers, expected", [
    # The accumulation's worked matrix: the tie at (2, 2) goes up, then the
    # diagonal to (0, 1) because up is outside the band.
    ([[1, 3], [4, 4], [6, 8]], [0, 1, 1], [(0, 0), (0, 1), (1, 2), (2, 2)]),
    # At the first column of row 1's band the walk goes up although the
    # accumulation took the diagonal there.
    ([[1, 6], [2, 3]], [0, 1], [(0, 0), (0, 1), (1, 1), (1, 2)]),
    # One row: along row 0, also through columns left of its band.
    ([[4, 7, 9]], [0], [(0, 0), (0, 1), (0, 2)]),
    ([[5]], [0], [(0, 0)]),
    ([[1, 1]], [3], [(0, 0), (0, 1), (0, 2), (0, 3), (0, 4)]),
    # Ties: up before left before diagonal.
    ([[2, 2], [2, 4]], [0, 0], [(0, 0), (0, 1), (1, 1)]),
    ([[1, 5], [1, 3]], [0, 0], [(0, 0), (1, 0), (1, 1)]),
    ([[1, 5], [4, 3]], [0, 0], [(0, 0), (1, 1)]),
    # Leaving the band: from (1, 2), band column 0 with offset 2, up to
    # (0, 2) outside row 0's band, then left along row 0.
    ([[1, 2], [3, 4], [4, 4]], [0, 2, 2], [(0, 0), (0, 1), (0, 2), (1, 2), (2, 3)]),
    # delta = 1: every cell is at band column 0, so never a diagonal.
    ([[1], [2], [3]], [0, 1, 2], [(0, 0), (0, 1), (1, 1), (1, 2), (2, 2)]),
    ([[1], [2], [3]], [0, 0, 0], [(0, 0), (1, 0), (2, 0)]),
    # A NaN or +inf above the first band column sends the walk left, out of
    # the band, then up along column 0.
    ([[1, NAN], [2, 3], [4, 5]], [0, 1, 1], [(0, 0), (1, 0), (1, 1), (2, 2)]),
    ([[1, INF], [2, 3], [4, 5]], [0, 1, 1], [(0, 0), (1, 0), (1, 1), (2, 2)]),
    # A NaN diagonal is taken.
    ([[1, NAN], [2, 3]], [0, 1], [(0, 0), (0, 1), (1, 2)]),
    # A missing up (DBL_MAX) still wins the tie against DBL_MAX neighbours:
    # the walk leaves the band at once and runs along row 0.
    ([[MAX, MAX], [MAX, MAX]], [0, 5], [*((0, j) for j in range(7)), (1, 6)]),
    # Row 1's band starts at 2**32 - 1, so global column 0 is its band
    # column 1, which the diagonal from (2, 1) reads.
    ([[1, 1], [1, 1], [5, 1]], [1, 2 ** 32 - 1, 0], [(0, 0), (1, 0), (2, 1)]),
])
def test_worked_cases(acc, centers, expected):
    path = walk(acc, centers)
    assert path == expected
    assert model.best_path(acc, centers) == expected
    assert_well_formed(path, centers, len(acc[0]))


def test_path_elements_are_new_tuples_of_python_ints():
    """Of both walks; the collector is spared the pairs, which can hold no
    cycle, while it still tracks the list."""
    rng = np.random.default_rng(3)
    paths = [walk([[1, 3], [4, 4], [6, 8]], [0, 1, 1]),
             velk.compute_best_path(rng.standard_normal((13, 300)),
                                    rng.standard_normal((13, 310)), 20)]
    for path in paths:
        assert type(path) is list and gc.is_tracked(path)
        for cell in path:
            assert type(cell) is tuple and len(cell) == 2
            assert all(type(v) is int for v in cell)
            assert not gc.is_tracked(cell)


@pytest.mark.parametrize("shape", [(0, 0), (0, 2), (2, 0), (1, 0)])
def test_empty_matrices_give_an_empty_path(shape):
    assert walk(np.zeros(shape), np.zeros(shape[0])) == []


@pytest.mark.parametrize("seed", range(40))
def test_generated_matrices_match_model(seed):
    """Arbitrary values (NaN, infinities, DBL_MAX, ties) and arbitrary centers
    in the rows above the last one, wraps near 2**32 included."""
    rng = np.random.default_rng(3000 + seed)
    for case in range(10):
        n, delta, centers = banded_case(rng, last_max=30)
        acc = cost_values(rng, (n, delta))
        path = velk.compute_best_path_step(acc, centers)
        where = f"seed {seed} case {case}: centers {centers.tolist()}"
        assert path == model.best_path(acc, centers), where
        assert_well_formed(path, centers, delta)


@pytest.mark.parametrize("seed", range(20))
def test_walking_accumulated_matrices_matches_model(seed):
    """The realistic case: the walk over a matrix that the accumulation made."""
    rng = np.random.default_rng(4000 + seed)
    for case in range(10):
        n, delta, centers = banded_case(rng, max_rows=15, last_max=40)
        acc = velk.compute_accumulated_cost_matrix_step(cost_values(rng, (n, delta)), centers)
        path = velk.compute_best_path_step(acc, centers)
        assert path == model.best_path(acc, centers), f"seed {seed} case {case}"
        assert_well_formed(path, centers, delta)


PATH_VALUES = st.sampled_from([0.0, -0.0, 1.0, 2.0, 3.0, np.nan, np.inf, -np.inf, MAX, -MAX])


@st.composite
def walks(draw):
    acc, centers = draw_banded(draw, PATH_VALUES)
    # The last band near the start keeps the walk short.
    centers[-1] = draw(st.integers(0, 8))
    return acc, np.array(centers, dtype=np.uint32)


@settings(max_examples=300)
@given(walks())
def test_small_walks_match_model(case):
    """Shrinks a failure down to the smallest matrix and centers that show it."""
    acc, centers = case
    path = velk.compute_best_path_step(acc, centers)
    assert path == model.best_path(acc, centers)
    assert_well_formed(path, centers, acc.shape[1])
