"""velk's entries convert their second matrix after the first failed, as
they always did, but not with the first one's error still set: the
caller's code a conversion runs (and a debug interpreter's checks) must not
find an error pending. The ValueError and its message stay as they were."""
from __future__ import annotations

import ctypes

import numpy as np
import pytest

import velk


def test_velk_converts_its_second_matrix_with_no_error_set_and_keeps_its_message():
    # The first matrix cannot convert; the second still is, as velk always
    # did, but not with the first one's error still set: a copy made for
    # the second (a strided view of a subclass) sees no pending error.
    pending = ctypes.pythonapi.PyErr_Occurred
    pending.restype, pending.argtypes = ctypes.c_void_p, []
    seen = []

    class Matrix(np.ndarray):
        def __array_finalize__(self, obj):
            seen.append(pending() is not None)

    second = np.zeros((3, 30)).view(Matrix)[:, ::2]
    seen.clear()
    for entry, args in ((velk.compute_best_path, (None, second, 5)),
                        (velk.compute_cost_matrix_step, (None, second, 5))):
        with pytest.raises(ValueError) as raised:
            entry(*args)
        assert str(raised.value) == ("Error while converting arguments using "
                                     "PyArray_ContiguousFromAny")
    assert seen and not any(seen), seen
