"""Every vector variant of the core against the plain loops and the model.

The core is built a second time, as a shared library of its own with a
switch that forces one variant (scalar, SSE2, AVX2, AVX-512), so that every
variant runs on this machine whatever it would pick by itself. Each variant
must give the plain loops' bits on every generated input, awkward ones
included, and the plain loops must agree with the pure-Python model.
"""
from __future__ import annotations

import ctypes

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from helpers import core_c, disassembly, model
from helpers.bits import assert_same_bits
from helpers.core_c import DOUBLE_P, HANDED_BACK, UINT8_P, UINT32_P, VARIANTS, PathCell
from helpers.core_library import build_core_library
from helpers.generators import LONG_SHAPES, centers_for, cost_values, mfcc_values
DBL_MAX = np.finfo(np.float64).max

c_double_p = DOUBLE_P
c_uint32_p = UINT32_P
c_uint8_p = UINT8_P
u32 = ctypes.c_uint32


def declare(lib):
    return core_c.declare(lib, core_c.EXPORTED, core_c.TESTING)

def ptr(a, kind=c_double_p):
    return a.ctypes.data_as(kind)


class Core:
    """The core's stages on NumPy buffers, under whichever variant is forced."""

    def __init__(self, lib):
        self.lib = lib

    def norms(self, mfcc):
        l, frames = mfcc.shape
        out = np.empty(frames)
        self.lib._compute_norm2(ptr(mfcc), frames, l, ptr(out))
        return out

    def cost(self, mfcc1, mfcc2, delta):
        (l, n), m = mfcc1.shape, mfcc2.shape[1]
        cost = np.full((n, delta), -7.0)
        centers = np.zeros(n, dtype=np.uint32)
        assert self.lib._compute_cost_matrix(ptr(mfcc1), ptr(mfcc2), delta, ptr(cost),
                                             ptr(centers, c_uint32_p), n, m, l) == 0
        return cost, centers

    def fused(self, mfcc1, mfcc2, delta):
        (l, n), m = mfcc1.shape, mfcc2.shape[1]
        acc = np.full((n, delta), -7.0)
        centers = np.zeros(n, dtype=np.uint32)
        assert self.lib._velk_cost_and_accumulate(ptr(mfcc1), ptr(mfcc2), delta, ptr(acc),
                                                  ptr(centers, c_uint32_p), n, m, l) == 0
        return acc, centers

    def accumulate(self, cost, centers):
        n, delta = cost.shape
        acc = np.full((n, delta), -7.0)
        assert self.lib._compute_accumulated_cost_matrix(
            ptr(cost), ptr(centers, c_uint32_p), n, delta, ptr(acc)) == 0
        return acc

    def accumulate_in_place(self, cost, centers):
        n, delta = cost.shape
        acc = cost.copy()
        assert self.lib._compute_accumulated_cost_matrix_in_place(
            ptr(acc), ptr(centers, c_uint32_p), n, delta) == 0
        return acc


def reference(lib, stage, *args):
    """The same stage under the plain loops."""
    assert lib.velk_testing_force_variant(b"scalar") == 0
    try:
        return stage(*args)
    finally:
        lib.velk_testing_force_variant(None)


def under(lib, name, stage, *args):
    assert lib.velk_testing_force_variant(name.encode()) == 0
    return stage(*args)


# ---------------------------------------------------------------------------
# Inputs

def mfcc_case(rng, l, n, m, flavour):
    """Two MFCC matrices; flavour picks the values."""
    if flavour == "normal":
        return rng.standard_normal((l, n)), rng.standard_normal((l, m))
    if flavour == "ties":
        # Small integers: many exactly equal costs, exact 0 and 1, zero frames.
        return (rng.integers(-1, 2, (l, n)).astype(float),
                rng.integers(-1, 2, (l, m)).astype(float))
    return mfcc_values(rng, (l, n)), mfcc_values(rng, (l, m))


def band_like_centers(rng, n, delta):
    """Centers as a band placement would make them, with awkward stretches:
    long runs of steps 0, 1 and 2 (the vector path), and now and then a
    step back, a step of exactly delta, a step wider than the band, or a
    jump to near 2**32."""
    steps = rng.choice([0, 1, 1, 2], size=n)
    odd = rng.random(n) < 0.04
    steps[odd] = rng.choice([-1, -3, delta, delta + 1, 3 * delta + 5, 2 ** 32 - 2],
                            size=int(odd.sum()))
    start = int(rng.choice([0, 7, 2 ** 32 - 3 * n - 4 * delta]))
    centers = (start + np.cumsum(steps) - steps[0]) % 2 ** 32
    return centers.astype(np.uint32)


# Shapes of (l, n, m, delta): bands narrower than any vector, widths that
# are not multiples of 2, 4 or 8, row counts around the 8- and 16-row
# blocks, m much wider than n (far-apart bands), bands that drift just
# under and just over half a band per block of rows (shared or row by row),
# l = 0 and l = 1.
COST_SHAPES = [
    (13, 1, 1, 1), (13, 5, 9, 1), (13, 17, 17, 3), (13, 40, 40, 7), (13, 33, 50, 9),
    (13, 64, 64, 16), (13, 70, 110, 31), (13, 129, 129, 45), (13, 47, 300, 20),
    (13, 10, 900, 6), (2, 90, 60, 60), (1, 25, 30, 13), (0, 20, 20, 5), (5, 200, 200, 200),
    (13, 300, 450, 97), (13, 61, 190, 24), (13, 100, 130, 40), (3, 57, 57, 33),
    # Around the widths where a variant changes its cost kernel: one vector,
    # a vector and a part, several passes of four vectors, 96 and 97; rows
    # one by one up to 15 columns.
    (13, 23, 23, 8), (13, 30, 60, 57), (13, 9, 700, 27), (13, 45, 150, 96), (13, 38, 200, 97),
    (13, 60, 60, 15), (13, 60, 90, 16),
    # The lanes that keep the matrix (bands of 65 to 100 columns in a wave
    # at least twice as wide) at coefficient counts other than the usual
    # 13, none included, at their narrowest and at their widest band; the
    # same counts at narrower bands, which the union and the eight lanes
    # take.
    (1, 90, 200, 70), (3, 120, 260, 80), (20, 70, 160, 66), (0, 40, 140, 65),
    (13, 60, 200, 100), (1, 90, 200, 33), (3, 120, 260, 50), (20, 70, 160, 64), (0, 40, 100, 30),
    # The union of eight bands in masked vectors, from 25 to 72 columns:
    # its first and last width, bands drifting several columns a row (more
    # vectors than a band holds) and drifting past half a band per block.
    (13, 41, 41, 25), (13, 50, 180, 64), (13, 24, 100, 72), (13, 40, 40, 73), (13, 17, 150, 50),
    # The union of eight bands in masked vectors, from 33 to 64 columns:
    # its first and last width and the next, bands drifting several columns
    # a row (more vectors than a band holds) and drifting past half a band
    # per block.
    (13, 41, 41, 33), (13, 50, 180, 64), (13, 24, 100, 48), (13, 40, 40, 65), (13, 17, 150, 50),
    # Its groups of four to eight rows, each with rows left over: bands a
    # column apart at 37, 36, 43, 58 and 41 columns, two and one and a half
    # columns a row at 40 and 60, and bands that move less than a column.
    (13, 43, 43, 37), (13, 44, 44, 36), (13, 47, 47, 43), (13, 60, 60, 58), (13, 45, 45, 41),
    (13, 46, 92, 40), (13, 61, 90, 60), (13, 70, 45, 44),
    # Eight rows in lanes, 9 to 14 columns, bands a column apart but for
    # the first and last rows: one or two columns past a vector, and more.
    (13, 64, 64, 10), (13, 41, 41, 9), (2, 50, 50, 14), (13, 35, 35, 12),
]


@pytest.mark.parametrize("flavour", ["normal", "ties", "special"])
@pytest.mark.parametrize("l,n,m,delta", COST_SHAPES)
def test_cost_and_norms_match_plain_loops(core, variant, l, n, m, delta, flavour):
    rng = np.random.default_rng([l, n, m, delta, len(flavour)])
    stages = Core(core)
    for _ in range(3):
        mfcc1, mfcc2 = mfcc_case(rng, l, n, m, flavour)
        for wave in (mfcc1, mfcc2):
            assert_same_bits(under(core, variant, stages.norms, wave),
                             reference(core, stages.norms, wave), "norms")
        cost, centers = under(core, variant, stages.cost, mfcc1, mfcc2, delta)
        want_cost, want_centers = reference(core, stages.cost, mfcc1, mfcc2, delta)
        assert np.array_equal(centers, want_centers)
        assert_same_bits(cost, want_cost, "cost matrix")
        acc, centers = under(core, variant, stages.fused, mfcc1, mfcc2, delta)
        assert np.array_equal(centers, want_centers)
        assert_same_bits(acc, reference(core, stages.accumulate_in_place, want_cost,
                                        want_centers), "one-shot accumulated matrix")


@pytest.mark.parametrize("delta", [1, 4, 10, 15, 16, 40])
def test_blocks_between_rows_of_special_costs(core, variant, small_blocks, delta):
    """The one-shot accumulation in blocks of a few rows, with rows of NaN
    costs (a frame of zeros) and of infinite ones (a frame whose norm
    underflows to zero) among ordinary rows: some blocks hold such a row,
    some start just below one, most neither, and each must give the plain
    loops' bits."""
    small_blocks(3 * delta * 8)
    rng = np.random.default_rng(delta)
    stages = Core(core)
    l, n, m = 13, 90, 90
    for _ in range(3):
        mfcc1, mfcc2 = rng.standard_normal((l, n)), rng.standard_normal((l, m))
        rows = rng.choice(np.arange(1, n), size=6, replace=False)
        mfcc1[:, rows[:3]] = 0.0
        mfcc1[:, rows[3:]] = 1e-200 * rng.standard_normal((l, 3))
        acc, centers = under(core, variant, stages.fused, mfcc1, mfcc2, delta)
        want_cost, want_centers = reference(core, stages.cost, mfcc1, mfcc2, delta)
        assert np.isnan(want_cost).any() and np.isinf(want_cost).any()
        assert np.array_equal(centers, want_centers)
        assert_same_bits(acc, reference(core, stages.accumulate_in_place, want_cost,
                                        want_centers), "accumulated matrix")


# (n, m, delta, row): a row of NaN or infinite costs among the rows the
# union kernel leaves to the shared-load kernel (the last rows of 43 = 10 x
# 4 + 3 and of 60 = 8 x 7 + 4, bands far apart at m = 9 n) and inside one
# of its groups; the one-shot pass takes the union's word for the others.
@pytest.mark.parametrize("n,m,delta,row", [
    (43, 43, 37, 42), (43, 43, 37, 40), (60, 60, 58, 58), (17, 150, 50, 9), (60, 60, 50, 30),
    (60, 60, 50, 1),
])
@pytest.mark.parametrize("kind", ["nan", "infinite"])
def test_one_special_row_of_the_union(core, variant, n, m, delta, row, kind):
    rng = np.random.default_rng([n, m, delta, row])
    stages = Core(core)
    l = 13
    mfcc1, mfcc2 = rng.standard_normal((l, n)), rng.standard_normal((l, m))
    mfcc1[:, row] = 0.0 if kind == "nan" else 1e-200 * rng.standard_normal(l)
    acc, centers = under(core, variant, stages.fused, mfcc1, mfcc2, delta)
    want_cost, want_centers = reference(core, stages.cost, mfcc1, mfcc2, delta)
    assert (np.isnan if kind == "nan" else np.isinf)(want_cost[row]).all()
    assert np.array_equal(centers, want_centers)
    assert_same_bits(acc, reference(core, stages.accumulate_in_place, want_cost, want_centers),
                     "accumulated matrix")


@pytest.mark.parametrize("n,delta", [
    (2, 1), (17, 1), (40, 2), (33, 3), (16, 17), (17, 16), (49, 40), (64, 5),
    (100, 33), (161, 64), (300, 250), (90, 256), (90, 257),
])
@pytest.mark.parametrize("centers_kind", ["band", "generated"])
def test_accumulation_matches_plain_loops(core, variant, n, delta, centers_kind):
    rng = np.random.default_rng([n, delta, len(centers_kind)])
    stages = Core(core)
    for _ in range(4):
        cost = cost_values(rng, (n, delta))
        if centers_kind == "band":
            centers = band_like_centers(rng, n, delta)
        else:
            centers = centers_for(rng, n, delta)
        want = reference(core, stages.accumulate, cost, centers)
        assert_same_bits(under(core, variant, stages.accumulate, cost, centers), want,
                         "accumulated matrix")
        assert_same_bits(under(core, variant, stages.accumulate_in_place, cost, centers),
                         want, "in-place accumulated matrix")


@pytest.mark.parametrize("pool", [
    [0.0, -0.0], [0.0, -0.0, 1.0], [np.nan, 0.0, -0.0], [np.inf, -0.0, 1.0],
    [DBL_MAX, -0.0, 0.0], [-np.inf, 2.0], [1.0],
], ids=["zeros", "zeros-ones", "nan-zeros", "inf", "dbl_max", "neg-inf", "all-equal"])
def test_accumulation_ties_and_specials(core, variant, pool):
    """Cells drawn from a few values: ties between +0.0 and -0.0 show which
    candidate won in the sign of the result, and NaN and infinities reach
    every lane at every step of the wavefront."""
    stages = Core(core)
    rng = np.random.default_rng(len(pool))
    for n, delta in [(64, 40), (48, 20), (33, 9), (20, 1), (100, 70)]:
        for _ in range(3):
            cost = rng.choice(np.array(pool), size=(n, delta))
            centers = band_like_centers(rng, n, delta)
            want = reference(core, stages.accumulate, cost, centers)
            assert_same_bits(under(core, variant, stages.accumulate, cost, centers), want,
                             "accumulated matrix")
            assert_same_bits(under(core, variant, stages.accumulate_in_place, cost, centers),
                             want, "in-place accumulated matrix")


@settings(max_examples=60)
@given(seed=st.integers(0, 2 ** 32 - 1), n=st.integers(1, 40), delta=st.integers(1, 24),
       banded=st.booleans())
def test_every_variant_matches_the_model(core, seed, n, delta, banded):
    """The plain loops against the model, then every available variant
    against the plain loops, on the same small inputs."""
    rng = np.random.default_rng(seed)
    cost = cost_values(rng, (n, delta))
    if banded:
        centers = band_like_centers(rng, n, delta)
    else:
        centers = centers_for(rng, n, delta)
    stages = Core(core)
    want = np.array(model.compute_accumulated_cost_matrix(
        cost.ravel().tolist(), centers.tolist(), n, delta)).reshape(n, delta)
    for name in VARIANTS:
        if core.velk_testing_force_variant(name.encode()) != 0:
            continue
        try:
            assert_same_bits(stages.accumulate(cost, centers), want, f"{name} accumulation")
            assert_same_bits(stages.accumulate_in_place(cost, centers), want,
                             f"{name} in-place accumulation")
        finally:
            core.velk_testing_force_variant(None)


@pytest.mark.parametrize("l,n,m,delta,flavour", [
    (13, 24, 24, 6, "normal"), (13, 19, 31, 9, "special"), (3, 40, 20, 11, "ties"),
    (1, 9, 40, 3, "special"), (0, 5, 5, 2, "normal"), (13, 17, 17, 1, "ties"),
])
def test_cost_variants_match_the_model(core, variant, l, n, m, delta, flavour):
    rng = np.random.default_rng([l, n, m, delta])
    mfcc1, mfcc2 = mfcc_case(rng, l, n, m, flavour)
    want_cost, want_centers = model.compute_cost_matrix(
        mfcc1.ravel().tolist(), mfcc2.ravel().tolist(), delta, n, m, l)
    want_cost = np.array(want_cost).reshape(n, delta)
    stages = Core(core)
    cost, centers = under(core, variant, stages.cost, mfcc1, mfcc2, delta)
    assert centers.tolist() == want_centers
    assert_same_bits(cost, want_cost, "cost matrix")
    acc, _ = under(core, variant, stages.fused, mfcc1, mfcc2, delta)
    want_acc = model.compute_accumulated_cost_matrix(want_cost.ravel().tolist(), want_centers,
                                                     n, delta)
    assert_same_bits(acc, np.array(want_acc).reshape(n, delta), "one-shot accumulated matrix")


def test_two_waves_of_an_hour_shape(core, variant):
    """A long pair with the benchmark's proportions (m = 1.5 n): every
    stage, through many fused blocks, bit for bit with the plain loops."""
    rng = np.random.default_rng(11)
    mfcc1, mfcc2 = rng.standard_normal((13, 3000)), rng.standard_normal((13, 4500))
    stages = Core(core)
    acc, centers = under(core, variant, stages.fused, mfcc1, mfcc2, 301)
    want_cost, want_centers = reference(core, stages.cost, mfcc1, mfcc2, 301)
    assert np.array_equal(centers, want_centers)
    assert_same_bits(acc, reference(core, stages.accumulate, want_cost, want_centers),
                     "one-shot accumulated matrix")


def test_kernels_contain_no_fused_multiply_add(core):
    """A fused multiply-add rounds once where the plain loops round twice."""
    found = disassembly.instructions(core.path)
    if found is None:
        pytest.skip("no disassembler here reads the core test library")
    family, listing = found
    # The vector kernels are there (else the check below proves little).
    assert any(family.vector_arithmetic(*insn) for insn in listing), family.name
    fused = [insn for insn in listing if family.is_fused(insn[0])]
    assert fused == [], family.name


def test_kernels_store_no_masked_half_by_extraction(core):
    """A masked store may write past a row where its mask leaves those
    lanes out, but an extraction stored under a mask (vextractf64x4 or
    vextractf64x2 to memory with {k}, which GCC folds a half and its masked
    store into) faults there, even under a zero mask, on this processor
    kind (Zen 5): past the end of a buffer that ends at a page, the
    process dies."""
    found = disassembly.instructions(core.path)
    if found is None or found[0].name != "x86-64":
        pytest.skip("no x86-64 disassembly of the core test library here")
    folded = [insn for insn in found[1]
              if insn[0].startswith("vextract") and "(" in insn[1]
              and "{%k" in insn[1]]
    assert folded == []


def test_installed_module_exports_no_test_switch(shared_object):
    with pytest.raises(AttributeError):
        shared_object.velk_testing_force_variant
    with pytest.raises(AttributeError):
        shared_object._velk_cost_and_accumulate


def test_scalar_build_is_the_plain_loops(core, tmp_path_factory):
    """The scalar build (the benchmarks' reference) offers no variant and
    gives the bits of the dispatching build's plain loops."""
    scalar = declare(ctypes.CDLL(str(build_core_library(tmp_path_factory,
                                                        "-DVELK_SCALAR_ONLY=ON"))))
    offered = [scalar.velk_testing_force_variant(v.encode()) == 0 for v in VARIANTS]
    assert offered == [True] + [False] * (len(VARIANTS) - 1)
    rng = np.random.default_rng(3)
    for l, n, m, delta, flavour in [(13, 70, 110, 31, "special"), (13, 200, 150, 40, "ties")]:
        mfcc1, mfcc2 = mfcc_case(rng, l, n, m, flavour)
        acc, centers = Core(scalar).fused(mfcc1, mfcc2, delta)
        want, want_centers = reference(core, Core(core).fused, mfcc1, mfcc2, delta)
        assert np.array_equal(centers, want_centers)
        assert_same_bits(acc, want, "one-shot accumulated matrix")


# ---------------------------------------------------------------------------
# The one-shot alignment without the matrix: moves instead of values

def walk_moves(acc, centers):
    """The walk's move out of every cell of rows 1.. inside the bands."""
    n, delta = acc.shape
    flat, starts = acc.ravel().tolist(), centers.tolist()
    return np.array([[model.walk_move(flat, starts, delta, i, r) for r in range(delta)]
                     for i in range(1, n)], dtype=np.uint8).reshape(n - 1, delta)


def accumulate_moves(lib, cost, centers):
    n, delta = cost.shape
    acc = np.full((n, delta), -7.0)
    moves = np.full((n, delta), 9, dtype=np.uint8)
    lib.velk_testing_accumulate_moves(ptr(cost), ptr(centers, c_uint32_p), n, delta, ptr(acc),
                                      ptr(moves, c_uint8_p))
    return acc, moves


def offered_variants(core):
    for name in VARIANTS:
        if core.velk_testing_force_variant(name.encode()) == 0:
            yield name
    core.velk_testing_force_variant(None)


@pytest.mark.parametrize("pool", [
    None, [0.0, -0.0], [0.0, -0.0, 1.0], [np.nan, 0.0, 1.0], [np.inf, 0.0, 1.0],
    [DBL_MAX, 0.0, -0.0],
], ids=["generated", "zeros", "zeros-ones", "nan", "inf", "dbl_max"])
@pytest.mark.parametrize("n,delta", [(2, 1), (30, 1), (40, 2), (49, 5), (37, 16), (64, 40),
                                     (100, 33), (26, 130),
                                     (40, 256), (40, 257), (45, 15)])
def test_moves_are_the_walks_choices(core, pool, n, delta):
    """Every vector variant's accumulation with moves: the values are the
    plain loops' bits, and the move recorded in each cell is the one the
    walk over those values takes from it, band column 0 included."""
    rng = np.random.default_rng([n, delta, 0 if pool is None else len(pool)])
    stages = Core(core)
    for trial in range(3):
        if pool is None:
            cost = cost_values(rng, (n, delta))
        else:
            cost = rng.choice(np.array(pool), size=(n, delta))
        centers = (band_like_centers if trial < 2 else centers_for)(rng, n, delta)
        want = reference(core, stages.accumulate, cost, centers)
        want_moves = walk_moves(want, centers)
        for name in offered_variants(core):
            assert core.velk_testing_force_variant(name.encode()) == 0
            acc, moves = accumulate_moves(core, cost, centers)
            assert_same_bits(acc, want, f"{name} accumulated matrix")
            wrong = np.argwhere(moves[1:] != want_moves)
            assert wrong.size == 0, (name, "first wrong move at", wrong[0] + [1, 0])


def pass_moves(lib, mfcc1, mfcc2, delta):
    """The moves the one-shot pass keeps, and the centers it placed."""
    (l, n), m = mfcc1.shape, mfcc2.shape[1]
    moves = np.full((n, delta), 9, dtype=np.uint8)
    centers = np.zeros(n, dtype=np.uint32)
    assert lib._velk_cost_accumulate_moves(ptr(mfcc1), ptr(mfcc2), delta,
                                           ptr(moves, c_uint8_p), ptr(centers, c_uint32_p),
                                           n, m, l) == 0
    return moves, centers


def moves_path(lib, mfcc1, mfcc2, delta):
    """The one-shot alignment through the moves: (status, path)."""
    n = mfcc1.shape[1]
    moves, centers = pass_moves(lib, mfcc1, mfcc2, delta)
    cells, length = ctypes.POINTER(PathCell)(), u32(0)
    status = lib.velk_testing_best_path_from_moves(ptr(moves, c_uint8_p),
                                                   ptr(centers, c_uint32_p), n, delta,
                                                   ctypes.byref(cells), ctypes.byref(length))
    if status != 0:
        assert not cells
        return status, None
    path = [(cells[k].i, cells[k].j) for k in range(length.value)]
    ctypes.CDLL(None).free(cells)
    return status, path


def leaves_the_bands(path, centers, delta):
    """Whether the walk reached, above row 0 and right of column 0, a cell
    outside its row's band."""
    return any(i and j and not 0 <= j - int(centers[i]) < delta for i, j in path)


@pytest.mark.parametrize("flavour", ["normal", "ties", "special"])
@pytest.mark.parametrize("l,n,m,delta,block", [
    (13, 40, 40, 7, 200), (13, 90, 60, 13, 300), (13, 61, 190, 24, 500),
    (13, 120, 130, 40, 1000), (3, 57, 57, 33, 64), (13, 150, 150, 1, 8), (13, 80, 95, 3, 16),
    (1, 70, 70, 70, 2000), (13, 300, 450, 97, 0),
])
def test_one_shot_through_moves_is_the_walk_of_the_matrix(core, small_blocks, l, n, m, delta,
                                                          block, flavour):
    """The alignment kept as moves, in blocks of any size, gives the path
    of the plain loops' matrix; and it hands the walk back exactly when
    that path leaves the bands where values would be needed."""
    small_blocks(block)
    rng = np.random.default_rng([l, n, m, delta, block, len(flavour)])
    stages = Core(core)
    for _ in range(3):
        mfcc1, mfcc2 = mfcc_case(rng, l, n, m, flavour)
        acc, centers = reference(core, stages.fused, mfcc1, mfcc2, delta)
        want = model.compute_best_path(acc.ravel().tolist(), centers.tolist(), n, delta)
        for name in offered_variants(core):
            assert core.velk_testing_force_variant(name.encode()) == 0
            status, path = moves_path(core, mfcc1, mfcc2, delta)
            if leaves_the_bands(want, centers, delta):
                assert status == HANDED_BACK, name
            else:
                assert (status, path) == (0, want), name


@pytest.mark.parametrize("flavour", ["normal", "ties", "special"])
@pytest.mark.parametrize("l,n,m,delta,block", [
    # Wide bands: bands that stay (m = delta), move a column or two a row,
    # move too far for eight rows to run together (m = 80 n), rows that are
    # no whole number of eight, blocks that cut the rows anywhere; l past
    # the usual 13, and none at all, and fewer than the slots in which one
    # run's steps are taken among the next run's products; second waves a
    # multiple of 512 frames long and near one, whose rows the pass reads
    # from a copy spaced apart; the narrowest bands the lanes' pass takes,
    # with too few full steps for runs beside each other; the most
    # coefficients whose turned products the Zen 5 pass keeps in its table,
    # and one more; a band of a whole number of runs whose last rows end at
    # the wave's last frame, where the turned runs must stop one run early
    # not to read past it (the sanitizer build sees that read).
    (13, 43, 300, 300, 0), (13, 61, 420, 64, 3000), (13, 97, 390, 63, 0), (13, 90, 200, 100, 0),
    (13, 70, 1000, 300, 9000), (13, 40, 3200, 300, 0), (40, 33, 520, 400, 7000),
    (1, 50, 600, 260, 0), (13, 120, 260, 258, 20000), (0, 40, 300, 100, 0),
    (13, 200, 512, 64, 0), (13, 150, 1030, 70, 0), (13, 110, 1010, 80, 0),
    (5, 60, 400, 200, 0), (9, 45, 380, 150, 0), (13, 70, 90, 40, 0), (13, 40, 150, 45, 0),
    (16, 50, 400, 300, 0), (17, 50, 400, 300, 0), (13, 60, 400, 304, 0),
])
def test_one_shot_moves_are_the_walks_choices(core, small_blocks, l, n, m, delta, block,
                                              flavour):
    """Every variant's one-shot pass keeps, in every cell inside the bands,
    the move the walk over the plain loops' matrix takes from it."""
    small_blocks(block)
    rng = np.random.default_rng([l, n, m, delta, block, len(flavour)])
    stages = Core(core)
    for _ in range(2):
        mfcc1, mfcc2 = mfcc_case(rng, l, n, m, flavour)
        acc, want_centers = reference(core, stages.fused, mfcc1, mfcc2, delta)
        want = walk_moves(acc, want_centers)
        for name in offered_variants(core):
            assert core.velk_testing_force_variant(name.encode()) == 0
            moves, centers = pass_moves(core, mfcc1, mfcc2, delta)
            assert np.array_equal(centers, want_centers), name
            wrong = np.argwhere(moves[1:] != want)
            assert wrong.size == 0, (name, "first wrong move at", wrong[0] + [1, 0])


def test_every_variant_packs_moves_two_bits_a_cell(core):
    """Rows of every length around the vector widths: cell r in bits
    2 (r % 4) of byte r / 4, the bytes past the row untouched."""
    rng = np.random.default_rng(17)
    for name in offered_variants(core):
        assert core.velk_testing_force_variant(name.encode()) == 0
        for count in [*range(0, 70), 95, 96, 97, 127, 128, 129, 200, 1500]:
            moves = rng.integers(0, 3, count, dtype=np.uint8)
            padded = np.zeros(-(-count // 4) * 4, dtype=np.uint8)
            padded[:count] = moves
            want = (padded.reshape(-1, 4) << np.array([0, 2, 4, 6], dtype=np.uint8)).sum(
                axis=1, dtype=np.uint8)
            packed = np.full(len(want) + 8, 0xA5, dtype=np.uint8)
            core.velk_testing_pack_moves(ptr(moves, c_uint8_p), count, ptr(packed, c_uint8_p))
            assert np.array_equal(packed[:len(want)], want), (name, count)
            assert (packed[len(want):] == 0xA5).all(), (name, count)


def test_moves_apply_only_where_they_save_memory(core, small_blocks):
    """The moves pay where a scratch block is smaller than the matrix; a
    single row never needs them."""
    assert core.velk_testing_moves_pay(90000, 1500) == 1
    assert core.velk_testing_moves_pay(1, 1500) == 0
    assert core.velk_testing_moves_pay(40, 100) == 0   # one block would hold the whole matrix
    assert core.velk_testing_moves_pay(40, 0) == 0
    # The long cases of the module's tests, the fault tests and the valgrind
    # run take the moves under every variant.
    for name in offered_variants(core):
        assert core.velk_testing_force_variant(name.encode()) == 0
        for n, delta in [*LONG_SHAPES.values(), (600, 80)]:
            assert core.velk_testing_moves_pay(n, delta) == 1, (name, n, delta)
    small_blocks(64)
    assert core.velk_testing_moves_pay(40, 100) == 1


# The variants tuned for one kind of processor, and that kind: (vendor_id,
# cpu family) of /proc/cpuinfo.
TUNED = {"avx512_intel": ("GenuineIntel", 6), "avx512_zen5": ("AuthenticAMD", 26)}


def processor_kind():
    """(vendor_id, cpu family) of this processor, or None where the system
    does not say."""
    try:
        with open("/proc/cpuinfo") as info:
            fields = dict(line.split(":", 1) for line in info.read().split("\n\n")[0].splitlines()
                          if ":" in line)
    except OSError:
        return None
    fields = {key.strip(): value.strip() for key, value in fields.items()}
    if "vendor_id" not in fields or "cpu family" not in fields:
        return None
    return fields["vendor_id"], int(fields["cpu family"])


def test_automatic_choice_is_the_variant_tuned_for_this_processor_or_the_widest(core):
    """A tuned variant is offered wherever its instructions are (so that it
    can be forced and compared anywhere), but chosen by itself only on the
    kind of processor it was tuned for; elsewhere the widest general one."""
    offered = list(offered_variants(core))
    if "avx512" in offered:
        assert all(name in offered for name in TUNED)
    else:
        assert not any(name in offered for name in TUNED)
    kind = processor_kind()
    if kind is None and any(name in offered for name in TUNED):
        pytest.skip("this system does not say which processor this is")
    here = [name for name in offered if TUNED.get(name) == kind]
    general = [name for name in offered if name not in TUNED]
    core.velk_testing_automatic_variant.restype = ctypes.c_char_p
    assert core.velk_testing_automatic_variant().decode() == (here or general)[-1]


def model_band_start(i, n, m, delta):
    """A row's band start from its definition: (i / n) * m in doubles,
    truncated, less half the band stopping at zero, no further than
    m - delta."""
    position = int((i / n) * m) & 0xFFFFFFFF
    start = max(position - delta // 2, 0)
    return min(start, m - delta)


@pytest.mark.parametrize("n,m,delta", [
    (1, 1, 1), (7, 9, 3), (100, 100, 10), (500, 500, 50), (97, 3000, 1), (3000, 97, 97),
    (90000, 90000, 1500), (2 ** 32 - 1, 2 ** 32 - 1, 1), (2 ** 32 - 1, 2 ** 32 - 1, 2 ** 32 - 1),
    (2 ** 32 - 1, 3, 2), (3, 2 ** 32 - 1, 2 ** 31), (2 ** 31 + 7, 2 ** 32 - 5, 4097),
    (123456789, 987654321, 65535),
])
def test_band_placement_matches_model(core, variant, n, m, delta):
    """Every variant's band starts, row by row against the definition, at
    the first rows, around every eighth row (the vector placement's lanes,
    with partial last vectors) and at the last rows of waves up to 2^32 - 1
    frames."""
    rng = np.random.default_rng([n, m, delta])
    edges = [0, max(0, n // 2 - 9), max(0, n - 19)]
    ranges = {(b, min(n, b + 19)) for b in edges}
    ranges |= {(b, min(n, b + int(rng.integers(1, 12))))
               for b in rng.integers(0, n, size=6).tolist()}
    for begin, end in sorted(ranges):
        # Eight guard slots past the end: nothing may be written there.
        starts = np.full(end - begin + 8, 0xDEADBEEF, dtype=np.uint32)
        core.velk_testing_place_bands(n, m, delta, begin, end, ptr(starts, UINT32_P))
        want = [model_band_start(i, n, m, delta) for i in range(begin, end)]
        assert starts.tolist() == want + [0xDEADBEEF] * 8, (begin, end)


# Run in a child: a read or write past a buffer's end kills the process
# that makes it. Every buffer the call reads or writes ends right before a
# page that faults on any access (then starts right after one); the results
# must be the plain loops' bits. Masked stores are no shield here: some
# instructions that store a masked vector half fault on the lanes their
# mask leaves out.
GUARDED_CHILD = r'''
import ctypes, sys
import numpy as np
sys.path.insert(0, sys.argv[2])
from helpers import core_c
from helpers.bits import float_bits
from helpers.core_c import DOUBLE_P, UINT8_P, UINT32_P, VARIANTS
from helpers.guarded import GuardedArrays

lib = core_c.declare(ctypes.CDLL(sys.argv[1]), core_c.EXPORTED, core_c.TESTING)
P = lambda a, kind=DOUBLE_P: a.ctypes.data_as(kind)

def in_place(pool, at, cost, centers):
    acc, c = pool.copy(cost, at), pool.copy(centers, at)
    assert lib._compute_accumulated_cost_matrix_in_place(P(acc), P(c, UINT32_P), *cost.shape) == 0
    return acc.copy()

def out_of_place(pool, at, cost, centers):
    a, c = pool.copy(cost, at), pool.copy(centers, at)
    acc = pool.copy(np.full(cost.shape, -7.0), at)
    assert lib._compute_accumulated_cost_matrix(P(a), P(c, UINT32_P), *cost.shape, P(acc)) == 0
    return acc.copy()

def one_shot(pool, at, mfcc1, mfcc2, delta):
    (l, n), m = mfcc1.shape, mfcc2.shape[1]
    a1, a2 = pool.copy(mfcc1, at), pool.copy(mfcc2, at)
    acc = pool.copy(np.full((n, delta), -7.0), at)
    c = pool.copy(np.zeros(n, np.uint32), at)
    assert lib._velk_cost_and_accumulate(P(a1), P(a2), delta, P(acc), P(c, UINT32_P), n, m, l) == 0
    return acc.copy()

def packed_moves(pool, at, mfcc1, mfcc2, delta):
    (l, n), m = mfcc1.shape, mfcc2.shape[1]
    a1, a2 = pool.copy(mfcc1, at), pool.copy(mfcc2, at)
    packed = pool.copy(np.zeros((n, -(-delta // 4)), np.uint8), at)
    c = pool.copy(np.zeros(n, np.uint32), at)
    assert lib.velk_testing_cost_accumulate_packed_moves(P(a1), P(a2), delta, P(packed, UINT8_P),
                                                         P(c, UINT32_P), n, m, l) == 0
    return packed[1:].copy()

rng = np.random.default_rng(5)
cases = []
for n in (9, 17, 33):
    for delta in (25, 31, 32, 33, 40, 50, 63, 64):
        for step in (0, 1, 2):
            centers = (np.arange(n) * step).astype(np.uint32)
            cases.append((in_place, rng.random((n, delta)), centers))
            cases.append((out_of_place, rng.random((n, delta)), centers))
    # Bands near the top of the 32-bit range, their starts wrapping below.
    centers = (2 ** 32 - 175 + np.cumsum(rng.choice([0, 1, 2], n))).astype(np.uint32)
    cases.append((in_place, rng.random((n, 31)), centers))
for l, n, m, delta in [(13, 9, 60, 25), (13, 17, 80, 31), (13, 40, 100, 50), (13, 57, 130, 64),
                       (3, 33, 200, 100), (13, 64, 64, 40), (0, 25, 60, 30), (20, 41, 90, 45)]:
    cases.append((one_shot, rng.standard_normal((l, n)), rng.standard_normal((l, m)), delta))
for l, n, m, delta in [(13, 2000, 2100, 50), (13, 2000, 2000, 301), (1, 1500, 4500, 99),
                       (16, 1200, 1300, 270)]:
    cases.append((packed_moves, rng.standard_normal((l, n)), rng.standard_normal((l, m)), delta))

wrong = 0
for stage, *args in cases:
    pool = GuardedArrays()
    assert lib.velk_testing_force_variant(b"scalar") == 0
    want = stage(pool, "end", *args)
    for name in VARIANTS:
        if lib.velk_testing_force_variant(name.encode()) != 0:
            continue
        for at in ("end", "start"):
            print(stage.__name__, name, at, [getattr(a, "shape", a) for a in args], flush=True)
            got = stage(pool, at, *args)
            same = (float_bits(got) == float_bits(want)).all() if got.dtype == np.float64 \
                else np.array_equal(got, want)
            if not same:
                print("WRONG BITS", flush=True)
                wrong += 1
    pool.close()
print("wrong", wrong)
sys.exit(1 if wrong else 0)
'''


def test_every_variant_keeps_inside_buffers_that_end_at_a_page(core):
    """The accumulation in place and out of place, the one-shot pass that
    keeps the matrix and the one that keeps moves, every variant, with each
    buffer ending right before an inaccessible page and then starting right
    after one: no access outside the buffers, and the plain loops' bits.
    Shapes whose last block of rows runs past the last row's band end and
    bands of 25 to 64 columns, where whole runs store rows through masks."""
    import subprocess
    import sys
    from pathlib import Path
    tests = str(Path(__file__).resolve().parents[1])
    child = subprocess.run([sys.executable, "-c", GUARDED_CHILD, str(core.path), tests],
                           capture_output=True, text=True, timeout=600)
    last = child.stdout.strip().splitlines()[-1:] if child.stdout.strip() else []
    assert child.returncode == 0, (child.returncode, last, child.stderr[-2000:])
