"""Comparison of float64 results bit for bit."""
import numpy as np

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
    actual = np.array(actual, dtype=np.float64, ndmin=1)
    expected = np.array(expected, dtype=np.float64, ndmin=1)
    assert actual.shape == expected.shape, (
        f"{what}: shape {actual.shape} != expected {expected.shape}")
    diff = float_bits(actual) != float_bits(expected)
    if diff.any():
        where = tuple(int(x[0]) for x in np.nonzero(diff))
        raise AssertionError(
            f"{what}: {int(diff.sum())} cell(s) differ, first at {where}: "
            f"got {actual[where]!r}, expected {expected[where]!r}")
