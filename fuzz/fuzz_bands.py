#!/usr/bin/env python3
"""Coverage-guided fuzzing of velkalign._bands (atheris): best_path_in_bands,
and best_path_in_pooled_bands for inputs that begin with b"P".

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

The pooled entry gets float32 matrices (C-contiguous ones mostly, and the
layouts it must refuse, huge empty ones), factors of 1 to a few frames, of
a whole wave and more, 0, negative, near 2^32 and 2^63 or of other types,
last pooled frames (the pooling's own, arbitrary values, wrong lengths,
types and objects whose conversion raises) and bands over the pooled
frames; a path must be the model's through the frames pooled in float64
as the entry documents, and a refusal must name its reason.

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


def check_band_error(message, starts, width, n, m):
    """A refusal of the bands themselves (n rows over m frames), once the
    matrices passed: the starts' type, the width, or bands that cannot be
    walked, as the model says."""
    if message.startswith(STARTS):
        assert not (isinstance(starts, np.ndarray) and starts.dtype == np.uint32
                    and starts.shape == (n,)), message
        return
    if message.startswith(WIDTH_LOW):
        assert width < 1
        return
    if message.startswith("width ") and WIDTH_HIGH in message:
        assert width > m >= 1
        return
    assert 1 <= width <= m
    given = [int(s) for s in starts]
    reason = bands_model.refusal(given, width, m)
    assert reason is not None and message.startswith(bands_model.REASONS[reason]), \
        (reason, message, given, width, m)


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
    check_band_error(message, starts, width, n, m)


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
    if data[:1] == b"P":
        test_pooled_input(atheris.FuzzedDataProvider(data[1:]))
        return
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


FLOAT32 = "mfcc1 and mfcc2 must be C-contiguous float32 matrices to be pooled"
FACTOR_LOW = "factor must be at least 1, got "
FACTOR_HIGH = "factor must be less than 2**32, got "
LAST_CONVERT = "last1 and last2 must convert to one-dimensional float64 arrays"
LAST_LENGTH = "last1 and last2 must hold "
# Pooled waves of more frames than this are not aligned (their starts alone
# would be too long); the empty matrices of 2^32 - 1 frames get factors that
# pool them into fewer.
MAX_POOLED = 1 << 12


class Raising:
    """A last frame whose conversion raises."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error

    def __repr__(self):
        return f"Raising({self.error!r})"


def a_float32_matrix(fdp, l, frames):
    form = fdp.ConsumeIntInRange(0, 15)
    if form == 0:
        return (None, 3, [[1.0]], np.zeros(3, np.float32), np.zeros((l, frames)),
                np.zeros((1, 1, 1), np.float32))[fdp.ConsumeIntInRange(0, 5)]
    if form == 1:
        big = (2**32, 2**32 - 1, 2**31, 2**31 - 1)[fdp.ConsumeIntInRange(0, 3)]
        return np.empty((0, big) if fdp.ConsumeBool() else (big, 0), np.float32)
    data = np.array([a_float(fdp) for _ in range(l * frames)], dtype=np.float64)
    with np.errstate(all="ignore"):
        array = data.reshape(l, frames).astype(np.float32)
    if form == 2:
        return array.tolist()
    if form == 3:
        return array.astype(">f4")
    if form == 4:
        return array.astype(np.float64)
    if form < 9:
        return laid_out(fdp, array)
    return array


def a_factor(fdp, frames):
    form = fdp.ConsumeIntInRange(0, 15)
    if form < 8:
        return fdp.ConsumeIntInRange(1, 7)
    if form < 11:
        # About a whole wave, or a share of it: one to a few pooled frames.
        return max(1, frames // fdp.ConsumeIntInRange(1, 5) + fdp.ConsumeIntInRange(-1, 1))
    if form == 11:
        return fdp.ConsumeIntInRange(-2, 0)
    if form == 12:
        return (2**32 - 1, 2**32, 2**31, 2**31 - 1, 2**63 - 1, 2**63, -2**63,
                -2**63 - 1)[fdp.ConsumeIntInRange(0, 7)]
    if form == 13:
        return frames + fdp.ConsumeIntInRange(1, 1 << 20)
    return (2.0, None, "3", np.int32(2), np.uint64(3), True)[fdp.ConsumeIntInRange(0, 5)]


def is_index(x):
    """Whether PyArg_ParseTuple's "n" takes x."""
    return isinstance(x, (int, np.integer)) and -2**63 <= int(x) < 2**63


def is_float32_matrix(x):
    return (isinstance(x, np.ndarray) and x.ndim == 2 and x.dtype == np.float32
            and x.dtype.isnative and x.flags.c_contiguous and x.flags.aligned)


def pooled_count(frames, factor):
    return -(-frames // factor)


def pool(mfcc, factor, last):
    """The pooled frames as the entry documents them: each whole group of
    factor frames summed in float64 in its order and divided by factor, the
    last frame given (by factor 1 the frames as they are)."""
    frames = mfcc.astype(np.float64)
    if factor == 1:
        return frames
    l, count = frames.shape
    n = pooled_count(count, factor)
    out = np.empty((l, n))
    if n > 1 and l:
        whole = frames[:, :(n - 1) * factor].reshape(l, n - 1, factor)
        sums = whole[:, :, 0].copy()
        for q in range(1, factor):
            sums = sums + whole[:, :, q]
        out[:, :n - 1] = sums / float(factor)
    out[:, n - 1] = np.asarray(last, dtype=np.float64)
    return out


def a_last(fdp, mfcc, factor, l):
    form = fdp.ConsumeIntInRange(0, 15)
    if form < 6 and is_float32_matrix(mfcc) and isinstance(factor, int) and \
            1 <= factor <= mfcc.shape[1]:
        # The pooling's own: the mean of the last group, however short.
        if mfcc.shape[0] == 0:
            return np.zeros(0)
        tail = mfcc.shape[1] - (pooled_count(mfcc.shape[1], factor) - 1) * factor
        group = mfcc[:, mfcc.shape[1] - tail:].astype(np.float64)
        total = group[:, 0].copy()
        for q in range(1, tail):
            total = total + group[:, q]
        return total / float(tail)
    if form < 10:
        return np.array([a_float(fdp) for _ in range(l)])
    if form == 10:
        return np.array([a_float(fdp) for _ in range(l + fdp.ConsumeIntInRange(-1, 1))])
    if form == 11:
        values = np.array([a_float(fdp) for _ in range(2 * l)])
        return values[::2] if fdp.ConsumeBool() else values.astype(np.float32)[::2]
    if form == 12:
        return [a_float(fdp) for _ in range(l)]
    if form == 13:
        return (None, "ab", np.zeros((1, l)), np.zeros(l, np.complex128), np.zeros(l, object),
                np.zeros(l, np.int64), 1.0)[fdp.ConsumeIntInRange(0, 6)]
    return Raising((MemoryError(), KeyboardInterrupt(), RuntimeError("broken"),
                    TypeError("no"))[fdp.ConsumeIntInRange(0, 3)])


def converts_to_vector(x):
    """Whether the conversion the entry asks for (safe casts only) gives a
    one-dimensional float64 array."""
    if isinstance(x, Raising):
        return False
    try:
        if isinstance(x, np.ndarray):
            return x.ndim == 1 and np.can_cast(x.dtype, np.float64, "safe")
        return np.asarray(x, dtype=np.float64).ndim == 1
    except (ValueError, TypeError):
        return False


def check_pooled_error(args, error):
    mfcc1, mfcc2, factor, last1, last2, starts, width = args
    message = str(error)
    if isinstance(error, (TypeError, OverflowError)):
        assert not (is_index(factor) and is_index(width)), (type(error), message)
        return
    if isinstance(error, (MemoryError, KeyboardInterrupt)):
        # Raised while a last frame converted, and kept as it is.
        raising = last1 if isinstance(last1, Raising) else last2
        assert isinstance(raising, Raising) and error is raising.error, repr(error)
        assert raising is last1 or converts_to_vector(last1)
        return
    assert isinstance(error, ValueError), (type(error), message)
    if message == FLOAT32:
        assert not (is_float32_matrix(mfcc1) and is_float32_matrix(mfcc2))
        return
    assert is_float32_matrix(mfcc1) and is_float32_matrix(mfcc2)
    factor = int(factor)
    if message.startswith(FACTOR_LOW):
        assert factor < 1 and message == FACTOR_LOW + str(factor)
        return
    if message.startswith(FACTOR_HIGH):
        assert factor > U32 and message == FACTOR_HIGH + str(factor)
        return
    assert 1 <= factor <= U32
    shapes = mfcc1.shape + mfcc2.shape
    if message == DIMENSION:
        assert max(shapes) > U32, shapes
        return
    assert max(shapes) <= U32
    if message == MFCC_COUNT:
        assert mfcc1.shape[0] != mfcc2.shape[0]
        return
    l = mfcc1.shape[0]
    assert l == mfcc2.shape[0]
    if message == NO_FRAMES:
        assert mfcc1.shape[1] == 0 or mfcc2.shape[1] == 0
        return
    assert mfcc1.shape[1] and mfcc2.shape[1]
    if message == LAST_CONVERT:
        assert not (converts_to_vector(last1) and converts_to_vector(last2))
        return
    assert converts_to_vector(last1) and converts_to_vector(last2), (last1, last2)
    if message.startswith(LAST_LENGTH):
        assert message.startswith(f"{LAST_LENGTH}{l} values")
        assert (len(np.asarray(last1)), len(np.asarray(last2))) != (l, l)
        return
    assert len(np.asarray(last1)) == l and len(np.asarray(last2)) == l
    n, m = pooled_count(mfcc1.shape[1], factor), pooled_count(mfcc2.shape[1], factor)
    width = int(width)
    assert not message.startswith(STARTS) or message.startswith(f"{STARTS}{n} uint32 values")
    check_band_error(message, starts, width, n, m)


def check_pooled_success(args, path):
    mfcc1, mfcc2, factor, last1, last2, starts, width = args
    factor, width = int(factor), int(width)
    a, b = pool(mfcc1, factor, last1), pool(mfcc2, factor, last2)
    given = [int(s) for s in starts]
    assert bands_model.refusal(given, width, b.shape[1]) is None
    assert isinstance(path, np.ndarray) and path.dtype == np.int64 and path.ndim == 2
    got = [tuple(cell) for cell in path.tolist()]
    assert got == bands_model.path_in_bands(a, b, given, width), got


def pooled_input(fdp):
    l = fdp.ConsumeIntInRange(0, 5)
    frames1, frames2 = fdp.ConsumeIntInRange(0, 60), fdp.ConsumeIntInRange(0, 60)
    mfcc1 = a_float32_matrix(fdp, l, frames1)
    mfcc2 = a_float32_matrix(fdp, l if fdp.ConsumeIntInRange(0, 15) else l + 1, frames2)
    f1 = mfcc1.shape[1] if isinstance(mfcc1, np.ndarray) and mfcc1.ndim == 2 else frames1
    f2 = mfcc2.shape[1] if isinstance(mfcc2, np.ndarray) and mfcc2.ndim == 2 else frames2
    factor = a_factor(fdp, max(f1, f2))
    pooling = int(factor) if is_index(factor) and 1 <= factor <= U32 else 1
    n, m = pooled_count(f1, pooling), pooled_count(f2, pooling)
    last1 = a_last(fdp, mfcc1, factor, l)
    last2 = a_last(fdp, mfcc2, factor, l)
    width = a_width(fdp, min(m, MAX_POOLED))
    w = int(width) if isinstance(width, (int, np.integer)) and 0 < width < 2**32 else 1
    if n > MAX_POOLED or m > MAX_POOLED:
        # Refused before any work (the norms of so many frames alone would
        # take seconds): at the latest, for the starts' length.
        starts = np.zeros(n + 1 if n <= MAX_POOLED else fdp.ConsumeIntInRange(0, 2), np.uint32)
    else:
        starts = some_starts(fdp, n, m, w)
    args = [mfcc1, mfcc2, factor, last1, last2, starts, width]
    if is_index(width) and 1 <= width <= m and n * int(width) * max(1, l) > MAX_CELLS:
        return None
    return args


def test_pooled_input(fdp):
    args = pooled_input(fdp)
    if args is None:
        return
    before = fingerprint(args)
    try:
        path = _bands.best_path_in_pooled_bands(*args)
    except (ValueError, TypeError, OverflowError, MemoryError, KeyboardInterrupt) as error:
        check_pooled_error(args, error)
    else:
        check_pooled_success(args, path)
        del path
    assert fingerprint(args) == before, "the arguments changed or gained references"


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
