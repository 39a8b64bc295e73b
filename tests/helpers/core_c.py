"""The one ctypes table of the core's C functions: the exported ones, which
the installed module's shared object carries, and the exports of the core
test library (velk_core_testing), with the path cell record they share."""
from __future__ import annotations

import ctypes
import re
from ctypes import POINTER, c_char_p, c_double, c_int, c_size_t, c_uint, c_uint8, c_uint32
from pathlib import Path


class PathCell(ctypes.Structure):
    """PATH_CELL: row i, then global column j."""
    _fields_ = [("i", c_uint32), ("j", c_uint32)]


DOUBLE_P = POINTER(c_double)
UINT32_P = POINTER(c_uint32)
UINT8_P = POINTER(c_uint8)
PATH_P = POINTER(PathCell)

# name: (result type, argument types), in the order of the core's header.
EXPORTED = {
    "_nonnegative_difference": (c_uint32, [c_uint32, c_uint32]),
    "_compute_norm2": (None, [DOUBLE_P, c_uint32, c_uint32, DOUBLE_P]),
    "_compute_cost_matrix": (c_int, [DOUBLE_P, DOUBLE_P, c_uint32, DOUBLE_P, UINT32_P,
                                     c_uint32, c_uint32, c_uint32]),
    "_three_way_min": (c_double, [c_double, c_double, c_double]),
    "_copy_cost_matrix_row": (None, [DOUBLE_P, c_uint32, c_uint32, DOUBLE_P]),
    "_compute_accumulated_cost_matrix": (c_int, [DOUBLE_P, UINT32_P, c_uint32, c_uint32,
                                                 DOUBLE_P]),
    "_compute_accumulated_cost_matrix_in_place": (c_int, [DOUBLE_P, UINT32_P, c_uint32,
                                                          c_uint32]),
    "_three_way_argmin": (c_uint, [c_double, c_double, c_double]),
    "_append": (None, [PATH_P, c_uint32, c_uint32, c_uint32]),
    "_reverse": (None, [PATH_P, c_uint32]),
    "_compute_best_path": (c_int, [DOUBLE_P, UINT32_P, c_uint32, c_uint32, POINTER(PATH_P),
                                   UINT32_P]),
}

TESTING = {
    "velk_testing_force_variant": (c_int, [c_char_p]),
    "velk_testing_variant_name": (c_char_p, [c_uint32]),
    "velk_testing_set_block_bytes": (None, [c_size_t]),
    "velk_testing_moves_pay": (c_int, [c_uint32, c_uint32]),
    "velk_testing_place_bands": (None, [c_uint32, c_uint32, c_uint32, c_uint32, c_uint32,
                                        UINT32_P]),
    "velk_testing_pack_moves": (None, [UINT8_P, c_uint32, UINT8_P]),
    "_velk_cost_and_accumulate": EXPORTED["_compute_cost_matrix"],
    "_velk_cost_accumulate_moves": (c_int, [DOUBLE_P, DOUBLE_P, c_uint32, UINT8_P, UINT32_P,
                                            c_uint32, c_uint32, c_uint32]),
    "velk_testing_best_path_from_moves": (c_int, [UINT8_P, UINT32_P, c_uint32, c_uint32,
                                                  POINTER(PATH_P), UINT32_P]),
    "velk_testing_accumulate_moves": (None, [DOUBLE_P, UINT32_P, c_uint32, c_uint32, DOUBLE_P,
                                             UINT8_P]),
    "velk_testing_best_path_at_once": (c_int, [DOUBLE_P, DOUBLE_P, c_uint32, c_uint32,
                                               c_uint32, c_uint32, POINTER(PATH_P), UINT32_P,
                                               UINT32_P]),
}

# The variants of the core by name, narrowest first, as VELK_VARIANT and
# velk_testing_force_variant take them: read from the list itself, so that a
# variant added there is tested with the others.
_VARIANT_LIST = Path(__file__).resolve().parents[2] / "src/velk/core/simd/variants.cpp"
VARIANTS = re.findall(r'^\s*\{"(\w+)", \w+, (?:&\w+|VELK_\w+_TABLE\(\w+\))\},',
                      _VARIANT_LIST.read_text(), re.M)
assert VARIANTS[0] == "scalar", VARIANTS

# The pipeline's statuses that the tests look at.
HANDED_BACK = 5  # the walk over the moves needs the matrix after all


def declare(lib, *tables):
    """Gives the functions of the tables (EXPORTED when none is named) their
    prototypes on `lib`; returns it."""
    for table in tables or (EXPORTED,):
        for name, (restype, argtypes) in table.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
    return lib


class Functions:
    """The exported functions of `lib` by their names without the leading
    underscore (core.compute_norm2, core.append, ...)."""

    def __init__(self, lib):
        declare(lib)
        for name in EXPORTED:
            setattr(self, name.lstrip("_"), getattr(lib, name))


def path_of(cells, length):
    """The (i, j) pairs of the first `length` cells of a path buffer."""
    return [(cells[k].i, cells[k].j) for k in range(length)]


def free(pointer):
    """Releases a buffer the core handed over."""
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free.restype = None
    libc.free(ctypes.cast(pointer, ctypes.c_void_p))
