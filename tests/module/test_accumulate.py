"""The accumulation stage, through velk.compute_accumulated_cost_matrix_step,
against the model and the worked cases."""
from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from helpers import model
import velk
from helpers.bits import assert_same_bits
from helpers.generators import banded_case, cost_values, draw_banded

MAX = model.DBL_MAX
WRAP = 2 ** 32


def accumulate(cost, centers):
    return velk.compute_accumulated_cost_matrix_step(
        np.array(cost, dtype=np.float64), np.array(centers, dtype=np.uint32))


@pytest.mark.parametrize("cost, centers, expected", [
    # Row 1 moves one column right; row 2 keeps its place, and the tie at
    # (2, 1) between up and diagonal goes up.
    ([[1, 2], [3, 1], [2, 4]], [0, 1, 1], [[1, 3], [4, 4], [6, 8]]),
    # One row: the running sum, whatever centers[0] is.
    ([[2, 3, 4]], [0], [[2, 5, 9]]),
    ([[2, 3, 4]], [WRAP - 1], [[2, 5, 9]]),
    # One column: continue from above (offset 0) or diagonally (offset 1).
    ([[2], [3], [4]], [0, 0, 0], [[2], [5], [9]]),
    ([[2], [3], [4]], [0, 1, 2], [[2], [5], [9]]),
    ([[2], [3], [4]], [0, 2, 2], [[2], [MAX], [MAX]]),
    # The band moving left by one.
    ([[1, 1], [1, 1], [1, 1]], [1, 0, 0], [[1, 2], [MAX, 2], [MAX, 3]]),
    # ... the same step written as a wrap near 2**32, and back again.
    ([[1, 1], [1, 1], [1, 1]], [0, WRAP - 1, 0], [[1, 2], [MAX, 2], [3, 3]]),
    # offset = delta: only the first cell has a predecessor (its diagonal).
    ([[1, 1], [1, 1], [1, 1]], [0, 2, 2], [[1, 2], [3, 4], [4, 4]]),
    # offset > delta, or a left move by more than the band: unreachable rows.
    ([[1, 1], [1, 1], [1, 1]], [0, 3, 3], [[1, 2], [MAX, MAX], [MAX, MAX]]),
    ([[1, 1], [1, 1], [1, 1]], [2, 0, 0], [[1, 2], [MAX, MAX], [MAX, MAX]]),
    # Ties between signed zeros: up beats left and diagonal at (1, 1).
    ([[-0.0, 0.0], [-0.0, -0.0]], [0, 0], [[-0.0, 0.0], [-0.0, 0.0]]),
    # A NaN to the left hands the choice to the diagonal; a NaN above loses
    # to the diagonal; a NaN diagonal is taken whatever the others hold.
    ([[1, 1], [np.nan, 1]], [0, 0], [[1, 2], [np.nan, 2]]),
    ([[1, np.nan], [1, 1]], [0, 1], [[1, np.nan], [2, np.nan]]),
    # Infinite predecessors lose even to a missing one (DBL_MAX).
    ([[np.inf, 1], [1, 1]], [0, 0], [[np.inf, np.inf], [MAX, MAX]]),
])
def test_worked_cases(cost, centers, expected):
    acc = accumulate(cost, centers)
    assert_same_bits(acc, expected, "native")
    assert_same_bits(model.accumulate(cost, centers), expected, "model")


def test_nested_lists_are_accepted():
    acc = velk.compute_accumulated_cost_matrix_step([[1, 2], [3, 1], [2, 4]], [0, 1, 1])
    assert acc.tolist() == [[1.0, 3.0], [4.0, 4.0], [6.0, 8.0]]


@pytest.mark.parametrize("shape", [(0, 0), (0, 3), (3, 0), (1, 0)])
def test_empty_matrices_give_empty_results(shape):
    acc = accumulate(np.zeros(shape), np.zeros(shape[0]))
    assert acc.shape == shape and acc.dtype == np.float64


@pytest.mark.parametrize("seed", range(40))
def test_generated_inputs_match_model_bit_for_bit(seed):
    rng = np.random.default_rng(1000 + seed)
    for case in range(10):
        n, delta, centers = banded_case(rng)
        cost = cost_values(rng, (n, delta))
        acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
        where = f"seed {seed} case {case}: centers {centers.tolist()}"
        assert_same_bits(acc, model.accumulate(cost, centers), where)


@pytest.mark.parametrize("seed", range(10))
def test_accumulating_native_cost_matrices_matches_model(seed):
    """The realistic case: cost matrices and centers made by the first stage."""
    rng = np.random.default_rng(2000 + seed)
    for _ in range(5):
        l, n, m = 3, int(rng.integers(1, 30)), int(rng.integers(1, 30))
        cost, centers = velk.compute_cost_matrix_step(
            rng.integers(-2, 3, (l, n)).astype(float), rng.standard_normal((l, m)),
            int(rng.integers(1, m + 1)))
        acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
        assert_same_bits(acc, model.accumulate(cost, centers))


COST_VALUES = st.sampled_from([0.0, -0.0, 1.0, 2.0, 0.5, np.nan, np.inf, -np.inf, MAX, -MAX])


@st.composite
def banded_costs(draw):
    cost, centers = draw_banded(draw, COST_VALUES)
    return cost, np.array(centers, dtype=np.uint32)


@settings(max_examples=300)
@given(banded_costs())
def test_small_matrices_match_model(case):
    """Shrinks a failure down to the smallest matrix and centers that show it."""
    cost, centers = case
    assert_same_bits(velk.compute_accumulated_cost_matrix_step(cost, centers),
                     model.accumulate(cost, centers))
