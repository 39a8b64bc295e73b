"""velkalign._bands, the banded alignment of velk's core through bands the
caller gives: with velk's own bands it is velk's one-shot path, under every
kernel variant, and it refuses bands it cannot walk with what is wrong.

The variant is fixed for the life of a process (VELK_VARIANT, read at
import), so each variant runs in a child interpreter.
"""
from __future__ import annotations

import json

import numpy as np
import pytest

import velk
from helpers import children
from velkalign import _bands

# The child aligns generated inputs through velk's own bands and through
# bands of its own, and prints, per case, whether the path is velk's and a
# digest of it. The cases: short ones that keep the matrix, long ones that
# keep the moves, a silent frame (NaN costs) that sends the walk back to
# the matrix, ties, and bands moving by up to their width.
CHILD = r"""
import hashlib, json
import numpy as np
import velk
from velkalign import _bands

rng = np.random.default_rng(21)
out = []

def frames(l, n, ties):
    x = rng.standard_normal((l, n))
    if ties:
        x = np.round(x)
        x[0] = np.abs(x[0]) + 1.0
    return x

for case in range(48):
    l = int(rng.integers(1, 14))
    m = int(rng.integers(1, 900 if case % 4 == 0 else 60))
    n = int(rng.integers(max(m, 2), max(m, 2) + (900 if case % 4 == 0 else 60)))
    # velk's bands of one frame step diagonally, which no walk can follow
    # inside them (_bands refuses them): two frames at least, where m has them.
    delta = int(rng.integers(min(2, m), m + 1))
    a, b = frames(l, n, case % 3 == 1), frames(l, m, case % 3 == 1)
    if case % 5 == 2:
        a[:, n // 2] = 0.0
    _, centers = velk.compute_cost_matrix_step(a, b, delta)
    mine = _bands.best_path_in_bands(a, b, centers, delta)
    same = mine.tolist() == [list(c) for c in velk.compute_best_path(a, b, delta)]
    # Bands of its own: steps of 0 up to width - 1, which a path can walk.
    width = int(rng.integers(1, m + 1))
    starts = np.minimum(np.concatenate(([0], np.cumsum(rng.integers(0, width, n - 1)))),
                        m - width)
    own = _bands.best_path_in_bands(a, b, starts.astype(np.uint32), width)
    out.append([same, hashlib.sha256(mine.tobytes() + own.tobytes()).hexdigest()])
print(json.dumps(out))
"""


def run_child(variant, code=CHILD):
    return children.run_child(variant, code)


def test_with_velks_bands_it_is_velks_path_under_every_variant():
    offered = children.offered_variants()
    assert offered[0] == "scalar"
    results = {}
    for variant in [None, *offered]:
        child = run_child(variant)
        assert child.returncode == 0, child.stderr
        results[variant] = json.loads(child.stdout)
        assert all(same for same, _ in results[variant]), variant
    for variant, cases in results.items():
        assert cases == results["scalar"], f"{variant or 'the automatic choice'} differs"


def test_an_unknown_variant_refuses_the_import():
    # The extension alone, without velkalign's package (which imports velk,
    # whose own refusal would come first).
    load = ("import importlib.util as u\n"
            f"found = u.spec_from_file_location('velkalign._bands', {_bands.__file__!r})\n"
            "found.loader.exec_module(u.module_from_spec(found))\n")
    assert run_child(None, load).returncode == 0
    child = run_child("no-such-variant", load)
    assert child.returncode != 0
    assert "ImportError: VELK_VARIANT=no-such-variant is not a variant" in child.stderr


def wave(l, n, seed):
    return np.random.default_rng(seed).standard_normal((l, n))


@pytest.mark.parametrize("args, message", [
    ((wave(2, 3, 0), wave(2, 5, 1), np.array([0, 1, 2], dtype=np.int64), 3),
     r"^starts must be an array of 3 uint32 values"),
    ((wave(2, 3, 0), wave(2, 5, 1), np.array([0, 1], dtype=np.uint32), 3), r"array of 3 uint32"),
    ((wave(2, 3, 0), wave(2, 5, 1), [0, 1, 2], 3), r"array of 3 uint32"),
    ((wave(2, 3, 0), wave(2, 5, 1), np.array([0, 1, 2], dtype=np.uint32), 0),
     r"^width must be at least 1 frame, got 0$"),
    ((wave(2, 3, 0), wave(2, 5, 1), np.array([0, 1, 2], dtype=np.uint32), -4),
     r"^width must be at least 1 frame, got -4$"),
    ((wave(2, 3, 0), wave(2, 5, 1), np.zeros(3, dtype=np.uint32), 6),
     r"^width 6 is wider than the second wave \(5 frames\)$"),
    ((wave(2, 3, 0), wave(2, 5, 1), np.array([0, 3, 2], dtype=np.uint32), 3),
     r"^the band of row 1 \(3 \+ 3 frames\) leaves the second wave \(5 frames\)$"),
    ((wave(2, 3, 0), wave(2, 5, 1), np.array([0, 2**32 - 1, 2], dtype=np.uint32), 3),
     r"band of row 1 \(4294967295 \+ 3 frames\) leaves"),
    ((wave(2, 3, 0), wave(3, 5, 1), np.array([0, 1, 2], dtype=np.uint32), 3),
     r"^The number of MFCCs must be the same for both waves$"),
    ((wave(2, 0, 0), wave(2, 5, 1), np.zeros(0, dtype=np.uint32), 3),
     r"^cannot align a wave without frames$"),
    ((np.zeros(3), wave(2, 5, 1), np.zeros(3, dtype=np.uint32), 3),
     r"two-dimensional float64"),
])
def test_bands_it_cannot_walk_are_refused_saying_what_is_wrong(args, message):
    with pytest.raises(ValueError, match=message):
        _bands.best_path_in_bands(*args)


def test_the_bands_may_be_any_uint32_array_layout():
    a, b = wave(3, 40, 2), wave(3, 30, 3)
    _, centers = velk.compute_cost_matrix_step(a, b, 9)
    expected = _bands.best_path_in_bands(a, b, centers, 9)
    # A strided view and a big-endian copy hold the same starts.
    strided = np.repeat(centers, 2)[::2]
    swapped = centers.astype(">u4")
    for starts in (strided, swapped):
        np.testing.assert_array_equal(_bands.best_path_in_bands(a, b, starts, 9), expected)


def test_velks_module_keeps_its_four_entries():
    entries = sorted(name for name in dir(velk) if not name.startswith("__"))
    assert entries == ["compute_accumulated_cost_matrix_step", "compute_best_path",
                       "compute_best_path_step", "compute_cost_matrix_step"]


# The child aligns float32 matrices and the float64 matrices of their
# values, through velk's bands and through bands of its own (steps up and
# down, blocks of rows many times over: wide bands, long waves), and prints
# whether every pair of paths is the same. Silent frames (NaN costs) send
# the walk back to the matrix, where the converted blocks are computed again.
FLOAT_CHILD = r"""
import json
import numpy as np
import velk
from velkalign import _bands

rng = np.random.default_rng(22)
out = []
for case in range(40):
    l = int(rng.integers(1, 14))
    long = case % 4 == 0
    m = int(rng.integers(1, 2500 if long else 60))
    n = int(rng.integers(max(m, 2), max(m, 2) + (2500 if long else 60)))
    a = (rng.standard_normal((l, n)) * 10.0 ** rng.integers(-3, 4)).astype(np.float32)
    b = rng.standard_normal((l, m)).astype(np.float32)
    if case % 5 == 2:
        a[:, n // 2] = 0.0
    if case % 3 == 1:
        a, b = np.round(a), np.round(b)
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    # velk's bands of one frame step diagonally, which no walk can follow
    # inside them (_bands refuses them): two frames at least, where m has them.
    delta = int(rng.integers(min(2, m), m + 1))
    _, centers = velk.compute_cost_matrix_step(a64, b64, delta)
    width = int(rng.integers(1, m + 1))
    # Steps back and forward, each held to what a path can walk: no
    # further forward than the band above ends, no further back than the
    # rows above have reached.
    starts, reach = [0], 0
    for step in rng.integers(-(width // 3), width, n - 1):
        start = min(max(starts[-1] + int(step), reach - width + 1, 0), m - width)
        starts.append(start)
        reach = max(reach, start)
    starts = np.array(starts)
    same = []
    for given, w in ((centers, delta), (starts.astype(np.uint32), width)):
        floats = _bands.best_path_in_bands(a, b, given, w)
        same.append(np.array_equal(floats, _bands.best_path_in_bands(a64, b64, given, w)))
    out.append(same)
print(json.dumps(out))
"""


def test_float32_matrices_give_the_path_of_their_float64_values_under_every_variant():
    for variant in [None, *children.offered_variants()]:
        child = run_child(variant, FLOAT_CHILD)
        assert child.returncode == 0, child.stderr
        cases = json.loads(child.stdout)
        assert len(cases) == 40 and all(all(same) for same in cases), (variant, cases)


def test_only_two_c_ordered_float32_matrices_are_read_as_they_are():
    # Every other combination is converted to float64 first: the same path
    # again, for a transposed view, a big-endian copy or one float64 side.
    a = np.random.default_rng(6).standard_normal((4, 300)).astype(np.float32)
    b = np.random.default_rng(7).standard_normal((4, 280)).astype(np.float32)
    _, centers = velk.compute_cost_matrix_step(a.astype(np.float64), b.astype(np.float64), 31)
    expected = _bands.best_path_in_bands(a.astype(np.float64), b.astype(np.float64), centers, 31)
    for first, second in ((a, b), (np.asfortranarray(a), b), (a.astype(">f4"), b),
                          (a, b.astype(np.float64)), (a.T.copy().T, b)):
        np.testing.assert_array_equal(
            _bands.best_path_in_bands(first, second, centers, 31), expected)
    # Frames without coefficients: no scratch to convert into, the same path.
    empty1, empty2 = np.zeros((0, 300), dtype=np.float32), np.zeros((0, 280), dtype=np.float32)
    np.testing.assert_array_equal(
        _bands.best_path_in_bands(empty1, empty2, centers, 31),
        _bands.best_path_in_bands(empty1.astype(np.float64), empty2.astype(np.float64),
                                  centers, 31))


# The child pools float32 matrices by factors 1 to 5 (lengths with and
# without a shorter last group) and aligns them through best_path_in_pooled_bands
# and, for the float64 frames pooled_levels makes of them, through
# best_path_in_bands, over bands of its own (long waves keep the moves;
# silent groups give NaN costs and send the walk back to the matrix), and
# prints whether each pair of paths is the same.
POOLED_CHILD = r"""
import json
import numpy as np
from velkalign import _bands
from velkalign.alignment.multiscale import pooled_levels

rng = np.random.default_rng(23)
out = []
for case in range(40):
    l = int(rng.integers(1, 27))
    factor = int(rng.integers(1, 6))
    long = case % 4 == 0
    frames2 = int(rng.integers(1, 6000 if long else 200))
    frames1 = int(rng.integers(frames2, frames2 + (6000 if long else 200)))
    a = (rng.standard_normal((l, frames1)) * 10.0 ** rng.integers(-3, 4)).astype(np.float32)
    b = rng.standard_normal((l, frames2)).astype(np.float32)
    if case % 5 == 2:
        a[:, frames1 // 2 - frames1 // 2 % factor:][:, :factor] = 0.0
    if case % 3 == 1:
        a, b = np.round(a), np.round(b)
    a64 = pooled_levels(a, factor, 2, 1)[0] if factor > 1 else a.astype(np.float64)
    b64 = pooled_levels(b, factor, 2, 1)[0] if factor > 1 else b.astype(np.float64)
    n, m = a64.shape[1], b64.shape[1]
    width = int(rng.integers(1, m + 1))
    starts, reach = [0], 0
    for step in rng.integers(-(width // 3), width, n - 1):
        start = min(max(starts[-1] + int(step), reach - width + 1, 0), m - width)
        starts.append(start)
        reach = max(reach, start)
    starts = np.array(starts, dtype=np.uint32)
    pooled = _bands.best_path_in_pooled_bands(a, b, factor, a64[:, -1], b64[:, -1], starts,
                                              width)
    out.append(bool(np.array_equal(pooled, _bands.best_path_in_bands(a64, b64, starts, width))))
print(json.dumps(out))
"""


def test_pooled_float32_matrices_give_the_path_of_the_pooled_levels_under_every_variant():
    for variant in [None, *children.offered_variants()]:
        child = run_child(variant, POOLED_CHILD)
        assert child.returncode == 0, child.stderr
        cases = json.loads(child.stdout)
        assert len(cases) == 40 and all(cases), (variant, cases)


@pytest.mark.parametrize("change, message", [
    ({"mfcc1": np.zeros((2, 9))}, "C-contiguous float32 matrices"),
    ({"mfcc2": np.zeros((2, 9), dtype=np.float32).T.copy().T}, "C-contiguous float32"),
    ({"factor": 0}, "factor must be at least 1, got 0"),
    ({"last1": np.zeros(3)}, "last1 and last2 must hold 2 values each"),
    ({"mfcc2": np.zeros((3, 9), dtype=np.float32)}, "The number of MFCCs must be the same"),
    ({"mfcc1": np.zeros((2, 0), dtype=np.float32)}, "cannot align a wave without frames"),
    ({"starts": np.zeros(2, dtype=np.uint32)}, "starts must be an array of 3 uint32 values"),
    ({"width": 4}, "width 4 is wider than the second wave (3 frames)"),
])
def test_pooled_bands_refuse_what_they_cannot_pool_or_walk(change, message):
    # Nine frames pooled by four are three: the last group holds one frame.
    args = {"mfcc1": np.ones((2, 9), dtype=np.float32), "mfcc2": np.ones((2, 9), dtype=np.float32),
            "factor": 4, "last1": np.ones(2), "last2": np.ones(2),
            "starts": np.zeros(3, dtype=np.uint32), "width": 3}
    args.update(change)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        _bands.best_path_in_pooled_bands(*args.values())


def _pooled_args(**changes):
    """Arguments of best_path_in_pooled_bands for 7 and 5 float32 frames by 3
    (3 and 2 pooled frames), with `changes` made."""
    args = {"mfcc1": wave(2, 7, 0).astype(np.float32), "mfcc2": wave(2, 5, 1).astype(np.float32),
            "factor": 3, "last1": np.zeros(2), "last2": np.zeros(2),
            "starts": np.zeros(3, dtype=np.uint32), "width": 2}
    args.update(changes)
    return tuple(args.values())


@pytest.mark.parametrize("changes, message", [
    ({"factor": 0}, r"^factor must be at least 1, got 0$"),
    ({"mfcc1": wave(2, 7, 0)}, r"^mfcc1 and mfcc2 must be C-contiguous float32 matrices"),
    ({"last1": np.zeros(3)}, r"^last1 and last2 must hold 2 values each"),
    ({"last1": "none"}, r"^last1 and last2 must convert to one-dimensional float64 arrays$"),
    ({"last2": np.zeros((2, 1))},
     r"^last1 and last2 must convert to one-dimensional float64 arrays$"),
    ({"starts": np.zeros(7, dtype=np.uint32)}, r"^starts must be an array of 3 uint32 values"),
    ({"width": 3}, r"^width 3 is wider than the second wave \(2 frames\)$"),
])
def test_pooled_bands_refuse_what_they_cannot_pool_saying_which_argument(changes, message):
    with pytest.raises(ValueError, match=message):
        _bands.best_path_in_pooled_bands(*_pooled_args(**changes))
    # The same arguments but the one changed are aligned.
    assert _bands.best_path_in_pooled_bands(*_pooled_args()).shape == (3, 2)
