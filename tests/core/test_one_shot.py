"""The core's one-shot alignment as one call (velk_best_path_at_once, here
through the core test library, which hands it calloc'd buffers): under every
variant and block size it gives the walk of the plain loops' matrix, keeps
moves in place of the matrix exactly where they pay, goes back to the
matrix exactly where the walk leaves the bands, and refuses what it must
before it asks for any buffer."""
from __future__ import annotations

import ctypes

import numpy as np
import pytest

from helpers import model
from helpers.core_c import DOUBLE_P, PATH_P, UINT32_P, free, path_of

MATRIX, MOVES, CENTERS = range(3)
NO_MEMORY_FOR_PATH = 3


def at_once(core, mfcc1, mfcc2, delta, n=None, m=None):
    """(status, path or None, buffers obtained of each kind)."""
    l = mfcc1.shape[0]
    n = mfcc1.shape[1] if n is None else n
    m = mfcc2.shape[1] if m is None else m
    cells, length = PATH_P(), ctypes.c_uint32(0xA5A5A5A5)
    obtained = (ctypes.c_uint32 * 3)()
    status = core.velk_testing_best_path_at_once(
        mfcc1.ctypes.data_as(DOUBLE_P), mfcc2.ctypes.data_as(DOUBLE_P), delta, n, m, l,
        ctypes.byref(cells), ctypes.byref(length), obtained)
    path = None
    if status == 0:
        path = path_of(cells, length.value) if cells else []
        if cells:
            free(cells)
        else:
            assert length.value == 0
    else:
        assert not cells
    return status, path, list(obtained)


def reference_path(core, mfcc1, mfcc2, delta):
    """The walk of the plain loops' accumulated matrix, by the model."""
    (l, n), m = mfcc1.shape, mfcc2.shape[1]
    delta = min(delta, m)
    cost = np.empty((n, delta))
    centers = np.empty(n, dtype=np.uint32)
    assert core.velk_testing_force_variant(b"scalar") == 0
    try:
        assert core._compute_cost_matrix(mfcc1.ctypes.data_as(DOUBLE_P),
                                         mfcc2.ctypes.data_as(DOUBLE_P), delta,
                                         cost.ctypes.data_as(DOUBLE_P),
                                         centers.ctypes.data_as(UINT32_P), n, m, l) == 0
        assert core._compute_accumulated_cost_matrix_in_place(
            cost.ctypes.data_as(DOUBLE_P), centers.ctypes.data_as(UINT32_P), n, delta) == 0
    finally:
        core.velk_testing_force_variant(None)
    path = model.compute_best_path(cost.ravel().tolist(), centers.tolist(), n, delta)
    leaves = any(i and j and not 0 <= j - int(centers[i]) < delta for i, j in path)
    return path, leaves


# (l, n, m, delta, silent frame of the first wave or None, block bytes):
# short problems that keep the matrix, long ones that keep moves, silent
# frames whose NaN costs send the walk out of the bands, and blocks small
# enough to put many block edges in small inputs.
CASES = [
    (13, 9, 14, 5, None, 0), (13, 61, 83, 17, None, 0), (3, 7, 5, 200, None, 0),
    (13, 600, 700, 80, None, 0), (13, 600, 700, 80, 250, 0), (13, 90, 60, 13, None, 300),
    (13, 150, 150, 1, 40, 8), (1, 70, 70, 70, None, 2000), (13, 120, 130, 40, 60, 1000),
    (13, 40, 40, 7, None, 200),
]


@pytest.mark.parametrize("l,n,m,delta,silent,block", CASES)
def test_at_once_is_the_walk_of_the_matrix(core, variant, small_blocks, l, n, m, delta, silent,
                                           block):
    small_blocks(block)
    rng = np.random.default_rng([l, n, m, delta, block])
    mfcc1, mfcc2 = rng.standard_normal((l, n)), rng.standard_normal((l, m))
    if silent is not None:
        mfcc1[:, silent] = 0.0
    want, leaves = reference_path(core, mfcc1, mfcc2, delta)
    assert core.velk_testing_force_variant(variant.encode()) == 0
    pays = bool(core.velk_testing_moves_pay(n, min(delta, m)))
    status, path, obtained = at_once(core, mfcc1, mfcc2, delta)
    assert (status, path) == (0, want)
    # The moves where they pay; the matrix where they do not, or where the
    # walk over them left the bands; the centers once either way.
    assert obtained == [int(not pays or leaves), int(pays), 1], (pays, leaves)


@pytest.mark.parametrize("n,m,delta", [(0, 5, 3), (4, 0, 3), (4, 6, 0), (0, 0, 0)])
def test_at_once_without_a_cell(core, n, m, delta):
    mfcc1, mfcc2 = np.ones((2, n)), np.ones((2, m))
    assert at_once(core, mfcc1, mfcc2, delta) == (0, [], [0, 0, 0])


def test_at_once_refuses_a_room_past_32_bits_before_any_buffer(core):
    # No coefficient: the waves have no data to read. n + delta + the last
    # band's start exceeds 2**32 - 1.
    none = np.empty((0, 0))
    for n, m, delta in [(2, 2 ** 32 - 1, 2 ** 32 - 1), (2 ** 31, 2 ** 31, 2 ** 31)]:
        assert at_once(core, none, none, delta, n=n, m=m) == (NO_MEMORY_FOR_PATH, None,
                                                              [0, 0, 0])


def huge_page_bytes(address, size):
    """Bytes of [address, address + size) that the kernel backs with huge
    pages, from this process's memory map."""
    total, inside = 0, False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            head = line.split()[0]
            if "-" in head and not head.endswith(":"):
                begin, end = (int(x, 16) for x in head.split("-"))
                inside = begin < address + size and address < end
            elif inside and head == "AnonHugePages:":
                total += int(line.split()[1]) * 1024
    return total


def test_the_fused_pass_asks_for_huge_pages_over_its_whole_matrix(core):
    """The hint covers every byte of the matrix the pass fills, not the
    first eighth (a count of cells taken for a count of bytes)."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as setting:
            if "[madvise]" not in setting.read():
                pytest.skip("huge pages are not given on request here")
    except OSError:
        pytest.skip("no transparent huge pages")
    import mmap
    n, delta = 4096, 2048
    # A mapping of its own that nothing else advises (NumPy may advise its
    # own large arrays).
    region = mmap.mmap(-1, n * delta * 8, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    matrix = np.frombuffer(region, dtype=np.float64).reshape(n, delta)
    rng = np.random.default_rng(1)
    mfcc1, mfcc2 = rng.standard_normal((1, n)), rng.standard_normal((1, n))
    centers = np.empty(n, dtype=np.uint32)
    assert core._velk_cost_and_accumulate(
        mfcc1.ctypes.data_as(DOUBLE_P), mfcc2.ctypes.data_as(DOUBLE_P), delta,
        matrix.ctypes.data_as(DOUBLE_P), centers.ctypes.data_as(UINT32_P), n, n, 1) == 0
    huge = huge_page_bytes(matrix.ctypes.data, matrix.nbytes)
    if huge == 0:
        pytest.skip("the kernel had no huge page to give")
    assert huge >= matrix.nbytes // 2, f"{huge} of {matrix.nbytes} bytes in huge pages"
    del matrix
    region.close()
