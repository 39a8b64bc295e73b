"""No growth over thousands of calls, on success and on every error path.

Each case calls one entry a few thousand times and measures, per call,
blocks of Python's object allocator (a leaked tuple, int, list or array
header) and bytes in use on the C heap (a leaked array buffer, norm vector,
scratch row or path buffer); the arguments must keep their reference counts
and contents. The detector's own sensitivity is checked on calls that leak
exactly one object or one small buffer per call.
"""
import ctypes
import sys
from pathlib import Path

import numpy as np
import pytest

import velk

from helpers import heap  # noqa: E402

from helpers.messages import (BEST_PATH, CONVERT, MFCC_COUNT, PARSE_OO, PARSE_OOI, ROWS_ACC,  # noqa: E402
                      ROWS_COST)
from helpers.messages import DIMENSIONS as DIMENSION  # noqa: E402

REPEAT = 1000

_rng = np.random.default_rng(11)
MFCC1 = _rng.standard_normal((4, 12))
MFCC2 = _rng.standard_normal((4, 17))
COST, CENTERS = velk.compute_cost_matrix_step(MFCC1, MFCC2, 6)
ACC = velk.compute_accumulated_cost_matrix_step(COST, CENTERS)
# A wave of 2**32 frames with no coefficient: no memory, but a dimension
# that does not fit in 32 bits.
HUGE_EMPTY = np.empty((0, 2**32))
# Zero coefficients and 2**32 - 1 frames: the room of the path would not fit
# in 32 bits, which is refused before any buffer is obtained.
WIDE_EMPTY = np.empty((0, 2**32 - 1))

best = velk.compute_best_path
cost_step = velk.compute_cost_matrix_step
acc_step = velk.compute_accumulated_cost_matrix_step
path_step = velk.compute_best_path_step

# (id, entry, arguments, expected error message or None for a result)
CASES = [
    ("best-arrays", best, (MFCC1, MFCC2, 6), None),
    ("best-converted", best, (MFCC1.astype(np.float32), MFCC2.tolist(), 6), None),
    ("best-delta-clamped", best, (MFCC1, MFCC2, -1), None),
    ("best-empty-wave", best, (np.empty((4, 0)), MFCC2, 6), None),
    ("best-parse", best, (MFCC1, MFCC2), PARSE_OOI),
    ("best-parse-float", best, (MFCC1, MFCC2, 2.5), PARSE_OOI),
    ("best-convert-first", best, ([["a", "b"]], MFCC2.tolist(), 3), CONVERT),
    ("best-convert-second", best, (MFCC1.tolist(), np.ones((2, 2, 2)), 3), CONVERT),
    ("best-mfcc-count", best, (MFCC1.tolist(), MFCC2[:3], 3), MFCC_COUNT),
    ("best-dimension", best, (HUGE_EMPTY, np.empty((0, 3)), 3), DIMENSION),
    ("best-room", best, (np.empty((0, 2)), WIDE_EMPTY, 2**32 - 1), BEST_PATH),
    ("cost-arrays", cost_step, (MFCC1, MFCC2, 6), None),
    ("cost-converted", cost_step, (MFCC1.tolist(), MFCC2.astype(np.int16), 6), None),
    ("cost-zero-delta", cost_step, (MFCC1, MFCC2, 0), None),
    ("cost-parse", cost_step, (MFCC1, MFCC2, 6, 7), PARSE_OOI),
    ("cost-convert-first", cost_step, (np.ones(3), MFCC2.tolist(), 3), CONVERT),
    ("cost-convert-second", cost_step, (MFCC1.tolist(), np.ones((1, 1), complex), 3), CONVERT),
    ("cost-mfcc-count", cost_step, (MFCC1, MFCC2[:2].tolist(), 3), MFCC_COUNT),
    ("cost-dimension", cost_step, (np.empty((0, 3)), HUGE_EMPTY, 3), DIMENSION),
    ("acc-arrays", acc_step, (COST, CENTERS), None),
    ("acc-converted", acc_step, (COST.tolist(), CENTERS.astype(np.uint16)), None),
    ("acc-no-rows", acc_step, (np.empty((0, 3)), np.empty(0, np.uint32)), None),
    ("acc-parse", acc_step, (COST,), PARSE_OO),
    ("acc-convert-first", acc_step, (np.ones(3), CENTERS), CONVERT),
    ("acc-convert-second", acc_step, (COST.tolist(), CENTERS.astype(np.int64)), CONVERT),
    ("acc-rows", acc_step, (COST.tolist(), CENTERS[:-1].tolist()), ROWS_COST),
    ("acc-dimension", acc_step, (HUGE_EMPTY.T, np.empty(0, np.uint32)), DIMENSION),
    ("path-arrays", path_step, (ACC, CENTERS), None),
    ("path-converted", path_step, (ACC.astype(np.float32), CENTERS.tolist()), None),
    ("path-wide-columns", path_step, (np.ones((1, 2)), np.array([400], np.uint32)), None),
    ("path-no-columns", path_step, (np.empty((3, 0)), np.zeros(3, np.uint32)), None),
    ("path-parse", path_step, (ACC, CENTERS, CENTERS), PARSE_OO),
    ("path-convert-first", path_step, ([["x"]], CENTERS), CONVERT),
    ("path-convert-second", path_step, (ACC.tolist(), np.zeros((2, 2), np.uint32)), CONVERT),
    ("path-rows", path_step, (ACC, CENTERS[:-1].tolist()), ROWS_ACC),
    ("path-room", path_step, (np.ones((1, 1)), np.array([2**32 - 1], np.uint32)), BEST_PATH),
]


def fingerprint(args):
    out = []
    for a in args:
        if isinstance(a, (int, float)):
            # Shared small numbers: only the value matters.
            out.append((None, a))
        else:
            content = a.tobytes() if isinstance(a, np.ndarray) else repr(a)
            out.append((sys.getrefcount(a), content))
    return out


def calling(entry, args, message):
    def call():
        try:
            entry(*args)
        except ValueError as exc:
            if str(exc) != message:
                raise
        else:
            if message is not None:
                raise AssertionError(f"{entry.__name__} returned instead of {message!r}")
    return call


@pytest.mark.parametrize("entry,args,message",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_no_growth(entry, args, message):
    before = fingerprint(args)
    growth = heap.growth_per_call(calling(entry, args, message), repeat=REPEAT)
    assert not growth.leaks(), growth
    assert fingerprint(args) == before, "the arguments changed or gained references"


_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]
_incref = ctypes.pythonapi.Py_IncRef
_incref.argtypes = [ctypes.py_object]
_incref.restype = None


def leak_one_object():
    # A new tuple whose reference is never released, as a missed Py_DECREF
    # of a path pair would leave.
    _incref(tuple([object(), 1.5]))


def leak_one_buffer():
    # The smallest buffer the core obtains: one double.
    _libc.malloc(8)


@pytest.mark.parametrize("leak", [leak_one_object, leak_one_buffer])
def test_detector_sees_one_leak_per_call(leak):
    call = calling(path_step, (ACC, CENTERS), None)
    assert not heap.growth_per_call(call, repeat=REPEAT).leaks()

    def leaky():
        call()
        leak()
    assert heap.growth_per_call(leaky, repeat=REPEAT).leaks()


@pytest.mark.skipif(heap.sanitized(), reason="the sanitizer's quarantine keeps freed memory resident")
@pytest.mark.parametrize("entry,make_args", [
    (best, lambda w1, w2: (w1, w2, 64)),
    (cost_step, lambda w1, w2: (w1, w2, 64)),
    (acc_step, lambda w1, w2: velk.compute_cost_matrix_step(w1, w2, 64)),
    (path_step, lambda w1, w2: (velk.compute_accumulated_cost_matrix_step(
        *velk.compute_cost_matrix_step(w1, w2, 64)).astype(np.float32),
        velk.compute_cost_matrix_step(w1, w2, 64)[1])),
], ids=["compute_best_path", "compute_cost_matrix_step",
        "compute_accumulated_cost_matrix_step", "compute_best_path_step"])
def test_process_memory_stays_flat(entry, make_args):
    # Inputs of several megabytes that must be converted (float32), so that
    # a lost copy or result per call would add far more than the margin.
    rng = np.random.default_rng(3)
    w1 = rng.standard_normal((13, 12000)).astype(np.float32)
    w2 = rng.standard_normal((13, 12500)).astype(np.float32)
    args = make_args(w1, w2)
    per_call = sum(a.nbytes for a in args if isinstance(a, np.ndarray))
    for _ in range(10):
        entry(*args)
    start = heap.rss_bytes()
    calls = 60
    for _ in range(calls):
        entry(*args)
    grown = heap.rss_bytes() - start
    # One leaked input-sized block per call would add calls * per_call.
    assert grown < calls * per_call / 4, (grown, per_call)
