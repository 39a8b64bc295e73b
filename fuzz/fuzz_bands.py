#!/usr/bin/env python3
"""Coverage-guided fuzzing of velkalign._bands.best_path_in_bands (atheris).

Each input builds two MFCC matrices (float64 or float32 as they are, other
element types, layouts and objects that must be converted, nested lists,
huge empty dimensions), band starts (walkable ones drawn like the band
finder's, or arbitrary: gaps, steps back, starts past the second wave, of
other types and lengths) and a width of any size and sign.

Every call must either return the path the model in tests/helpers gives
through those bands, bit for bit and inside them unless costs that are not
numbers steered velk's walk out, or raise one of the
entry's errors for the reason it names (a TypeError or OverflowError only
for arguments of the wrong kind); the arguments keep their contents and
reference counts. Anything else aborts the run with the input saved.

Run: python fuzz/fuzz_bands.py [libFuzzer options] [corpus dirs]
(.ci/fuzz builds the instrumented modules and preloads libFuzzer's runtime.)
"""
import math
import struct
import sys
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

with atheris.instrument_imports():
    from helpers import bands_model, model

import numpy as np

from helpers.arguments import fingerprint
from velkalign import _bands

CONVERT = "mfcc1 and mfcc2 must convert to two-dimensional float64 matrices"
DIMENSION = "Array dimensions must be less than 2**32"
MFCC_COUNT = "The number of MFCCs must be the same for both waves"
NO_FRAMES = "cannot align a wave without frames"
STARTS = "starts must be an array of "
WIDTH_LOW = "width must be at least 1 frame"
WIDTH_HIGH = "is wider than the second wave"

SPECIAL = [math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1e-310, 1e308, -1e308, 1.0, -1.0,
           3.0, 0.5]
TYPES = [np.float64, np.float32, np.dtype(">f8"), np.dtype(">f4"), np.float16, np.int16,
         np.uint8, np.bool_, np.complex128, object]
U32 = 0xFFFFFFFF
# Keeps one call of the model short.
MAX_CELLS = 1 << 12
MAX_FRAMES = 1 << 20


def a_float(fdp):
    form = fdp.ConsumeIntInRange(0, 9)
    if form == 0:
        return SPECIAL[fdp.ConsumeIntInRange(0, len(SPECIAL) - 1)]
    if form == 1:
        return struct.unpack("<d", fdp.ConsumeBytes(8).ljust(8, b"\0"))[0]
    return float(fdp.ConsumeIntInRange(-8, 8)) / 4.0


def laid_out(fdp, array):
    layout = fdp.ConsumeIntInRange(0, 7)
    if layout == 1:
        return np.asfortranarray(array)
    if layout == 2:
        return np.repeat(array, 2, axis=-1)[..., ::2]
    if layout == 3 and array.dtype != object and array.size:
        raw = np.zeros(array.nbytes + 1, np.uint8)
        shifted = np.frombuffer(raw.data, array.dtype, array.size, 1).reshape(array.shape)
        shifted[...] = array
        return shifted
    if layout == 4:
        frozen = array.copy()
        frozen.flags.writeable = False
        return frozen
    return array


def a_matrix(fdp, l, frames):
    form = fdp.ConsumeIntInRange(0, 19)
    if form == 0:
        return (None, 3, "ab", [[1.0], [2.0, 3.0]], np.zeros(3))[fdp.ConsumeIntInRange(0, 4)]
    if form == 1:
        big = (2**32, 2**32 - 1)[fdp.ConsumeIntInRange(0, 1)]
        return np.empty((0, big) if fdp.ConsumeBool() else (big, 0))
    data = np.array([a_float(fdp) for _ in range(l * frames)], dtype=np.float64)
    data = data.reshape(l, frames)
    kind = fdp.ConsumeIntInRange(0, 9)
    dtype = TYPES[0] if kind < 4 else TYPES[1] if kind < 7 else \
        TYPES[fdp.ConsumeIntInRange(0, len(TYPES) - 1)]
    with np.errstate(all="ignore"):
        array = data.astype(dtype)
    if form == 2:
        return array.tolist()
    return laid_out(fdp, array)


def walkable_starts(fdp, n, m, width):
    """Starts a path can walk: from 0, each step back or forward within what
    keeps the rows connected."""
    starts, reach = [0], 0
    for _ in range(n - 1):
        low = max(0, reach - width + 1)
        high = min(m - width, starts[-1] + width - 1)
        start = fdp.ConsumeIntInRange(low, high) if low <= high else low
        starts.append(start)
        reach = max(reach, start)
    return starts


def some_starts(fdp, n, m, width):
    form = fdp.ConsumeIntInRange(0, 15)
    if form == 0:
        return (None, [0] * n, np.zeros(n, np.int64), np.zeros(n + 1, np.uint32),
                np.zeros((n, 1), np.uint32))[fdp.ConsumeIntInRange(0, 4)]
    if form < 10 and 1 <= width <= m:
        starts = walkable_starts(fdp, n, m, width)
    else:
        top = m if fdp.ConsumeBool() else U32
        starts = [fdp.ConsumeIntInRange(0, top) for _ in range(n)]
        if n and fdp.ConsumeBool():
            starts[0] = 0
    array = np.array(starts, dtype=np.uint64).astype(np.uint32)
    layout = fdp.ConsumeIntInRange(0, 5)
    if layout == 1:
        return np.repeat(array, 2)[::2]
    if layout == 2:
        return array.astype(">u4")
    return array


def a_width(fdp, m):
    form = fdp.ConsumeIntInRange(0, 11)
    if form < 8:
        return fdp.ConsumeIntInRange(1, max(1, m))
    if form == 8:
        return fdp.ConsumeIntInRange(-3, 0)
    if form == 9:
        return m + fdp.ConsumeIntInRange(1, 3)
    if form == 10:
        return 2**63 + fdp.ConsumeIntInRange(0, 3)
    return (2.0, None, "3", np.int32(2))[fdp.ConsumeIntInRange(0, 3)]


def converts(x):
    """Whether NumPy's conversion the entry asks for (safe casts only) gives
    a two-dimensional float64 matrix."""
    try:
        if isinstance(x, np.ndarray):
            return x.ndim == 2 and np.can_cast(x.dtype, np.float64, "safe")
        return np.asarray(x, dtype=np.float64).ndim == 2
    except (ValueError, TypeError):
        return False


def as_matrix(x):
    array = np.asarray(x, dtype=np.float64)
    assert array.ndim == 2
    return array


def check_error(args, error):
    mfcc1, mfcc2, starts, width = args
    message = str(error)
    if isinstance(error, (TypeError, OverflowError)):
        # PyArg_ParseTuple's refusal of a width that is no index in range.
        assert not isinstance(width, (int, np.integer)) or not -2**63 <= int(width) < 2**63, \
            (type(error), message)
        return
    assert isinstance(error, ValueError), (type(error), message)
    width = int(width)
    if message == CONVERT:
        assert not (converts(mfcc1) and converts(mfcc2)), "two convertible matrices were refused"
        return
    a, b = as_matrix(mfcc1), as_matrix(mfcc2)
    if message == DIMENSION:
        assert max(a.shape + b.shape) > U32, (a.shape, b.shape)
        return
    assert max(a.shape + b.shape) <= U32
    if message == MFCC_COUNT:
        assert a.shape[0] != b.shape[0]
        return
    assert a.shape[0] == b.shape[0]
    n, m = a.shape[1], b.shape[1]
    if message == NO_FRAMES:
        assert n == 0 or m == 0
        return
    if message.startswith(STARTS):
        assert not (isinstance(starts, np.ndarray) and starts.dtype == np.uint32
                    and starts.shape == (n,)), message
        return
    if message.startswith(WIDTH_LOW):
        assert width < 1
        return
    if message.startswith(("width ",)) and WIDTH_HIGH in message:
        assert 1 <= width and width > m
        return
    assert 1 <= width <= m
    given = [int(s) for s in starts]
    reason = bands_model.refusal(given, width, m)
    assert reason is not None and message.startswith(bands_model.REASONS[reason]), \
        (reason, message, given, width, m)


def check_success(args, path):
    mfcc1, mfcc2, starts, width = args
    a, b = as_matrix(mfcc1), as_matrix(mfcc2)
    given = [int(s) for s in starts]
    assert bands_model.refusal(given, int(width), b.shape[1]) is None
    assert isinstance(path, np.ndarray) and path.dtype == np.int64 and path.ndim == 2
    got = [tuple(cell) for cell in path.tolist()]
    assert got == bands_model.path_in_bands(a, b, given, int(width)), got
    if not bands_model.inside(got, given, int(width)):
        # Only costs that are not finite numbers below the value of a
        # missing cell steer a walk out of bands it can walk.
        n, m, l = a.shape[1], b.shape[1], a.shape[0]
        cost = bands_model.cost_rows(model._matrix(a)[0], model._matrix(b)[0], given,
                                     int(width), n, m, l)
        acc = model.accumulate(cost, given, n, int(width))
        assert any(not -sys.float_info.max < c < sys.float_info.max
                   for rows in (cost, acc) for row in rows for c in row), got


def too_big(args):
    mfcc1, mfcc2, starts, width = args
    try:
        a, b = as_matrix(mfcc1), as_matrix(mfcc2)
    except (ValueError, TypeError, AssertionError):
        return False
    if max(a.shape + b.shape) > U32:
        return False  # refused before any work
    if a.shape[1] + b.shape[1] > MAX_FRAMES:
        return True  # empty matrices of many frames: only the norms' time and memory
    if not isinstance(width, (int, np.integer)) or not 1 <= width <= b.shape[1]:
        return False
    return a.shape[1] * int(width) * max(1, a.shape[0]) > MAX_CELLS


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    l = fdp.ConsumeIntInRange(0, 5)
    n, m = fdp.ConsumeIntInRange(0, 40), fdp.ConsumeIntInRange(0, 40)
    mfcc1 = a_matrix(fdp, l, n)
    mfcc2 = a_matrix(fdp, l if fdp.ConsumeIntInRange(0, 15) else l + 1, m)
    width = a_width(fdp, m)
    w = int(width) if isinstance(width, (int, np.integer)) and 0 < width < 2**32 else 1
    args = [mfcc1, mfcc2, some_starts(fdp, n, m, w), width]
    if too_big(args):
        return
    before = fingerprint(args)
    try:
        path = _bands.best_path_in_bands(*args)
    except (ValueError, TypeError, OverflowError) as error:
        check_error(args, error)
    else:
        check_success(args, path)
        del path
    assert fingerprint(args) == before, "the arguments changed or gained references"


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
