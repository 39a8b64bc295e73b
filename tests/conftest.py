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


@pytest.fixture(scope="session")
def shared_object():
    """The installed extension, opened as a plain shared library."""
    return ctypes.CDLL(velk.__file__)


@pytest.fixture(scope="session")
def libc():
    return ctypes.CDLL(None)


# Audio for the audio, command-line and batch tests, made here and written
# with soundfile; a second or two at 16 kHz keeps those tests quick.
AUDIO_RATE = 16000


def chirps(seconds, sample_rate=AUDIO_RATE, seed=0):
    """Short gliding tones with decaying envelopes, one after another.

    Every frame differs from its neighbours (the pitch moves, the level
    decays), so an alignment has a single right answer.
    """
    rng = np.random.default_rng(seed)
    out = np.zeros(int(round(seconds * sample_rate)))
    pos = 0
    while pos < out.size:
        length = int(rng.uniform(0.08, 0.2) * sample_rate)
        t = np.arange(min(length, out.size - pos)) / sample_rate
        f0, f1 = 2.0 ** rng.uniform(7.5, 11.0, 2)
        phase = 2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * length / sample_rate))
        envelope = np.exp(-t * rng.uniform(2.0, 12.0)) * np.minimum(1.0, t / 0.005)
        out[pos:pos + t.size] = envelope * (np.sin(phase) + 0.3 * np.sin(2 * phase))
        pos += length
    return 0.5 * out / np.max(np.abs(out))


@pytest.fixture
def write_audio(tmp_path):
    """write_audio(name, samples, sample_rate=16000, subtype=None) -> path."""
    soundfile = pytest.importorskip("soundfile")

    def write(name, samples, sample_rate=AUDIO_RATE, subtype=None):
        path = tmp_path / name
        soundfile.write(str(path), np.asarray(samples), sample_rate, subtype=subtype)
        return path

    return write
