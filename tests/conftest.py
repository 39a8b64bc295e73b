"""Shared fixtures and helpers of velk's tests.

The tests import the installed module (`pip install .`); the pure-Python
reference model lives beside this file in model.py.
"""
from __future__ import annotations

import ctypes
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

import velk

# No deadline: a test must never depend on the machine's speed. No example
# database either, so a run leaves no files behind; CI also fixes the seed.
settings.register_profile(
    "default", deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow])
settings.register_profile(
    "ci", parent=settings.get_profile("default"), derandomize=True)
settings.load_profile("ci" if os.environ.get("CI") else "default")

_CANONICAL_NAN = np.float64("nan").view(np.uint64)


def float_bits(values) -> np.ndarray:
    """Bit patterns of float64 values, every NaN mapped to one pattern.

    The sign of a zero and the position of a NaN count; a NaN's payload
    (and sign) is not part of any result.
    """
    a = np.array(values, dtype=np.float64)
    bits = a.view(np.uint64).copy()
    bits[np.isnan(a)] = _CANONICAL_NAN
    return bits


def assert_same_bits(actual, expected, what="values"):
    """Fail with the first differing cell unless both hold the same doubles."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape, (
        f"{what}: shape {actual.shape} != expected {expected.shape}")
    diff = float_bits(actual) != float_bits(expected)
    if diff.any():
        where = tuple(int(x[0]) for x in np.nonzero(diff))
        raise AssertionError(
            f"{what}: {int(diff.sum())} cell(s) differ, first at {where}: "
            f"got {actual[where]!r}, expected {expected[where]!r}")


@pytest.fixture(scope="session")
def shared_object():
    """The installed extension, opened as a plain shared library."""
    return ctypes.CDLL(velk.__file__)


@pytest.fixture(scope="session")
def libc():
    return ctypes.CDLL(None)
