"""Shared fixtures of velk's tests.

The tests import the installed module (`pip install .`). What they share
besides fixtures (the pure-Python model, the input generators, the
messages, the ctypes table of the core, the heap tools) lives in the
helpers package beside this file, which every test imports explicitly.
"""
from __future__ import annotations

import ctypes
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

import velk
from helpers.audio import AUDIO_RATE

# No deadline: a test must never depend on the machine's speed. No example
# database either, so a run leaves no files behind; CI also fixes the seed.
settings.register_profile(
    "default", deadline=None, database=None,
    suppress_health_check=[HealthCheck.too_slow])
settings.register_profile(
    "ci", parent=settings.get_profile("default"), derandomize=True)
settings.load_profile("ci" if os.environ.get("CI") else "default")


@pytest.fixture(scope="session")
def shared_object():
    """The installed extension, opened as a plain shared library."""
    return ctypes.CDLL(velk.__file__)


@pytest.fixture(scope="session")
def libc():
    return ctypes.CDLL(None)


@pytest.fixture
def write_audio(tmp_path):
    """write_audio(name, samples, sample_rate=16000, subtype=None) -> path."""
    soundfile = pytest.importorskip("soundfile")

    def write(name, samples, sample_rate=AUDIO_RATE, subtype=None):
        path = tmp_path / name
        soundfile.write(str(path), np.asarray(samples), sample_rate, subtype=subtype)
        return path

    return write
