#!/usr/bin/env python3
"""Coverage-guided fuzzing of velk's four Python entries (atheris).

Each input picks an entry and builds its arguments: arrays of random shape
(rank 0 to 3, empty dimensions, dimensions past 2**32 without memory),
element type (floats of every width and byte order, integers, bools,
complex, strings, objects), memory layout (Fortran order, strides,
reversed, misaligned, read-only) and values (NaN, infinities, subnormals,
huge magnitudes), nested lists, ragged lists and other objects, delta values
of any size and sign (and non-integers), and caller-built centers.

Every call must either give the model's result bit for bit (any NaN
matching any NaN) or raise ValueError with one of the entry's own messages,
for the reason the message names; the arguments keep their contents and
reference counts. Anything else aborts the run with the input saved.

Run: python fuzz/fuzz_entries.py [libFuzzer options] [corpus dirs]
With velk built with clang's coverage instrumentation and a libFuzzer
runtime preloaded (see .ci/fuzz), coverage of the native code guides it;
otherwise only the Python side does.
"""
import math
import struct
import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

with atheris.instrument_imports():
    from helpers import model

import numpy as np

import velk

from helpers.messages import (BEST_PATH, CONVERT, MFCC_COUNT, PARSE_OO, PARSE_OOI, ROWS_ACC,  # noqa: E402
                      ROWS_COST)
from helpers.arguments import fingerprint  # noqa: E402
from helpers.messages import DIMENSIONS as DIMENSION  # noqa: E402

U32 = 0xFFFFFFFF
SPECIAL = [math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324,
           2.2250738585072014e-308, 1e-310, 1e308, -1e308, sys.float_info.max,
           -sys.float_info.max, 1.0, -1.0, 2.0, 0.5, 3.0]
FLOAT_TYPES = [np.float64, np.float32, np.float16, np.dtype(">f8"), np.longdouble]
OTHER_TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
               np.uint64, np.bool_, np.complex128, np.dtype("U3"), object]
# Bounds that keep one call small: the walk of a room of 2**20 cells, a few
# thousand cells of matrix.
MAX_ROOM = 1 << 20
MAX_CELLS = 1 << 14


def a_float(fdp):
    if fdp.ConsumeBool():
        return SPECIAL[fdp.ConsumeIntInRange(0, len(SPECIAL) - 1)]
    if fdp.ConsumeBool():
        return struct.unpack("<d", fdp.ConsumeBytes(8).ljust(8, b"\0"))[0]
    return float(fdp.ConsumeIntInRange(-4, 4))


def a_shape(fdp, rank):
    return tuple(fdp.ConsumeIntInRange(0, 7) for _ in range(rank))


def laid_out(fdp, array):
    """The same values in another memory layout."""
    layout = fdp.ConsumeIntInRange(0, 6)
    if layout == 1 and array.ndim >= 2:
        return np.asfortranarray(array)
    if layout == 2 and array.ndim >= 1:
        wide = np.repeat(array, 2, axis=-1)
        return wide[..., ::2]
    if layout == 3 and array.ndim >= 1:
        return np.ascontiguousarray(array[..., ::-1])[..., ::-1]
    if layout == 4 and array.dtype != object and array.size > 0:
        raw = np.zeros(array.nbytes + 1, np.uint8)
        misaligned = np.frombuffer(raw.data, dtype=array.dtype, count=array.size, offset=1)
        misaligned = misaligned.reshape(array.shape)
        misaligned[...] = array
        return misaligned
    if layout == 5:
        frozen = array.copy()
        frozen.flags.writeable = False
        return frozen
    return array


def an_array(fdp, rank, values=a_float):
    if fdp.ConsumeIntInRange(0, 9) == 0:
        rank = fdp.ConsumeIntInRange(0, 3)
    shape = a_shape(fdp, rank)
    count = int(np.prod(shape)) if shape else 1
    data = np.array([values(fdp) for _ in range(count)], dtype=np.float64).reshape(shape)
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind < 6:
        dtype = FLOAT_TYPES[0 if kind < 3 else fdp.ConsumeIntInRange(0, len(FLOAT_TYPES) - 1)]
    else:
        dtype = OTHER_TYPES[fdp.ConsumeIntInRange(0, len(OTHER_TYPES) - 1)]
    with np.errstate(all="ignore"):
        try:
            array = data.astype(dtype)
        except (ValueError, OverflowError):
            array = data
    return laid_out(fdp, array)


def an_argument(fdp, rank, values=a_float):
    """An object for a matrix (rank 2) or centers (rank 1) argument."""
    form = fdp.ConsumeIntInRange(0, 15)
    if form < 10:
        return an_array(fdp, rank, values)
    if form < 12:
        return an_array(fdp, rank, values).tolist()
    if form == 12:
        # Ragged or non-numeric nested lists.
        return [[values(fdp)] * fdp.ConsumeIntInRange(0, 3) for _ in range(fdp.ConsumeIntInRange(1, 3))] + [["x"]]
    if form == 13:
        # Dimensions past 2**32 (or just below) with no element at all.
        big = (2**32, 2**32 - 1, 2**33 + 1)[fdp.ConsumeIntInRange(0, 2)]
        return np.empty((0, big) if fdp.ConsumeBool() else (big, 0)) if rank == 2 else np.empty(0)
    return (None, 3, "abc", b"\x00", {"a": 1}, 2.5)[fdp.ConsumeIntInRange(0, 5)]


def a_center(fdp):
    if fdp.ConsumeBool():
        return float(fdp.ConsumeIntInRange(0, 12))
    return float(fdp.ConsumeIntInRange(0, U32))


def a_delta(fdp):
    form = fdp.ConsumeIntInRange(0, 9)
    if form < 5:
        return fdp.ConsumeIntInRange(0, 9)
    if form == 5:
        return -fdp.ConsumeIntInRange(1, 3)
    if form == 6:
        return fdp.ConsumeIntInRange(0, 3) + (2**32) * fdp.ConsumeIntInRange(1, 3)
    if form == 7:
        return 2**64 + fdp.ConsumeIntInRange(0, 9)
    if form == 8:
        return np.int64(fdp.ConsumeIntInRange(0, 9))
    return (2.0, None, "3", True)[fdp.ConsumeIntInRange(0, 3)]


def as_matrix(x):
    return np.asarray(x, dtype=np.float64)


def arity(entry):
    return 3 if entry in ("compute_best_path", "compute_cost_matrix_step") else 2


def too_big(entry, args):
    """True for valid inputs whose call would only cost time or memory."""
    if len(args) != arity(entry):
        return False
    try:
        if entry in ("compute_best_path", "compute_cost_matrix_step"):
            m1, m2 = as_matrix(args[0]), as_matrix(args[1])
            if m1.ndim != 2 or m2.ndim != 2 or m1.shape[0] != m2.shape[0]:
                return False
            delta = int(args[2]) & U32 if isinstance(args[2], (int, np.integer)) else 0
            n, m = m1.shape[1], m2.shape[1]
            delta = min(delta, m)
            if n > U32 or m > U32:
                return False  # refused before any work
            if entry == "compute_best_path" and n and delta and (
                    n + delta + model.band_start(n - 1, n, m, delta) > U32):
                return False  # refused before any work
            # Empty matrices cost no memory but n + m norms (and the model
            # walks every one of their l rows).
            return n * delta > MAX_CELLS or n + m > MAX_ROOM or m1.shape[0] > MAX_ROOM
        matrix = as_matrix(args[0])
        centers = np.asarray(args[1], dtype=np.uint32)
        if matrix.ndim != 2 or centers.ndim != 1 or matrix.shape[0] != centers.size:
            return False
        n, delta = matrix.shape
        if n > U32 or delta > U32:
            return False  # refused before any work
        if n > MAX_ROOM:
            return True  # an empty matrix of many rows: only the model's time
        if n == 0 or delta == 0:
            return False
        room = n + delta + int(centers[-1])
        return entry == "compute_best_path_step" and MAX_ROOM < room <= U32
    except (ValueError, TypeError, OverflowError):
        return False


def same_matrix(got, rows, n, delta):
    want = np.array(rows, dtype=np.float64).reshape(n, delta)
    assert isinstance(got, np.ndarray) and got.dtype == np.float64, got
    assert got.shape == (n, delta) and got.flags.c_contiguous, (got.shape, n, delta)
    both_nan = np.isnan(got) & np.isnan(want)
    assert (both_nan | (got.view(np.uint64) == want.view(np.uint64))).all(), (got, want)


def same_path(got, want):
    assert type(got) is list and got == want, (got, want)
    assert all(type(t) is tuple and len(t) == 2 and type(t[0]) is int and type(t[1]) is int
               for t in got)


def check_success(entry, args, result):
    assert len(args) == arity(entry), "a call of the wrong arity returned"
    if entry == "compute_cost_matrix_step":
        rows, centers = model.cost_matrix(as_matrix(args[0]), as_matrix(args[1]), int(args[2]))
        assert type(result) is tuple and len(result) == 2
        n = len(centers)
        same_matrix(result[0], rows, n, model.clamp_delta(int(args[2]), as_matrix(args[1]).shape[1]))
        assert result[1].dtype == np.uint32 and result[1].tolist() == centers
    elif entry == "compute_accumulated_cost_matrix_step":
        matrix = as_matrix(args[0])
        rows = model.accumulate(matrix, np.asarray(args[1], dtype=np.uint32).tolist())
        same_matrix(result, rows, *matrix.shape)
    elif entry == "compute_best_path_step":
        same_path(result, model.best_path(as_matrix(args[0]),
                                          np.asarray(args[1], dtype=np.uint32).tolist()))
    else:
        same_path(result, model.align(as_matrix(args[0]), as_matrix(args[1]), int(args[2])))


def check_error(entry, args, message):
    wave_entry = entry in ("compute_best_path", "compute_cost_matrix_step")
    allowed = ({PARSE_OOI, CONVERT, MFCC_COUNT, DIMENSION} if wave_entry
               else {PARSE_OO, CONVERT, DIMENSION})
    if entry == "compute_best_path":
        allowed.add(BEST_PATH)
    if entry == "compute_accumulated_cost_matrix_step":
        allowed.add(ROWS_COST)
    if entry == "compute_best_path_step":
        allowed |= {ROWS_ACC, BEST_PATH}
    assert message in allowed, (entry, message)
    if len(args) != arity(entry):
        assert message in (PARSE_OOI, PARSE_OO), (entry, message)
        return
    # The messages after conversion name a reason that must hold.
    if message == MFCC_COUNT:
        assert as_matrix(args[0]).shape[0] != as_matrix(args[1]).shape[0]
    elif message in (ROWS_COST, ROWS_ACC):
        assert as_matrix(args[0]).shape[0] != np.asarray(args[1], dtype=np.uint32).size
    elif message == BEST_PATH:
        # Only a room past 32 bits is refused; memory never runs out here.
        if entry == "compute_best_path_step":
            n, delta = as_matrix(args[0]).shape
            room = n + delta + int(np.asarray(args[1], dtype=np.uint32)[-1])
        else:
            n, m = as_matrix(args[0]).shape[1], as_matrix(args[1]).shape[1]
            delta = model.clamp_delta(int(args[2]), m)
            room = n + delta + model.band_start(n - 1, n, m, delta)
        assert room > U32, room
    elif message == DIMENSION:
        shapes = [np.shape(a) for a in args[:2] if isinstance(a, np.ndarray)]
        assert any(d >= 2**32 for s in shapes for d in s), shapes


def build(fdp):
    entry = ("compute_best_path", "compute_cost_matrix_step",
             "compute_accumulated_cost_matrix_step",
             "compute_best_path_step")[fdp.ConsumeIntInRange(0, 3)]
    if entry in ("compute_best_path", "compute_cost_matrix_step"):
        args = [an_argument(fdp, 2), an_argument(fdp, 2), a_delta(fdp)]
        if fdp.ConsumeIntInRange(0, 4) == 0 and isinstance(args[0], np.ndarray) \
                and args[0].ndim == 2 and isinstance(args[1], np.ndarray) and args[1].ndim == 2:
            # Mostly the same number of coefficients, so that the core runs.
            args[1] = args[1][:0] if args[0].shape[0] == 0 else args[1]
    else:
        args = [an_argument(fdp, 2), an_argument(fdp, 1, a_center)]
        if (isinstance(args[0], np.ndarray) and args[0].ndim == 2 and args[0].shape[0] <= 64
                and fdp.ConsumeBool()):
            # Centers of the matrix's length, so that the core runs.
            n = args[0].shape[0]
            args[1] = np.array([a_center(fdp) for _ in range(n)], dtype=np.float64).astype(np.uint32)
    arity = fdp.ConsumeIntInRange(0, 15)
    if arity == 0:
        args = args[:-1]
    elif arity == 1:
        args = args + [None]
    return entry, args


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    entry, args = build(fdp)
    if too_big(entry, args):
        return
    before = fingerprint(args)
    try:
        result = getattr(velk, entry)(*args)
    except ValueError as exc:
        check_error(entry, args, str(exc))
    else:
        check_success(entry, args, result)
        del result
    assert fingerprint(args) == before, "the arguments changed or gained references"


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
