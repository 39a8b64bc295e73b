"""The one-shot alignment, velk.compute_best_path, against the model, the
worked MFCC cases and the three stage calls chained."""
from __future__ import annotations

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from hypothesis.extra.numpy import arrays

from helpers import model
import velk
from helpers.bits import assert_same_bits
from helpers.generators import LONG_SHAPES, delta_for, mfcc_pair

A = (1.0, 0.0)
B = (0.0, 1.0)


def wave(*frames):
    """An MFCC matrix of two coefficients, one column per frame."""
    return np.array(frames, dtype=np.float64).T.copy()


def chained(mfcc1, mfcc2, delta):
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    return velk.compute_best_path_step(acc, centers)


ALTERNATING = wave(*([A, B] * 11))
L_SHAPE = [(0, j) for j in range(22)] + [(i, 21) for i in range(1, 22)]


@pytest.mark.parametrize("mfcc1, mfcc2, delta, expected", [
    # Parallel frames cost 0, orthogonal ones 1; the last band is pulled
    # back to end at column 5.
    (wave(A, (2, 0), B, B), wave(A, A, A, B, B, B), 5,
     [(0, 0), (0, 1), (0, 2), (1, 2), (2, 3), (2, 4), (2, 5), (3, 5)]),
    # Every cost 0: up wins every tie, so not the diagonal.
    (wave(A, A, A), wave(A, (3, 0), A), 3, [(0, 0), (0, 1), (0, 2), (1, 2), (2, 2)]),
    # At band column 0 of row 1 the walk goes up, not diagonally.
    (wave(A, B), wave(A, B, B, A), 2, [(0, 0), (0, 1), (1, 1), (1, 2)]),
    # Row 15's band starts at 14, row 16's two columns further: the rows
    # below are unreachable (DBL_MAX) and the walk takes the L.
    (ALTERNATING, ALTERNATING, 1, L_SHAPE),
    (ALTERNATING, ALTERNATING, 3, [(i, i) for i in range(22)]),
    # One frame in the first wave: along row 0 of the clamped band.
    (wave(A), wave(A, B, A, B), 3, [(0, 0), (0, 1), (0, 2)]),
    (wave(A), wave(A, B, A, B), 10, [(0, 0), (0, 1), (0, 2), (0, 3)]),
    # One frame in the second wave: down column 0.
    (wave(A, B, A), wave(B), 4, [(0, 0), (1, 0), (2, 0)]),
])
def test_worked_cases(mfcc1, mfcc2, delta, expected):
    assert velk.compute_best_path(mfcc1, mfcc2, delta) == expected
    assert chained(mfcc1, mfcc2, delta) == expected
    assert model.align(mfcc1, mfcc2, delta) == expected


def test_first_band_column_path_costs_more_than_its_accumulated_value():
    mfcc1, mfcc2 = wave(A, B), wave(A, B, B, A)
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, 2)
    assert centers.tolist() == [0, 1]
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    assert acc[-1, -1] == 0.0
    path = velk.compute_best_path(mfcc1, mfcc2, 2)
    # Full-matrix costs of the path's cells: (0, 1) pairs A with B.
    assert sum(1.0 - float(np.dot(mfcc1[:, i], mfcc2[:, j])) for i, j in path) == 1.0


def test_unreachable_rows_hold_dbl_max():
    cost, centers = velk.compute_cost_matrix_step(ALTERNATING, ALTERNATING, 1)
    assert centers[15] == 14 and centers[16] == 16
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    assert (acc[16:] == model.DBL_MAX).all()
    assert (acc[:15] == 0.0).all()


@pytest.mark.parametrize("delta", [6, 7, 1000, -1, 2 ** 32 - 1])
def test_wide_bands_give_the_full_dtw_path(delta):
    """delta >= m (also as -1): every center 0, the path ends at (n-1, m-1)."""
    rng = np.random.default_rng(5)
    mfcc1, mfcc2 = rng.standard_normal((13, 9)), rng.standard_normal((13, 6))
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    assert cost.shape == (9, 6) and not centers.any()
    path = velk.compute_best_path(mfcc1, mfcc2, delta)
    assert path[-1] == (8, 5)
    assert path == model.align(mfcc1, mfcc2, 6)


@pytest.mark.parametrize("l, n, m, delta", [
    (13, 0, 5, 3), (13, 4, 0, 3), (2, 5, 3, 0), (0, 0, 0, 0), (1, 3, 4, 2 ** 32),
])
def test_no_rows_or_no_band_give_an_empty_path(l, n, m, delta):
    assert velk.compute_best_path(np.ones((l, n)), np.ones((l, m)), delta) == []
    assert chained(np.ones((l, n)), np.ones((l, m)), delta) == []


@pytest.mark.parametrize("seed", range(40))
def test_generated_waves_match_model_and_the_chained_steps(seed):
    rng = np.random.default_rng(6000 + seed)
    for case in range(8):
        mfcc1, mfcc2 = mfcc_pair(rng, max_frames=30)
        delta = delta_for(rng, mfcc2.shape[1])
        where = f"seed {seed} case {case}: shapes {mfcc1.shape} {mfcc2.shape} delta {delta}"
        path = velk.compute_best_path(mfcc1, mfcc2, delta)
        assert path == model.align(mfcc1, mfcc2, delta), where
        assert path == chained(mfcc1, mfcc2, delta), where
        if path:
            n, m = mfcc1.shape[1], mfcc2.shape[1]
            assert path[0] == (0, 0) and path[-1][0] == n - 1, where
            if model.clamp_delta(delta, m) == m or m <= n:
                assert path[-1] == (n - 1, m - 1), where


@pytest.mark.parametrize("seed", range(5))
def test_stage_results_of_realistic_waves_match_model(seed):
    """Longer, noisy waves with a real warp: every stage, bit for bit."""
    rng = np.random.default_rng(7000 + seed)
    base = rng.standard_normal((13, 60))
    warp = np.sort(rng.integers(0, 60, size=75))
    mfcc1, mfcc2 = base, base[:, warp] + 0.1 * rng.standard_normal((13, 75))
    delta = int(rng.integers(5, 30))
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    expected_cost, expected_centers = model.cost_matrix(mfcc1, mfcc2, delta)
    assert centers.tolist() == expected_centers
    assert_same_bits(cost, expected_cost)
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    assert_same_bits(acc, model.accumulate(expected_cost, expected_centers))
    path = velk.compute_best_path(mfcc1, mfcc2, delta)
    assert path == model.align(mfcc1, mfcc2, delta)
    assert path == velk.compute_best_path_step(acc, centers)


def alternating(frames):
    return wave(*([A, B] * (frames // 2)))




def long_case(kind):
    rng = np.random.default_rng(len(kind))
    if kind == "rounded bands":
        # delta = 1 and a band that jumps by two columns where the rounded
        # position falls behind: rows of DBL_MAX, and a walk outside the bands.
        return alternating(40000), alternating(40000), 1
    mfcc1 = rng.standard_normal((13, 600))
    mfcc2 = np.repeat(mfcc1, 2, axis=1)[:, :700] + 0.1 * rng.standard_normal((13, 700))
    if kind == "silent frames":
        mfcc1[:, [17, 300]] = 0.0
        mfcc2[:, 450] = 0.0
    if kind == "wide band":
        return mfcc1[:, :60], mfcc2, 3000
    return mfcc1, mfcc2, 80


@pytest.mark.parametrize("kind", ["plain", "silent frames", "rounded bands", "wide band"])
def test_long_waves_match_model_and_the_chained_steps(kind):
    """Waves long enough for the one-shot call to keep the walk's moves in
    place of the matrix, also where the walk leaves the bands and has to be
    made over the matrix after all."""
    mfcc1, mfcc2, delta = long_case(kind)
    assert (mfcc1.shape[1], min(delta, mfcc2.shape[1])) == LONG_SHAPES[kind]
    path = velk.compute_best_path(mfcc1, mfcc2, delta)
    assert path == chained(mfcc1, mfcc2, delta)
    assert path == model.align(mfcc1, mfcc2, delta)
    # The first two kinds stay inside the bands; the other two leave them.
    _, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    delta = min(delta, mfcc2.shape[1])
    outside = any(i and j and not 0 <= j - int(centers[i]) < delta for i, j in path)
    assert outside == (kind in ("silent frames", "rounded bands"))


SMALL_VALUES = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, 0.5]),
    st.floats(-10.0, 10.0, allow_nan=False, allow_infinity=False),
    st.sampled_from([np.inf, -np.inf, np.nan, 1e200, 1e-200]),
)


@st.composite
def waves(draw):
    l = draw(st.integers(0, 4))
    n, m = draw(st.integers(0, 8)), draw(st.integers(0, 8))
    mfcc1 = draw(arrays(np.float64, (l, n), elements=SMALL_VALUES))
    mfcc2 = draw(arrays(np.float64, (l, m), elements=SMALL_VALUES))
    delta = draw(st.one_of(st.integers(0, m + 2),
                           st.sampled_from([-1, 2 ** 32 - 1, 2 ** 32 + 3])))
    return mfcc1, mfcc2, delta


@settings(max_examples=300)
@given(waves())
def test_small_waves_match_model_at_every_stage(case):
    """Shrinks a failure down to the smallest pair of waves that shows it."""
    mfcc1, mfcc2, delta = case
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
    expected_cost, expected_centers = model.cost_matrix(mfcc1, mfcc2, delta)
    assert centers.tolist() == expected_centers
    assert_same_bits(cost, np.array(expected_cost).reshape(cost.shape))
    assert_same_bits(velk.compute_accumulated_cost_matrix_step(cost, centers),
                     np.array(model.accumulate(cost, centers)).reshape(cost.shape))
    assert velk.compute_best_path(mfcc1, mfcc2, delta) == model.align(mfcc1, mfcc2, delta)


def test_memory_of_a_long_alignment_is_a_quarter_byte_a_cell():
    """The one-shot call keeps two bits of moves a cell, not a byte and not
    the matrix: its peak stays well under n x delta bytes."""
    import tracemalloc

    n, delta = 4000, 1000
    rng = np.random.default_rng(5)
    mfcc1, mfcc2 = rng.standard_normal((13, n)), rng.standard_normal((13, n))
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        path = velk.compute_best_path(mfcc1, mfcc2, delta)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert path[-1] == (n - 1, n - 1)
    # The moves take n x delta / 4 bytes; the pass's block scratch, the
    # norms, the bands and the path's objects come to about as much again.
    assert peak < n * delta // 2, f"peak {peak} bytes for {n * delta} cells"
