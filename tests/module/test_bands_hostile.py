"""velkalign._bands on the bands and arguments a hostile or careless caller
gives: velk's own bands when the first wave is the shorter, bands a path
cannot walk inside, errors raised while the arguments are converted, and
arguments changed by the caller's code during the call, and the pooled
entry's factors and last pooled frames of every kind. Checked against
the plain model in helpers/bands_model.py on many generated bands."""
from __future__ import annotations

import numpy as np
import pytest

import velk
from helpers import bands_model, heap
from velkalign import _bands


def wave(l, n, seed):
    return np.random.default_rng(seed).standard_normal((l, n))


def call(a, b, starts, width):
    """('path', cells) or ('refused', message)."""
    try:
        path = _bands.best_path_in_bands(a, b, np.asarray(starts, dtype=np.uint32), width)
    except ValueError as error:
        return "refused", str(error)
    return "path", [tuple(cell) for cell in path.tolist()]


def test_velks_own_bands_are_walked_when_the_first_wave_is_shorter():
    # n = 10, m = 40, delta 5: velk's path ends at (9, 38), at the end of
    # its last band, and so does this one.
    a, b = wave(3, 10, 0), wave(3, 40, 1)
    _, centers = velk.compute_cost_matrix_step(a, b, 5)
    path = _bands.best_path_in_bands(a, b, centers, 5)
    assert path.tolist() == [list(cell) for cell in velk.compute_best_path(a, b, 5)]
    assert path[-1].tolist() == [9, 38]


def test_velks_bands_of_either_wave_longer_are_velks_path_or_refused_as_unwalkable():
    rng = np.random.default_rng(31)
    walked = refused = 0
    for case in range(150):
        l = int(rng.integers(1, 6))
        n, m = (int(x) for x in rng.integers(1, 70, 2))
        delta = int(rng.integers(1, m + 1))
        a, b = wave(l, n, 2 * case), wave(l, m, 2 * case + 1)
        _, centers = velk.compute_cost_matrix_step(a, b, delta)
        kind, got = call(a, b, centers, delta)
        reason = bands_model.refusal(centers.tolist(), delta, m)
        if reason is None:
            walked += 1
            assert kind == "path" and got == velk.compute_best_path(a, b, delta), (n, m, delta)
        else:
            refused += 1
            assert kind == "refused" and got.startswith(bands_model.REASONS[reason]), got
    assert walked > 50 and refused > 10  # both kinds were drawn


def some_bands(rng, n, m):
    """Starts of every kind: walkable ones, with steps back, with gaps,
    with a first band off 0."""
    width = int(rng.integers(1, m + 1))
    steps = rng.integers(-width, width + 2, n - 1)
    starts = np.clip(np.concatenate(([0], np.cumsum(steps))), 0, m - width)
    if rng.integers(0, 8) == 0:
        starts[0] = rng.integers(0, m - width + 1)
    return starts.tolist(), width


def test_bands_are_walked_inside_exactly_when_the_model_can_walk_them():
    rng = np.random.default_rng(32)
    kinds = {"path": 0, "refused": 0}
    for case in range(400):
        l = int(rng.integers(1, 5))
        n, m = (int(x) for x in rng.integers(1, 25, 2))
        a, b = wave(l, n, 3 * case), wave(l, m, 3 * case + 1)
        if case % 3 == 0:
            a, b = np.round(a), np.round(b)  # ties
            a[0], b[0] = np.abs(a[0]) + 1.0, np.abs(b[0]) + 1.0
        starts, width = some_bands(rng, n, m)
        kind, got = call(a, b, starts, width)
        kinds[kind] += 1
        reason = bands_model.refusal(starts, width, m)
        if reason is None:
            assert kind == "path", got
            assert got == bands_model.path_in_bands(a, b, starts, width)
            assert bands_model.inside(got, starts, width)
            assert got[0] == (0, 0) and got[-1] == (n - 1, starts[-1] + width - 1)
        else:
            assert kind == "refused" and got.startswith(bands_model.REASONS[reason]), got
    assert min(kinds.values()) > 50, kinds


@pytest.mark.parametrize("n, m, starts, width, message", [
    # A gap: rows 2 and 3 start past the end of row 1's band.
    (4, 12, [0, 0, 10, 10], 2,
     r"^the band of row 2 starts at 10, right of the end of row 1's band \(1\): no path"),
    # Diagonal bands of width 1: the walk never leaves a first column
    # diagonally, so the second band is out of reach.
    (3, 3, [0, 1, 2], 1, r"^the band of row 1 starts at 1, right of the end of row 0's band"),
    # A step back past every cell reached above.
    (4, 9, [0, 2, 4, 0], 3, r"^the band of row 3 ends at 2, before 4, the first cell of row 2 a"),
    (2, 9, [2, 2], 3, r"^the band of row 0 must start at frame 0, where every path starts; "
                      r"it starts at 2$"),
])
def test_bands_that_cannot_be_walked_inside_are_refused(n, m, starts, width, message):
    with pytest.raises(ValueError, match=message):
        _bands.best_path_in_bands(wave(2, n, 0), wave(2, m, 1),
                                  np.array(starts, dtype=np.uint32), width)


class Recorder:
    """An array-like whose conversion is recorded."""

    def __init__(self):
        self.converted = 0

    def __array__(self, dtype=None, copy=None):
        self.converted += 1
        return np.ones((3, 15))


class Raising:
    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


def test_the_second_matrix_is_not_converted_once_the_first_failed():
    # Converting it would run the caller's code with the first error set
    # (a debug interpreter aborts on that).
    second = Recorder()
    with pytest.raises(ValueError, match="^mfcc1 and mfcc2 must convert"):
        _bands.best_path_in_bands(None, second, np.zeros(4, np.uint32), 5)
    assert second.converted == 0
    _bands.best_path_in_bands(np.ones((3, 4)), second, np.zeros(4, np.uint32), 5)
    assert second.converted == 1


@pytest.mark.parametrize("error, kind", [
    (MemoryError(), MemoryError),
    (KeyboardInterrupt(), KeyboardInterrupt),
    (TypeError("not a number"), ValueError),
    (RuntimeError("broken"), ValueError),
])
@pytest.mark.parametrize("first", [True, False])
def test_memory_and_interrupts_keep_their_kind_other_conversion_errors_become_the_message(
        error, kind, first):
    raising, good = Raising(error), np.ones((3, 4))
    args = (raising, good) if first else (good, raising)
    with pytest.raises(kind) as raised:
        _bands.best_path_in_bands(*args, np.zeros(4, np.uint32), 2)
    if kind is ValueError:
        assert str(raised.value) == (
            "mfcc1 and mfcc2 must convert to two-dimensional float64 matrices")
    else:
        assert raised.value is error


@pytest.mark.parametrize("change", ["shrink", "retype"])
def test_a_matrix_changed_while_the_starts_convert_is_refused(change):
    # A subclass of the starts runs the caller's code when they are copied
    # (here: to make them contiguous), after the matrices' shapes were read.
    mfcc1, mfcc2 = wave(2, 40, 3), wave(2, 40, 4)
    if change == "retype":
        mfcc1, mfcc2 = mfcc1.astype(np.float32), mfcc2.astype(np.float32)

    armed = []

    class Starts(np.ndarray):
        def __array_finalize__(self, obj):
            if armed and change == "shrink":
                mfcc1.resize((2, 2), refcheck=False)
            elif armed and change == "retype":
                mfcc1.dtype = np.int32
            armed.clear()

    starts = np.zeros(80, dtype=np.uint32).view(Starts)[::2]
    armed.append(True)
    with pytest.raises(ValueError, match="^mfcc1 or mfcc2 changed while the starts were"):
        _bands.best_path_in_bands(mfcc1, mfcc2, starts, 3)


def pooled_args(**change):
    """Nine float32 frames a wave pooled by four into three, and bands over them."""
    args = {"mfcc1": wave(2, 9, 5).astype(np.float32), "mfcc2": wave(2, 9, 6).astype(np.float32),
            "factor": 4, "last1": np.ones(2), "last2": np.ones(2),
            "starts": np.zeros(3, dtype=np.uint32), "width": 3}
    args.update(change)
    return list(args.values())


@pytest.mark.parametrize("factor", [2**32, 2**32 + 4, 2**63 - 1])
def test_a_pooling_factor_of_2_32_or_more_is_refused_as_too_large(factor):
    with pytest.raises(ValueError) as raised:
        _bands.best_path_in_pooled_bands(*pooled_args(factor=factor))
    assert str(raised.value) == f"factor must be less than 2**32, got {factor}"


def test_the_largest_pooling_factor_pools_each_wave_into_its_last_frame():
    # 2^32 - 1 frames (no coefficient, so no memory) pooled into one.
    empty = np.empty((0, 2**32 - 1), dtype=np.float32)
    path = _bands.best_path_in_pooled_bands(empty, empty, 2**32 - 1, np.zeros(0), np.zeros(0),
                                            np.zeros(1, dtype=np.uint32), 1)
    assert path.tolist() == [[0, 0]]


@pytest.mark.parametrize("error, kind", [
    (MemoryError(), MemoryError),
    (KeyboardInterrupt(), KeyboardInterrupt),
    (TypeError("not a number"), ValueError),
    (RuntimeError("broken"), ValueError),
])
@pytest.mark.parametrize("first", [True, False])
def test_a_last_pooled_frame_that_fails_to_convert_is_named_or_keeps_its_kind(
        error, kind, first):
    second = Recorder()
    raising = Raising(error)
    args = pooled_args(last1=raising, last2=second) if first else pooled_args(last2=raising)
    with pytest.raises(kind) as raised:
        _bands.best_path_in_pooled_bands(*args)
    if kind is ValueError:
        assert str(raised.value) == "last1 and last2 must convert to one-dimensional float64 arrays"
    else:
        assert raised.value is error
    # The second is not converted with the first's error set.
    assert second.converted == 0


@pytest.mark.parametrize("last", [None, "ab", np.zeros((1, 2)), np.zeros(2, np.complex128)])
def test_last_pooled_frames_that_are_not_float64_vectors_are_refused_by_name(last):
    with pytest.raises(ValueError, match="^last1 and last2 must convert to one-dimensional"):
        _bands.best_path_in_pooled_bands(*pooled_args(last2=last))


@pytest.mark.parametrize("change", ["shrink", "retype"])
def test_a_matrix_changed_while_the_last_pooled_frames_convert_is_refused(change):
    mfcc1 = wave(2, 9, 5).astype(np.float32)

    class Last:
        def __array__(self, dtype=None, copy=None):
            if change == "shrink":
                mfcc1.resize((2, 2), refcheck=False)
            else:
                mfcc1.dtype = np.int32
            return np.ones(2)

    with pytest.raises(ValueError, match="^mfcc1 or mfcc2 changed while the other arguments"):
        _bands.best_path_in_pooled_bands(*pooled_args(mfcc1=mfcc1, last1=Last()))


class FreshRaising:
    """Raises a new error at each conversion (one error raised again would
    hold every traceback it passed through)."""

    def __init__(self, kind):
        self.kind = kind

    def __array__(self, dtype=None, copy=None):
        raise self.kind()

    def __repr__(self):
        # Test ids are made from it: the same in every worker process.
        return f"FreshRaising({self.kind.__name__})"


@pytest.mark.parametrize("change", [
    {}, {"starts": np.zeros(6, dtype=np.uint32)[::2]}, {"mfcc1": np.ones((2, 9))},
    {"factor": 0}, {"factor": 2**40}, {"mfcc2": np.ones((3, 9), dtype=np.float32)},
    {"last2": "ab"}, {"last1": FreshRaising(MemoryError)},
    {"last2": FreshRaising(KeyboardInterrupt)}, {"last2": np.ones(3)},
    {"starts": np.zeros(4, dtype=np.uint32)}, {"width": 0},
    {"starts": np.array([0, 2, 2], dtype=np.uint32), "width": 1},
], ids=repr)
def test_pooled_bands_hold_nothing_after_a_call_that_succeeds_or_fails(change):
    args = pooled_args(**change)

    def call():
        try:
            _bands.best_path_in_pooled_bands(*args)
        except (ValueError, MemoryError, KeyboardInterrupt):
            pass

    growth = heap.growth_per_call(call, 1000)
    assert not growth.leaks(), growth
