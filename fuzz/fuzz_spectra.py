#!/usr/bin/env python3
"""Coverage-guided fuzzing of velkalign._spectra.mel_power (atheris).

Each input builds a signal, a window, filters and an output of random
sizes (window lengths that are and are not powers of two, filters of the
wrong width, outputs too short), element types, layouts (strided,
Fortran-ordered, byte-swapped, misaligned, read-only), values (NaN,
infinities, subnormals, huge magnitudes), an output that shares memory
with an input, and hops and counts of any size and sign.

Every call must either fill exactly its count rows of out, leave every
other byte and every input as they were, give the same bits under the
narrowest variant as under the widest (any NaN matching any NaN), and match a float64 model within
float32 rounding where the values are ordinary; or raise one of the
entry's errors for the reason it names. Anything else aborts the run with
the input saved.

Run: python fuzz/fuzz_spectra.py [libFuzzer options] [corpus dirs]
(.ci/fuzz builds the instrumented modules and preloads libFuzzer's runtime.)
"""
import math
import struct
import sys

import atheris
import numpy as np

from velkalign import _spectra

TYPES = ("signal and window must be C-ordered float32 vectors, filters and out C-ordered "
         "float32 matrices (out writable)")
POWER_OF_TWO = "the window's length must be a power of two"
FILTER_COLUMNS = "filters must have n_fft // 2 + 1 = "
HOP_COUNT = "hop must be at least 1 and count at least 0 (both below 2**32)"
OUT_SHAPE = "out must have at least "
SIGNAL_LENGTH = " apart need "
OVERLAP = "out must not overlap signal, window or filters"

SPECIAL = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-45, 1e-40, 3e38, -3e38, 1.0, -1.0]
VARIANTS = ["baseline", _spectra.choose("")]
MAX_WORK = 1 << 16  # frames times n_fft, so that the model stays quick


def a_value(fdp):
    form = fdp.ConsumeIntInRange(0, 15)
    if form == 0:
        return SPECIAL[fdp.ConsumeIntInRange(0, len(SPECIAL) - 1)]
    if form == 1:
        return struct.unpack("<f", fdp.ConsumeBytes(4).ljust(4, b"\0"))[0]
    return fdp.ConsumeIntInRange(-1000, 1000) / 256.0


def values(fdp, count):
    # A few drawn values repeated over the array: inputs stay short.
    drawn = [a_value(fdp) for _ in range(min(count, 8))] or [0.0]
    return np.resize(np.array(drawn, dtype=np.float64), count)


def laid_out(fdp, array, writable=False):
    layout = fdp.ConsumeIntInRange(0, 15)
    if layout == 1:
        return array.astype(np.float64)
    if layout == 2:
        return array.astype(">f4")
    if layout == 3 and array.ndim >= 1:
        return np.repeat(array, 2, axis=-1)[..., ::2]
    if layout == 4 and array.ndim == 2:
        return np.asfortranarray(array)
    if layout == 5 and array.size:
        raw = np.zeros(array.nbytes + 1, np.uint8)
        shifted = np.frombuffer(raw.data, np.float32, array.size, 1).reshape(array.shape)
        shifted[...] = array
        return shifted
    if layout == 6:
        frozen = array.copy()
        frozen.flags.writeable = False
        return frozen
    if layout == 7:
        return array.ravel() if array.ndim == 2 else array.reshape(1, -1)
    if layout == 8:
        return array.tolist()
    return array


def build(fdp):
    n_fft = 1 << fdp.ConsumeIntInRange(0, 11)
    if fdp.ConsumeIntInRange(0, 15) == 0:
        n_fft += fdp.ConsumeIntInRange(-1, 3)
    n_fft = max(n_fft, 0)
    hop = fdp.ConsumeIntInRange(1, 2 * max(n_fft, 1) + 2)
    count = fdp.ConsumeIntInRange(0, 40)
    n_mels = fdp.ConsumeIntInRange(0, 12)
    bins = n_fft // 2 + 1
    if fdp.ConsumeIntInRange(0, 15) == 0:
        bins += fdp.ConsumeIntInRange(-1, 1)
    samples = max(0, (count - 1) * hop + n_fft) if count else n_fft
    samples = max(0, samples + fdp.ConsumeIntInRange(-2, 3))
    rows = max(0, count + fdp.ConsumeIntInRange(-1, 3))
    # One block of memory holds every array, so that out can be placed over
    # an input when the input asks for it.
    sizes = [samples, n_fft, n_mels * bins, rows * n_mels]
    share = fdp.ConsumeIntInRange(0, 7)
    block = np.full(sum(sizes) + 8, np.float32(-7.0))
    at = np.cumsum([0] + sizes)
    signal = block[at[0]:at[1]]
    window = block[at[1]:at[2]]
    filters = block[at[2]:at[3]].reshape(n_mels, bins)
    signal[...] = values(fdp, samples)
    window[...] = values(fdp, n_fft)
    filters[...] = np.abs(values(fdp, n_mels * bins)).reshape(n_mels, bins)
    if n_mels and bins and fdp.ConsumeBool():
        filters[:, fdp.ConsumeIntInRange(0, bins - 1):] = 0.0  # bands over some bins only
    if share in (1, 2, 3) and rows * n_mels:
        base = (at[0], at[1], at[2])[share - 1] + fdp.ConsumeIntInRange(0, 4)
        out = block[base:base + rows * n_mels]
        if out.size != rows * n_mels:
            out = block[at[3]:at[4]]
        out = out.reshape(rows, n_mels)
    else:
        out = block[at[3]:at[4]].reshape(rows, n_mels)
    args = [signal, hop, count, window, filters, out]
    which = fdp.ConsumeIntInRange(0, 9)
    if which < 4:
        args[(0, 3, 4, 5)[which]] = laid_out(fdp, args[(0, 3, 4, 5)[which]])
    if fdp.ConsumeIntInRange(0, 11) == 0:
        args[1] = (0, -1, 2**32, 2**64, 1.5, None)[fdp.ConsumeIntInRange(0, 5)]
    if fdp.ConsumeIntInRange(0, 11) == 0:
        args[2] = (-1, 2**32, 2**32 - 1, 2**64, 2.0, None)[fdp.ConsumeIntInRange(0, 5)]
    return args, block


def model(signal, hop, count, window, filters, powers=False):
    """The band powers in float64 (and the power of every bin, with `powers`)."""
    n_fft = window.size
    frames = np.array([signal[f * hop:f * hop + n_fft] for f in range(count)], dtype=np.float64)
    power = np.abs(np.fft.rfft(frames * window.astype(np.float64), axis=1)) ** 2
    power = power.reshape(count, -1)
    bands = power @ filters.astype(np.float64).T
    return (bands, power) if powers else bands


def usable(x, ndim, writable=False):
    return (isinstance(x, np.ndarray) and x.ndim == ndim and x.dtype == np.float32
            and x.dtype.isnative and x.flags.c_contiguous and x.flags.aligned
            and (x.flags.writeable or not writable))


def spans(x):
    start = x.__array_interface__["data"][0]
    return start, start + x.nbytes


def check_error(args, error):
    signal, hop, count, window, filters, out = args
    message = str(error)
    if isinstance(error, (TypeError, OverflowError)):
        assert not all(isinstance(v, int) and -2**63 <= v < 2**63 for v in (hop, count)), message
        return
    assert isinstance(error, ValueError), (type(error), message)
    if message == TYPES:
        assert not (usable(signal, 1) and usable(window, 1) and usable(filters, 2)
                    and usable(out, 2, writable=True))
        return
    n_fft = window.size
    if message.startswith(POWER_OF_TWO):
        assert n_fft < 1 or n_fft & (n_fft - 1)
        return
    assert n_fft >= 1 and n_fft & (n_fft - 1) == 0
    if message.startswith(FILTER_COLUMNS):
        assert filters.shape[1] != n_fft // 2 + 1
        return
    if message == HOP_COUNT:
        assert not (1 <= hop < 2**32 and 0 <= count < 2**32)
        return
    if message.startswith(OUT_SHAPE):
        assert out.shape[0] < count or out.shape[1] != filters.shape[0]
        return
    if SIGNAL_LENGTH in message:
        assert count and (count - 1) * hop + n_fft > signal.size
        return
    assert message == OVERLAP, message
    if count * filters.shape[0] == 0:
        raise AssertionError("nothing is written, yet an overlap was refused")
    written = spans(out[:count])
    read = [spans(signal[:(count - 1) * hop + n_fft]), spans(window), spans(filters)]
    assert any(a < written[1] and written[0] < b for a, b in read if b > a)


def check_success(args, block_before, block, result):
    signal, hop, count, window, filters, out = args
    assert result is None
    n_mels = filters.shape[0]
    # Only the count rows of out changed.
    written = spans(out[:count]) if count * n_mels else (0, 0)
    base = block.__array_interface__["data"][0]
    changed = np.flatnonzero(block.view(np.uint32) != block_before.view(np.uint32))
    assert all(written[0] <= base + 4 * k < written[1] for k in changed), "wrote outside its rows"
    if not count:
        return
    first = out[:count].copy()
    # The same bits from the narrowest variant.
    for variant in VARIANTS[:1]:
        _spectra.choose(variant)
        try:
            again = np.full_like(first, -7.0)
            _spectra.mel_power(signal, hop, count, window, filters, again)
        finally:
            _spectra.choose("")
        # A NaN may come out with another sign or payload: any NaN matches.
        same = (again.view(np.uint32) == first.view(np.uint32)) | (np.isnan(again) & np.isnan(first))
        assert same.all(), variant
    ordinary = n_mels and all(np.isfinite(x).all() and np.abs(x).max(initial=0) < 1e6
                   for x in (signal, window, filters))
    if ordinary:
        expected, power = model(signal, hop, count, window, filters, powers=True)
        # The transform's rounding is relative to the frame's energy, and a
        # band weighs it by its filter: a band of tiny weights over bins
        # without power can be far off relative to itself.
        scale = power.sum(axis=1, keepdims=True) * filters.astype(np.float64).sum(axis=1)
        error = np.abs(first - expected) / np.maximum(scale, 1e-30)
        assert (error < 1e-6 * math.log2(2 * window.size)).all(), error.max()


def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    args, block = build(fdp)
    signal, hop, count, window = args[:4]
    if isinstance(count, int) and isinstance(hop, int) and 0 < count < 2**32 and \
            isinstance(window, np.ndarray) and count * max(window.size, 1) > MAX_WORK:
        return
    before = block.copy()
    try:
        result = _spectra.mel_power(*args)
    except (ValueError, TypeError, OverflowError) as error:
        assert (block.view(np.uint32) == before.view(np.uint32)).all(), "a refused call wrote"
        check_error(args, error)
    else:
        check_success(args, before, block, result)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
