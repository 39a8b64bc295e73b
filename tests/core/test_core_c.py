"""The core's exported C functions, called through ctypes on the installed
shared object, against the model; plus the shared object's export list.

Every output buffer has guard cells on both sides, and every output is
computed twice over two different prefills, so a cell that is not written,
or a write outside the buffer, shows up as a difference."""
from __future__ import annotations

import ctypes
import shutil
import subprocess
from ctypes import POINTER, c_double, c_uint32

import numpy as np
import pytest
from hypothesis import given, strategies as st

from helpers import model
import velk
from helpers.bits import assert_same_bits, float_bits
from helpers.core_c import Functions, PathCell as PATH_CELL
from helpers.generators import banded_case, cost_values, mfcc_values

GUARD = 4
PREFILLS = (-1.5e300, 7.25)
U32 = model.U32
MAX = model.DBL_MAX


@pytest.fixture(scope="module")
def core(shared_object):
    return Functions(shared_object)


class Guarded:
    """A buffer of `size` elements with GUARD sentinel cells on either side."""

    def __init__(self, values=None, size=None, dtype=np.float64, fill=0):
        size = len(values) if values is not None else size
        self.whole = np.full(size + 2 * GUARD, 0, dtype=dtype)
        self.whole[:GUARD] = self.whole[GUARD + size:] = self.sentinel(dtype)
        self.inner = self.whole[GUARD:GUARD + size]
        self.inner[:] = values if values is not None else fill
        self.ctype = c_double if dtype == np.float64 else c_uint32

    @staticmethod
    def sentinel(dtype):
        return -123.0625 if dtype == np.float64 else 0xDEADBEEF

    @property
    def ptr(self):
        return ctypes.cast(self.inner.ctypes.data, POINTER(self.ctype))

    def guards_intact(self):
        s = self.sentinel(self.whole.dtype)
        return bool((self.whole[:GUARD] == s).all() and (self.whole[-GUARD:] == s).all())


# ---------------------------------------------------------------------------
# Band layout and cost matrix


@pytest.mark.parametrize("center_j, half_delta, expected", [
    (5, 2, 3), (2, 5, 0), (5, 5, 0), (0, 0, 0), (U32, 0, U32), (U32, U32, 0),
    (0, U32, 0), (2 ** 31, 2 ** 31 - 1, 1),
    # Unsigned comparison: a signed one would see 2**31 as negative.
    (2 ** 31, 5, 2 ** 31 - 5), (7, 2 ** 31, 0),
])
def test_nonnegative_difference(core, center_j, half_delta, expected):
    assert core.nonnegative_difference(center_j, half_delta) == expected
    assert model.nonnegative_difference(center_j, half_delta) == expected


@given(st.integers(0, U32), st.integers(0, U32))
def test_nonnegative_difference_matches_model(core, a, b):
    assert core.nonnegative_difference(a, b) == model.nonnegative_difference(a, b)


@pytest.mark.parametrize("seed", range(20))
def test_compute_norm2_matches_model(core, seed):
    rng = np.random.default_rng(8000 + seed)
    l, length = int(rng.choice([0, 1, 2, 13, 40])), int(rng.integers(0, 30))
    mfcc = mfcc_values(rng, (l, length))
    for prefill in PREFILLS:
        out = Guarded(size=length, fill=prefill)
        core.compute_norm2(mfcc.ctypes.data_as(POINTER(c_double)), length, l, out.ptr)
        assert_same_bits(out.inner, model.compute_norm2(mfcc.ravel().tolist(), length, l))
        assert out.guards_intact()


def test_norm_of_no_coefficients_is_positive_zero(core):
    out = Guarded(size=3, fill=5.0)
    core.compute_norm2(None, 3, 0, out.ptr)
    assert float_bits(out.inner).tolist() == [0, 0, 0]


def run_cost_matrix(core, mfcc1, mfcc2, delta, prefill):
    l, n = mfcc1.shape
    m = mfcc2.shape[1]
    cost = Guarded(size=n * delta, fill=prefill)
    centers = Guarded(size=n, dtype=np.uint32, fill=0xC0FFEE)
    status = core.compute_cost_matrix(
        mfcc1.ctypes.data_as(POINTER(c_double)), mfcc2.ctypes.data_as(POINTER(c_double)),
        delta, cost.ptr, centers.ptr, n, m, l)
    assert cost.guards_intact() and centers.guards_intact()
    return status, cost.inner.copy(), centers.inner.tolist()


@pytest.mark.parametrize("seed", range(30))
def test_compute_cost_matrix_matches_model(core, seed):
    rng = np.random.default_rng(9000 + seed)
    l = int(rng.choice([0, 1, 3, 13]))
    n, m = int(rng.integers(0, 20)), int(rng.integers(0, 20))
    mfcc1, mfcc2 = mfcc_values(rng, (l, n)), mfcc_values(rng, (l, m))
    for delta in sorted({0, min(1, m), m // 2, m}):
        expected_cost, expected_centers = model.compute_cost_matrix(
            mfcc1.ravel().tolist(), mfcc2.ravel().tolist(), delta, n, m, l)
        for prefill in PREFILLS:
            status, cost, centers = run_cost_matrix(core, mfcc1, mfcc2, delta, prefill)
            assert status == 0
            assert centers == expected_centers, (seed, delta)
            assert_same_bits(cost, expected_cost, f"seed {seed} delta {delta}")


@pytest.mark.parametrize("n, m, delta, expected_centers", [
    (0, 4, 2, []),                 # nothing written
    (4, 0, 0, [0, 0, 0, 0]),       # m = 0: every center 0
    (5, 3, 0, [0, 0, 1, 1, 2]),    # delta = 0: the bare proportional positions
])
def test_compute_cost_matrix_edge_sizes(core, n, m, delta, expected_centers):
    mfcc1, mfcc2 = np.ones((2, n)), np.ones((2, m))
    status, cost, centers = run_cost_matrix(core, mfcc1, mfcc2, delta, 1.0)
    assert status == 0
    assert centers == expected_centers


# ---------------------------------------------------------------------------
# Accumulation


def payload_nan(payload):
    return np.array([0x7FF8000000000000 | payload], dtype=np.uint64).view(np.float64)[0]


NAN = float("nan")


@pytest.mark.parametrize("args, expected", [
    ((3.0, 2.0, 1.0), 1.0),
    ((0.0, -0.0, -0.0), 0.0),
    ((-0.0, 0.0, 0.0), -0.0),
    ((MAX, -0.0, 0.0), -0.0),
    ((1.0, 2.0, NAN), NAN),
    ((1.0, NAN, 2.0), 2.0),
    ((NAN, 2.0, 1.0), 1.0),
    ((NAN, 1.0, 1.0), 1.0),
    ((MAX, MAX, MAX), MAX),
    ((float("inf"), MAX, MAX), MAX),
])
def test_three_way_min_table(core, args, expected):
    assert_same_bits(core.three_way_min(*args), expected)
    assert_same_bits(model.three_way_min(*args), expected)


POOL = [0.0, -0.0, 1.0, 2.0, -1.0, MAX, -MAX, float("inf"), float("-inf"),
        payload_nan(1), payload_nan(2), 5e-324]


def test_three_way_min_and_argmin_over_every_triple_of_awkward_values(core):
    for a in POOL:
        for b in POOL:
            for c in POOL:
                got = core.three_way_min(a, b, c)
                argmin = core.three_way_argmin(a, b, c)
                assert argmin == model.three_way_argmin(a, b, c), (a, b, c)
                # The selected argument itself, NaN payload included.
                selected = (a, b, c)[argmin]
                assert np.float64(got).view(np.uint64) == np.float64(selected).view(np.uint64), (a, b, c)


@pytest.mark.parametrize("args, expected", [
    ((1.0, 1.0, 1.0), 0), ((2.0, 1.0, 1.0), 1), ((2.0, 2.0, 1.0), 2),
    ((MAX, MAX, MAX), 0), ((5.0, 1.0, NAN), 2), ((1.0, NAN, 2.0), 2),
    ((NAN, 1.0, 1.0), 1), ((NAN, 2.0, 1.0), 2), ((float("inf"), MAX, MAX), 1),
])
def test_three_way_argmin_table(core, args, expected):
    assert core.three_way_argmin(*args) == expected
    assert model.three_way_argmin(*args) == expected


@pytest.mark.parametrize("row, width", [(0, 3), (2, 3), (3, 1), (1, 0), (0, 12)])
def test_copy_cost_matrix_row(core, row, width):
    matrix = np.arange(12, dtype=np.float64) + 0.5
    snapshot = matrix.copy()
    out = Guarded(size=width, fill=-1.0)
    core.copy_cost_matrix_row(matrix.ctypes.data_as(POINTER(c_double)), row, width, out.ptr)
    assert out.inner.tolist() == matrix[row * width:(row + 1) * width].tolist()
    assert out.guards_intact()
    assert (matrix == snapshot).all()


def accumulation_cases(count, seed):
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n, delta, centers = banded_case(rng)
        yield cost_values(rng, (n, delta)), centers


@pytest.mark.parametrize("seed", range(30))
def test_both_accumulation_variants_match_model(core, seed):
    for cost, centers in accumulation_cases(10, 10000 + seed):
        n, delta = cost.shape
        expected = model.compute_accumulated_cost_matrix(
            cost.ravel().tolist(), centers.tolist(), n, delta)
        where = f"seed {seed}: centers {centers.tolist()}"
        c = Guarded(cost.ravel())
        centers_buf = Guarded(centers, dtype=np.uint32)
        for prefill in PREFILLS:
            out = Guarded(size=n * delta, fill=prefill)
            status = core.compute_accumulated_cost_matrix(c.ptr, centers_buf.ptr, n, delta, out.ptr)
            assert status == 0
            assert_same_bits(out.inner, expected, "out of place, " + where)
            assert out.guards_intact()
        in_place = Guarded(cost.ravel())
        status = core.compute_accumulated_cost_matrix_in_place(in_place.ptr, centers_buf.ptr, n, delta)
        assert status == 0
        assert_same_bits(in_place.inner, expected, "in place, " + where)
        assert in_place.guards_intact() and c.guards_intact()
        # Inputs only read.
        assert_same_bits(c.inner, cost.ravel())
        assert centers_buf.inner.tolist() == centers.tolist() and centers_buf.guards_intact()


def test_accumulation_worked_example_in_both_variants(core):
    cost = [1.0, 2.0, 3.0, 1.0, 2.0, 4.0]
    centers = Guarded(np.array([0, 1, 1]), dtype=np.uint32)
    out = Guarded(size=6)
    assert core.compute_accumulated_cost_matrix(Guarded(cost).ptr, centers.ptr, 3, 2, out.ptr) == 0
    in_place = Guarded(cost)
    assert core.compute_accumulated_cost_matrix_in_place(in_place.ptr, centers.ptr, 3, 2) == 0
    assert out.inner.tolist() == in_place.inner.tolist() == [1, 3, 4, 4, 6, 8]


@pytest.mark.parametrize("n, delta", [(0, 3), (3, 0), (0, 0)])
def test_accumulation_of_no_rows_or_no_columns_touches_nothing(core, n, delta):
    """Outside the precondition: either refused or a no-op, never a write."""
    cost = Guarded(size=4, fill=2.0)
    centers = Guarded(size=4, dtype=np.uint32, fill=0)
    out = Guarded(size=4, fill=9.0)
    assert core.compute_accumulated_cost_matrix(cost.ptr, centers.ptr, n, delta, out.ptr) in (0, 1)
    assert core.compute_accumulated_cost_matrix_in_place(cost.ptr, centers.ptr, n, delta) in (0, 1)
    assert (out.inner == 9.0).all() and (cost.inner == 2.0).all()
    assert out.guards_intact() and cost.guards_intact()


# ---------------------------------------------------------------------------
# Traceback


def cells(values):
    buf = (PATH_CELL * (len(values) + 2 * GUARD))()
    for k in range(len(buf)):
        buf[k].i, buf[k].j = 0xAAAA0000 + k, 0xBBBB0000 + k
    for k, (i, j) in enumerate(values):
        buf[GUARD + k].i, buf[GUARD + k].j = i, j
    return buf, ctypes.cast(ctypes.byref(buf, GUARD * ctypes.sizeof(PATH_CELL)), POINTER(PATH_CELL))


def read(buf):
    return [(c.i, c.j) for c in buf]


@pytest.mark.parametrize("length", [0, 1, 2, 5, 6])
def test_reverse(core, length):
    values = [(10 + k, 20 + 3 * k) for k in range(length)]
    buf, ptr = cells(values + [(7, 7)])  # one cell behind the length
    before = read(buf)
    core.reverse(ptr, length)
    after = read(buf)
    assert after[GUARD:GUARD + length] == values[::-1]
    assert after[:GUARD] == before[:GUARD] and after[GUARD + length:] == before[GUARD + length:]


def test_append_writes_exactly_one_cell(core):
    buf, ptr = cells([(0, 0)] * 5)
    before = read(buf)
    core.append(ptr, 3, 2 ** 32 - 1, 17)
    after = read(buf)
    assert after[GUARD + 3] == (2 ** 32 - 1, 17)
    assert [c for k, c in enumerate(after) if k != GUARD + 3] == \
        [c for k, c in enumerate(before) if k != GUARD + 3]


def best_path(core, libc, acc, centers, n, delta):
    """(status, path, cells behind the path within the room, length word)."""
    out = POINTER(PATH_CELL)()
    length = c_uint32(0xFEEDF00D)
    a = Guarded(np.ravel(acc).astype(np.float64))
    c = Guarded(np.array(centers, dtype=np.uint32), dtype=np.uint32)
    status = core.compute_best_path(a.ptr, c.ptr, n, delta, ctypes.byref(out), ctypes.byref(length))
    assert a.guards_intact() and c.guards_intact()
    if status != 0:
        return status, bool(out), length.value, None
    room = n + delta + int(centers[n - 1])
    try:
        path = [(out[k].i, out[k].j) for k in range(length.value)]
        behind = [(out[k].i, out[k].j) for k in range(length.value, room)]
    finally:
        libc.free(ctypes.cast(out, ctypes.c_void_p))
    return status, path, length.value, behind


@pytest.fixture(scope="module")
def free(libc):
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free.restype = None
    return libc


@pytest.mark.parametrize("seed", range(30))
def test_compute_best_path_matches_model(core, free, seed):
    rng = np.random.default_rng(11000 + seed)
    for case in range(10):
        n, delta, centers = banded_case(rng, last_max=30)
        if rng.random() < 0.5:
            acc = cost_values(rng, (n, delta))
        else:
            acc = np.array(model.compute_accumulated_cost_matrix(
                cost_values(rng, (n, delta)).ravel().tolist(), centers.tolist(), n, delta))
        status, path, length, behind = best_path(core, free, acc, centers, n, delta)
        where = f"seed {seed} case {case}: centers {centers.tolist()}"
        assert status == 0, where
        expected = model.compute_best_path(np.ravel(acc).tolist(), centers.tolist(), n, delta)
        assert path == expected, where
        assert length == len(expected)
        # The buffer came zeroed, and the cells behind the path stay so.
        assert behind == [(0, 0)] * len(behind), where


@pytest.mark.parametrize("acc, centers, delta, expected", [
    ([0.0], [0], 1, [(0, 0)]),
    ([4.0, 7.0, 9.0], [0], 3, [(0, 0), (0, 1), (0, 2)]),
    ([1.0, 1.0], [3], 2, [(0, j) for j in range(5)]),
    ([1, 3, 4, 4, 6, 8], [0, 1, 1], 2, [(0, 0), (0, 1), (1, 2), (2, 2)]),
])
def test_compute_best_path_worked_cases(core, free, acc, centers, delta, expected):
    n = len(centers)
    status, path, length, behind = best_path(core, free, acc, centers, n, delta)
    assert (status, path, length) == (0, expected, len(expected))
    assert len(path) + len(behind) == n + delta + centers[-1]


@pytest.mark.parametrize("n, delta, last_center", [
    (0, 2, 0), (2, 0, 0),              # outside the precondition
    (1, 1, 2 ** 32 - 2),               # room 2**32
    (1, 1, 2 ** 32 - 1),
    (3, 4, 2 ** 32 - 7),
])
def test_compute_best_path_refuses_without_handing_out_a_buffer(core, free, n, delta, last_center):
    centers = [0] * max(n - 1, 0) + [last_center] if n else [last_center]
    out = POINTER(PATH_CELL)()
    length = c_uint32(0xFEEDF00D)
    a = Guarded(size=max(n * delta, 1), fill=1.0)
    c = Guarded(np.array(centers), dtype=np.uint32)
    status = core.compute_best_path(a.ptr, c.ptr, n, delta, ctypes.byref(out), ctypes.byref(length))
    assert status == 1
    assert not out                      # no buffer to free
    assert length.value == 0xFEEDF00D   # not written
    assert a.guards_intact() and c.guards_intact()


# ---------------------------------------------------------------------------
# Exports


BYTE_ORDER = [f"{order}_{t}_to_cpu" for t in ("u8", "u16", "u32", "s8", "s16", "s32")
              for order in ("le", "be")]
BYTE_ORDER += [f"cpu_to_{order}_{t}" for t in ("u8", "u16", "u32", "s8", "s16", "s32")
               for order in ("le", "be")]
EXPORTS = {
    "_nonnegative_difference", "_compute_norm2", "_compute_cost_matrix",
    "_three_way_min", "_copy_cost_matrix_row", "_compute_accumulated_cost_matrix",
    "_compute_accumulated_cost_matrix_in_place", "_three_way_argmin", "_append",
    "_reverse", "_compute_best_path", "PyInit_velk", *BYTE_ORDER,
}
# Markers that some linkers add to every shared object; not functions.
LINKER_MARKERS = {"_edata", "_end", "__bss_start", "_init", "_fini"}


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_the_shared_object_exports_exactly_its_interface():
    listing = subprocess.run(["nm", "-D", "--defined-only", velk.__file__],
                             capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2].split("@")[0]] = fields[1]
    exported = set(symbols) - LINKER_MARKERS
    assert exported == EXPORTS
    assert all(symbols[name] == "T" for name in EXPORTS)
