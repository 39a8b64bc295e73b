"""The module surface: names and docstrings, argument parsing and conversion,
every error message, result objects and reference ownership, and the import
without NumPy."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import model
import velk
from helpers.bits import assert_same_bits

from helpers.messages import (BEST_PATH, CONVERT, DIMENSIONS, MFCC_COUNT, PARSE_OO, PARSE_OOI,
                      ROWS_ACC, ROWS_COST)

DOCSTRINGS = {
    "compute_best_path": "\n".join([
        "Given the MFCCs of the two waves, compute and return the DTW best path at once",
        ":param object mfcc1: numpy 2D matrix (mfcc_size, n) of MFCCs of the first wave",
        ":param object mfcc2: numpy 2D matrix (mfcc_size, m) of MFCCs of the second wave",
        ":param uint delta: the margin, in number of frames",
        ":rtype: a list of tuples (i, j), from (0, 0) to (n-1, m-1) representing the best path",
    ]),
    "compute_cost_matrix_step": "\n".join([
        "Given the MFCCs of the two waves, compute and return the DTW cost matrix",
        ":param object mfcc1: numpy 2D matrix (mfcc_size, n) of MFCCs of the first wave",
        ":param object mfcc2: numpy 2D matrix (mfcc_size, m) of MFCCs of the second wave",
        ":param uint delta: the margin, in number of frames",
        ":rtype: tuple (cost_matrix, centers)",
    ]),
    "compute_accumulated_cost_matrix_step": "\n".join([
        "Given the DTW cost matrix, compute and return the DTW accumulated cost matrix",
        ":param object cost_matrix: the cost matrix (n, delta)",
        ":param object centers: the centers (n)",
        ":rtype: the accumulated cost matrix",
    ]),
    "compute_best_path_step": "\n".join([
        "Given the DTW accumulated cost matrix, compute and return the DTW best path",
        ":param object accumulated_cost_matrix: the accumulated cost matrix (n, delta)",
        ":param object centers: the centers (n)",
        ":rtype: a list of tuples (i, j), from (0, 0) to (n-1, m-1) representing the best path",
    ]),
}

# Arrays that the entries can use in place: C-contiguous, aligned, writeable,
# of the element type they need.
MFCC1 = np.array([[1.0, 2.0, 0.0, 0.0], [0.0, 0.0, 1.0, 1.0]])
MFCC2 = np.array([[1.0, 1.0, 1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]])
COST = np.array([[1.0, 2.0], [3.0, 1.0], [2.0, 4.0]])
ACC = np.array([[1.0, 3.0], [4.0, 4.0], [6.0, 8.0]])
CENTERS = np.array([0, 1, 1], dtype=np.uint32)

OOI_ENTRIES = [velk.compute_best_path, velk.compute_cost_matrix_step]
OO_ENTRIES = [velk.compute_accumulated_cost_matrix_step, velk.compute_best_path_step]


def fresh(*arrays):
    return [a.copy() for a in arrays]


def raises_value_error(message, entry, *args):
    # A plain except clause, so that no traceback keeps the arguments alive
    # and the callers' reference counts stay exact.
    try:
        entry(*args)
    except ValueError as error:
        got = str(error)
        # Replaced, not chained onto the error of the call that failed.
        chained = error.__cause__ is not None or error.__context__ is not None
    else:
        pytest.fail(f"no ValueError from {entry.__name__}")
    assert got == message
    assert not chained


# ---------------------------------------------------------------------------
# Module object


def test_module_docstring_is_its_name():
    assert velk.__name__ == "velk"
    assert velk.__doc__ == "velk"


def test_exactly_the_four_functions_in_method_table_order():
    public = [name for name in vars(velk) if not name.startswith("__")]
    assert public == ["compute_best_path", "compute_cost_matrix_step",
                      "compute_accumulated_cost_matrix_step", "compute_best_path_step"]
    for name in public:
        function = getattr(velk, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__name__ == name


@pytest.mark.parametrize("name", sorted(DOCSTRINGS))
def test_docstrings_byte_for_byte(name):
    assert getattr(velk, name).__doc__ == DOCSTRINGS[name]


def test_cost_step_docstring_is_319_bytes():
    assert len(velk.compute_cost_matrix_step.__doc__.encode()) == 319


# ---------------------------------------------------------------------------
# Parsing


@pytest.mark.parametrize("entry, args, kwargs", [
    (velk.compute_best_path, (MFCC1, MFCC2), {"delta": 3}),
    (velk.compute_best_path, (), {"mfcc1": MFCC1, "mfcc2": MFCC2, "delta": 3}),
    (velk.compute_cost_matrix_step, (MFCC1, MFCC2, 3), {"x": 1}),
    (velk.compute_accumulated_cost_matrix_step, (COST,), {"centers": CENTERS}),
    (velk.compute_best_path_step, (ACC, CENTERS), {"extra": None}),
])
def test_keyword_arguments_raise_the_interpreters_type_error(entry, args, kwargs):
    with pytest.raises(TypeError):
        entry(*args, **kwargs)


@pytest.mark.parametrize("entry", OOI_ENTRIES)
@pytest.mark.parametrize("args", [
    (), (MFCC1,), (MFCC1, MFCC2), (MFCC1, MFCC2, 3, 4),
    (MFCC1, MFCC2, 3.0), (MFCC1, MFCC2, "3"), (MFCC1, MFCC2, None),
    (MFCC1, MFCC2, np.float64(3.0)),
], ids=["none", "one", "two", "four", "float", "str", "None", "numpy-float"])
def test_parse_errors_of_the_three_argument_entries(entry, args):
    raises_value_error(PARSE_OOI, entry, *args)


@pytest.mark.parametrize("entry", OO_ENTRIES)
@pytest.mark.parametrize("args", [(), (ACC,), (ACC, CENTERS, CENTERS)],
                         ids=["none", "one", "three"])
def test_parse_errors_of_the_two_argument_entries(entry, args):
    raises_value_error(PARSE_OO, entry, *args)


# ---------------------------------------------------------------------------
# Conversion

BAD_MATRICES = {
    "1-D": np.ones(4),
    "3-D": np.ones((2, 2, 2)),
    "0-D": np.float64(1.0),
    "strings": [["a", "b"], ["c", "d"]],
    "complex": np.ones((2, 4), dtype=np.complex128),
    "None": None,
    "ragged": [[1.0, 2.0], [3.0]],
}


@pytest.mark.parametrize("entry", OOI_ENTRIES)
@pytest.mark.parametrize("bad", BAD_MATRICES.values(), ids=BAD_MATRICES.keys())
@pytest.mark.parametrize("position", ["first", "second", "both"])
def test_mfcc_conversion_errors_release_the_other_argument(entry, bad, position):
    good1, good2 = fresh(MFCC1, MFCC2)
    args = {"first": (bad, good2), "second": (good1, bad), "both": (bad, bad)}[position]
    before = sys.getrefcount(good1), sys.getrefcount(good2)
    raises_value_error(CONVERT, entry, *args, 3)
    assert (sys.getrefcount(good1), sys.getrefcount(good2)) == before


BAD_CENTERS = {
    "2-D": np.zeros((3, 1), dtype=np.uint32),
    "0-D": np.uint32(0),
    "int64": np.zeros(3, dtype=np.int64),
    "float64": np.zeros(3),
    "int32": np.zeros(3, dtype=np.int32),
    "strings": ["a", "b", "c"],
}


@pytest.mark.parametrize("entry", OO_ENTRIES)
@pytest.mark.parametrize("bad", BAD_MATRICES.values(), ids=BAD_MATRICES.keys())
def test_matrix_conversion_errors_of_the_two_argument_entries(entry, bad):
    centers = CENTERS.copy()
    before = sys.getrefcount(centers)
    raises_value_error(CONVERT, entry, bad, centers)
    assert sys.getrefcount(centers) == before


@pytest.mark.parametrize("entry", OO_ENTRIES)
@pytest.mark.parametrize("bad", BAD_CENTERS.values(), ids=BAD_CENTERS.keys())
def test_centers_conversion_errors_release_the_matrix(entry, bad):
    matrix = ACC.copy()
    before = sys.getrefcount(matrix)
    raises_value_error(CONVERT, entry, matrix, bad)
    assert sys.getrefcount(matrix) == before


def variants_of_a_matrix(a):
    """The same values as objects that the conversion must copy or cast."""
    fortran = np.asfortranarray(a)
    strided = np.zeros((a.shape[0], 2 * a.shape[1]))
    strided[:, ::2] = a
    readonly = a.copy()
    readonly.flags.writeable = False
    return {
        "lists": a.tolist(),
        "int64": a.astype(np.int64),
        "float32": a.astype(np.float32),
        "big-endian": a.astype(">f8"),
        "fortran": fortran,
        "strided": strided[:, ::2],
        "read-only": readonly,
    }


@pytest.mark.parametrize("kind", variants_of_a_matrix(MFCC1).keys())
def test_mfcc_inputs_of_any_convertible_form_give_the_same_results(kind):
    """Integer-valued inputs, so every form holds exactly the same numbers."""
    rng = np.random.default_rng(11)
    mfcc1 = rng.integers(-3, 4, (5, 7)).astype(np.float64)
    mfcc2 = rng.integers(-3, 4, (5, 9)).astype(np.float64)
    cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, 4)
    path = velk.compute_best_path(mfcc1, mfcc2, 4)
    v1, v2 = variants_of_a_matrix(mfcc1)[kind], variants_of_a_matrix(mfcc2)[kind]
    other_cost, other_centers = velk.compute_cost_matrix_step(v1, v2, 4)
    assert_same_bits(other_cost, cost)
    assert other_centers.tolist() == centers.tolist()
    assert velk.compute_best_path(v1, v2, 4) == path


@pytest.mark.parametrize("kind", variants_of_a_matrix(COST).keys())
def test_cost_inputs_of_any_convertible_form_give_the_same_results(kind):
    acc = velk.compute_accumulated_cost_matrix_step(COST, CENTERS)
    other = velk.compute_accumulated_cost_matrix_step(variants_of_a_matrix(COST)[kind], CENTERS)
    assert_same_bits(other, acc)
    path = velk.compute_best_path_step(ACC, CENTERS)
    assert velk.compute_best_path_step(variants_of_a_matrix(ACC)[kind], CENTERS) == path


def variants_of_centers(c):
    strided = np.zeros(2 * c.size, dtype=np.uint32)
    strided[::2] = c
    readonly = c.copy()
    readonly.flags.writeable = False
    return {
        "list": c.tolist(),
        "uint16": c.astype(np.uint16),
        "uint8": c.astype(np.uint8),
        "big-endian": c.astype(">u4"),
        "strided": strided[::2],
        "read-only": readonly,
    }


@pytest.mark.parametrize("kind", variants_of_centers(CENTERS).keys())
def test_centers_of_any_safely_convertible_form_give_the_same_results(kind):
    centers = variants_of_centers(CENTERS)[kind]
    assert_same_bits(velk.compute_accumulated_cost_matrix_step(COST, centers),
                     velk.compute_accumulated_cost_matrix_step(COST, CENTERS))
    assert (velk.compute_best_path_step(ACC, centers)
            == velk.compute_best_path_step(ACC, CENTERS))


def test_centers_list_with_large_values_converts():
    centers = [0, 2 ** 32 - 1, 0]
    assert_same_bits(velk.compute_accumulated_cost_matrix_step(COST, centers),
                     model.accumulate(COST, centers))


# ---------------------------------------------------------------------------
# Shape checks


@pytest.mark.parametrize("entry", OOI_ENTRIES)
@pytest.mark.parametrize("l1, l2", [(13, 12), (12, 13), (0, 1), (2, 3)])
def test_mfcc_counts_must_agree(entry, l1, l2):
    mfcc1, mfcc2 = np.ones((l1, 4)), np.ones((l2, 6))
    before = sys.getrefcount(mfcc1), sys.getrefcount(mfcc2)
    raises_value_error(MFCC_COUNT, entry, mfcc1, mfcc2, 3)
    assert (sys.getrefcount(mfcc1), sys.getrefcount(mfcc2)) == before


@pytest.mark.parametrize("entry, message", [
    (velk.compute_accumulated_cost_matrix_step, ROWS_COST),
    (velk.compute_best_path_step, ROWS_ACC),
])
@pytest.mark.parametrize("rows, count", [(3, 2), (2, 3), (0, 1), (1, 0)])
def test_row_count_must_match_centers(entry, message, rows, count):
    matrix, centers = np.ones((rows, 2)), np.zeros(count, dtype=np.uint32)
    before = sys.getrefcount(matrix), sys.getrefcount(centers)
    raises_value_error(message, entry, matrix, centers)
    assert (sys.getrefcount(matrix), sys.getrefcount(centers)) == before


HUGE = 2 ** 32 + 1


@pytest.mark.parametrize("entry, args", [
    # Checked before the MFCC counts, which differ here too.
    (velk.compute_best_path, (np.empty((0, HUGE)), np.ones((3, 4)), 3)),
    (velk.compute_cost_matrix_step, (np.empty((0, HUGE)), np.ones((3, 4)), 3)),
    (velk.compute_best_path, (np.ones((0, 4)), np.empty((0, HUGE)), 3)),
    (velk.compute_cost_matrix_step, (np.ones((0, 4)), np.empty((0, HUGE)), 3)),
    (velk.compute_cost_matrix_step, (np.empty((HUGE, 0)), np.empty((HUGE, 0)), 3)),
    (velk.compute_best_path, (np.empty((2 ** 32, 0)), np.empty((2 ** 32, 0)), 3)),
    # Low 32 bits alone would match the single center and pass.
    (velk.compute_accumulated_cost_matrix_step, (np.empty((HUGE, 0)), [0])),
    (velk.compute_best_path_step, (np.empty((HUGE, 0)), [0])),
    (velk.compute_accumulated_cost_matrix_step, (np.empty((0, HUGE)), [])),
    (velk.compute_best_path_step, (np.empty((0, 2 ** 32)), [])),
])
def test_dimensions_that_do_not_fit_in_32_bits_are_refused(entry, args):
    raises_value_error(DIMENSIONS, entry, *args)


@pytest.mark.parametrize("shape, centers", [
    ((1, 1), [2 ** 32 - 1]),
    ((1, 1), [2 ** 32 - 2]),        # room exactly 2**32
    ((2, 3), [0, 2 ** 32 - 5]),
    ((1, 2 ** 20), [2 ** 32 - 2 ** 20]),
])
def test_a_path_room_beyond_32_bits_is_refused(shape, centers):
    matrix = np.zeros(shape)
    centers = np.array(centers, dtype=np.uint32)
    before = sys.getrefcount(matrix), sys.getrefcount(centers)
    raises_value_error(BEST_PATH, velk.compute_best_path_step, matrix, centers)
    assert (sys.getrefcount(matrix), sys.getrefcount(centers)) == before


# ---------------------------------------------------------------------------
# Results and ownership


def test_cost_step_returns_a_tuple_of_new_arrays():
    mfcc1, mfcc2 = fresh(MFCC1, MFCC2)
    result = velk.compute_cost_matrix_step(mfcc1, mfcc2, 5)
    # Counted outside the asserts, whose rewriting holds temporaries.
    count = sys.getrefcount(result)
    assert type(result) is tuple and len(result) == 2
    assert count == 2
    cost, centers = result
    assert cost.dtype == np.float64 and cost.shape == (4, 5)
    assert centers.dtype == np.uint32 and centers.dtype.num == 6 and centers.shape == (4,)
    for array in result:
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
        assert not np.shares_memory(array, mfcc1) and not np.shares_memory(array, mfcc2)
    del cost, centers, array
    counts = [sys.getrefcount(result[0]), sys.getrefcount(result[1])]
    assert counts == [2, 2]


def test_accumulation_step_returns_a_new_array_even_for_usable_input():
    cost, centers = fresh(COST, CENTERS)
    acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
    assert acc is not cost
    assert not np.shares_memory(acc, cost)
    assert acc.dtype == np.float64 and acc.shape == cost.shape
    assert acc.flags.c_contiguous and acc.flags.writeable and acc.flags.owndata
    count = sys.getrefcount(acc)
    assert count == 2


@pytest.mark.parametrize("entry, args", [
    (velk.compute_best_path, (MFCC1, MFCC2, 5)),
    (velk.compute_best_path_step, (ACC, CENTERS)),
])
def test_paths_are_new_lists_holding_the_only_references(entry, args):
    first = entry(*fresh(*args[:2]), *args[2:])
    second = entry(*fresh(*args[:2]), *args[2:])
    assert first == second and first is not second
    # The list's own and getrefcount's argument: no reference left over.
    counts = [sys.getrefcount(first)] + [sys.getrefcount(first[k]) for k in range(len(first))]
    assert counts == [2] * (1 + len(first))
    for cell in first:
        assert type(cell) is tuple and all(type(v) is int for v in cell)
    assert all(a is not b for a, b in zip(first, second))


CALLS = [
    (velk.compute_best_path, lambda: (MFCC1.copy(), MFCC2.copy()), (5,)),
    (velk.compute_cost_matrix_step, lambda: (MFCC1.copy(), MFCC2.copy()), (5,)),
    (velk.compute_accumulated_cost_matrix_step, lambda: (COST.copy(), CENTERS.copy()), ()),
    (velk.compute_best_path_step, lambda: (ACC.copy(), CENTERS.copy()), ()),
]


@pytest.mark.parametrize("entry, make, rest", CALLS)
@pytest.mark.parametrize("form", ["in place", "converted"])
def test_inputs_are_unchanged_and_keep_their_reference_counts(entry, make, rest, form):
    arrays = make()
    if form == "converted":
        arrays = tuple(np.asfortranarray(a) if a.ndim == 2 else a.astype(np.uint16)
                       for a in arrays)
    snapshots = [a.copy() for a in arrays]
    before = [sys.getrefcount(a) for a in arrays]
    for _ in range(3):
        entry(*arrays, *rest)
    assert [sys.getrefcount(a) for a in arrays] == before
    for a, snapshot in zip(arrays, snapshots):
        assert_same_bits(a, snapshot)
        assert a.dtype == snapshot.dtype


@pytest.mark.parametrize("entry", OOI_ENTRIES)
def test_one_array_passed_as_both_waves(entry):
    """Converted twice in place: both references are released."""
    wave = MFCC2.copy()
    before = sys.getrefcount(wave)
    result = entry(wave, wave, 3)
    after = sys.getrefcount(wave)
    assert after == before
    if entry is velk.compute_best_path:
        assert result == model.align(MFCC2, MFCC2, 3)
    else:
        assert_same_bits(result[0], model.cost_matrix(MFCC2, MFCC2, 3)[0])


@pytest.mark.parametrize("entry, make, rest", CALLS)
def test_a_view_of_a_larger_array_is_read_but_not_written(entry, make, rest):
    """A C-contiguous slice is used in place; the memory around it is untouched."""
    arrays = make()
    padded = []
    for a in arrays:
        frame = np.full((a.size + 8,), 7, dtype=a.dtype)
        frame[4:-4] = a.ravel()
        padded.append(frame)
    views = [f[4:-4].reshape(a.shape) for f, a in zip(padded, arrays)]
    snapshots = [f.copy() for f in padded]
    expected = entry(*arrays, *rest)
    result = entry(*views, *rest)
    if isinstance(expected, tuple):
        assert_same_bits(result[0], expected[0])
        assert result[1].tolist() == expected[1].tolist()
    elif isinstance(expected, list):
        assert result == expected
    else:
        assert_same_bits(result, expected)
    for f, snapshot in zip(padded, snapshots):
        assert (f == snapshot).all()


# ---------------------------------------------------------------------------
# Import without NumPy


BLOCKERS = {
    "failing numpy package": None,
    "meta_path blocker": """
        import importlib.abc, sys
        class NoNumpy(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("numpy is blocked")
                return None
        sys.meta_path.insert(0, NoNumpy())
    """,
}


@pytest.mark.parametrize("how", BLOCKERS.keys())
def test_import_without_numpy_raises_import_error_and_leaves_no_module(how, tmp_path):
    env = dict(os.environ)
    prelude = BLOCKERS[how]
    if prelude is None:
        (tmp_path / "numpy").mkdir()
        (tmp_path / "numpy" / "__init__.py").write_text(
            'raise ImportError("numpy cannot be imported here")\n')
        env["PYTHONPATH"] = str(tmp_path)
        prelude = ""
    script = textwrap.dedent(prelude) + textwrap.dedent("""
        import sys
        for attempt in range(2):
            try:
                import velk
            except ImportError:
                print("ImportError", "velk" in sys.modules)
            else:
                print("imported")
    """)
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["ImportError False", "ImportError False"]
