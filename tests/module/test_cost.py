"""The cost-matrix stage: band placement and cosine costs, through
velk.compute_cost_matrix_step, against the model and the worked cases."""
from __future__ import annotations

import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

from helpers import model
import velk
from helpers.bits import assert_same_bits
from helpers.generators import delta_for, mfcc_pair


def frames(n):
    """A one-coefficient wave of n identical frames: only the layout matters."""
    return np.ones((1, n))


def centers_of(n, m, delta):
    _, centers = velk.compute_cost_matrix_step(frames(n), frames(m), delta)
    return centers.tolist()


@pytest.mark.parametrize("n, m, delta, expected", [
    # (15 / 22) * 22 is 14.999999999999998: row 15 starts one column early.
    (22, 22, 1, [*range(15), 14, *range(16, 22)]),
    # (7 / 10) * 90 is just below 63, (1 / 49) * 49 just below 1; only the
    # rows named are pinned, the model checks the others.
    (10, 90, 1, {7: 62, 6: 54, 8: 72}),
    (49, 49, 1, {1: 0, 0: 0}),
    (2, 100, 10, [0, 45]),
    (10, 10, 4, [0, 0, 0, 1, 2, 3, 4, 5, 6, 6]),
    (4, 8, 5, [0, 0, 2, 3]),
    (4, 6, 5, [0, 0, 1, 1]),
    (6, 6, 6, [0] * 6),
    # delta = 0: the bare proportional positions.
    (5, 3, 0, [0, 0, 1, 1, 2]),
    (3, 0, 7, [0, 0, 0]),
])
def test_band_placement_worked_cases(n, m, delta, expected):
    centers = centers_of(n, m, delta)
    assert centers == model.cost_matrix(frames(n), frames(m), delta)[1]
    if isinstance(expected, dict):
        assert {row: centers[row] for row in expected} == expected
    else:
        assert centers == expected


@given(n=st.integers(1, 300), m=st.integers(0, 300), delta=st.integers(0, 300))
def test_band_placement_matches_model_and_stays_inside(n, m, delta):
    """centers[0] = 0, never decreasing, every band ends by column m, and
    never right of the exact proportional position minus half the band."""
    delta = min(delta, m)
    starts = centers_of(n, m, delta)
    assert starts == [model.band_start(i, n, m, delta) for i in range(n)]
    assert starts[0] == 0
    assert all(a <= b for a, b in zip(starts, starts[1:]))
    assert all(s + delta <= m for s in starts)
    assert all(s <= max(0, (i * m) // n - (delta >> 1)) for i, s in enumerate(starts))


@pytest.mark.parametrize("n, m", [(22, 22), (10, 90), (49, 49), (37, 1000),
                                  (1000, 37), (997, 991), (300, 700)])
def test_band_placement_of_long_waves_matches_model(n, m):
    for delta in sorted({0, 1, 2, 3, m // 3, m - 1, m}):
        assert centers_of(n, m, delta) == [
            model.band_start(i, n, m, delta) for i in range(n)], delta


@pytest.mark.parametrize("a, b, expected", [
    ((3.0, 4.0), (6.0, 8.0), 0.0),
    ((1.0, 0.0), (-1.0, 0.0), 2.0),
    ((1.0, 0.0), (0.0, 1.0), 1.0),
    ((2.0, 0.0), (5.0, 0.0), 0.0),
    # The square of 1e-200 underflows, the product with 1.0 does not: a
    # non-zero dot product over a zero norm, divided as IEEE does.
    ((1e-200, 0.0), (1.0, 0.0), -math.inf),
    ((-1e-200, 0.0), (1.0, 0.0), math.inf),
    ((0.0, 0.0), (1.0, 0.0), math.nan),
])
def test_cost_of_a_pair_of_frames(a, b, expected):
    mfcc1, mfcc2 = np.array(a).reshape(2, 1), np.array(b).reshape(2, 1)
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, 1)
    assert_same_bits(cost, [[expected]])
    assert_same_bits(model.cost_matrix(mfcc1, mfcc2, 1)[0], [[expected]])
    assert centers.tolist() == [0]


def test_zero_frames_give_nan_wherever_they_are_paired():
    mfcc1 = np.array([[1.0, 0.0, 2.0], [1.0, 0.0, -1.0]])
    mfcc2 = np.array([[1.0, 0.0, 3.0, 1.0], [2.0, 0.0, 1.0, 1.0]])
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, 4)
    assert centers.tolist() == [0, 0, 0]
    nan = np.isnan(cost)
    assert nan[1].all()            # zero frame of the first wave: its row
    assert nan[:, 1].all()         # zero frame of the second: its column
    assert not nan[[0, 2]][:, [0, 2, 3]].any()


def test_no_coefficients_make_every_cell_nan():
    cost, centers = velk.compute_cost_matrix_step(np.empty((0, 4)), np.empty((0, 6)), 3)
    assert cost.shape == (4, 3)
    assert np.isnan(cost).all()
    assert centers.tolist() == [0, 0, 2, 3]


def test_dot_product_sums_from_the_first_coefficient():
    """Adding the two tiny terms first would round 1 + 2**-52 up instead of
    losing each of them against 1.0: another order gives another cost."""
    tiny = 2.0 ** -53
    mfcc1 = np.array([[1.0], [tiny], [tiny]])
    mfcc2 = np.ones((3, 1))
    cost, _ = velk.compute_cost_matrix_step(mfcc1, mfcc2, 1)
    in_order = 1.0 - ((1.0 + tiny) + tiny) / (math.sqrt(3.0) * 1.0)
    reordered = 1.0 - (1.0 + (tiny + tiny)) / (math.sqrt(3.0) * 1.0)
    assert in_order != reordered
    assert_same_bits(cost, [[in_order]])
    assert_same_bits(cost, model.cost_matrix(mfcc1, mfcc2, 1)[0])


@pytest.mark.parametrize("delta, clamped", [
    (1000, 5), (5, 5), (4, 4), (-1, 5), (2 ** 32 - 1, 5), (2 ** 32 + 3, 3),
    (2 ** 32, 0), (2 ** 64 + 2, 2), (-2 ** 32 + 1, 1),
])
def test_delta_wraps_modulo_2_32_and_is_clamped_to_m(delta, clamped):
    rng = np.random.default_rng(7)
    mfcc1, mfcc2 = rng.standard_normal((3, 4)), rng.standard_normal((3, 5))
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    assert cost.shape == (4, clamped)
    expected_cost, expected_centers = model.cost_matrix(mfcc1, mfcc2, clamped)
    assert_same_bits(cost, np.array(expected_cost).reshape(4, clamped))
    assert centers.tolist() == expected_centers


class Index:
    """Not an int, but an integer through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("delta, clamped", [
    (True, 1), (np.int64(3), 3), (np.uint64(2 ** 32 + 2), 2), (np.int32(-1), 5),
    (Index(4), 4), (Index(-2 ** 32 + 1), 1),
], ids=["bool", "int64", "uint64-wrapping", "int32-negative", "index", "index-wrapping"])
def test_delta_of_any_integer_kind_is_taken_as_its_int(delta, clamped):
    """Plain ints are read without the argument parser; every other integer
    kind it takes must give what the equal plain int gives."""
    rng = np.random.default_rng(8)
    mfcc1, mfcc2 = rng.standard_normal((3, 6)), rng.standard_normal((3, 5))
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    expected_cost, expected_centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, clamped)
    assert_same_bits(cost, expected_cost)
    assert centers.tolist() == expected_centers.tolist()
    assert velk.compute_best_path(mfcc1, mfcc2, delta) == velk.compute_best_path(
        mfcc1, mfcc2, clamped)


@pytest.mark.parametrize("l, n, m, delta", [
    (13, 0, 5, 3),     # no frames in the first wave
    (13, 0, 0, 3),
    (13, 4, 0, 3),     # m = 0 clamps delta to 0
    (2, 5, 3, 0),
    (0, 0, 0, 0),
])
def test_empty_shapes(l, n, m, delta):
    cost, centers = velk.compute_cost_matrix_step(np.ones((l, n)), np.ones((l, m)), delta)
    clamped = min(delta, m)
    assert cost.shape == (n, clamped) and cost.dtype == np.float64
    assert centers.shape == (n,) and centers.dtype == np.uint32
    assert centers.tolist() == model.cost_matrix(np.ones((l, n)), np.ones((l, m)), delta)[1]


@pytest.mark.parametrize("seed", range(40))
def test_generated_inputs_match_model_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    for case in range(15):
        mfcc1, mfcc2 = mfcc_pair(rng)
        delta = delta_for(rng, mfcc2.shape[1])
        cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
        expected_cost, expected_centers = model.cost_matrix(mfcc1, mfcc2, delta)
        where = f"seed {seed} case {case}: shapes {mfcc1.shape} {mfcc2.shape} delta {delta}"
        assert centers.tolist() == expected_centers, where
        clamped = model.clamp_delta(delta, mfcc2.shape[1])
        assert_same_bits(cost, np.array(expected_cost, dtype=np.float64).reshape(
            mfcc1.shape[1], clamped), where)
