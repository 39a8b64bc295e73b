"""Shared fixtures of velk's tests.

The tests import the installed module (`pip install .`). What they share
besides fixtures (the pure-Python model, the input generators, the
messages, the ctypes table of the core, the heap tools) lives in the
helpers package beside this file, which every test imports explicitly.
"""
from __future__ import annotations

import ctypes
import os
import sys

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


def usable_cpus():
    """The CPUs this process may run on: its affinity (taskset, a container's
    cpuset), capped by a cgroup's CPU quota where one is set (cgroup v2)."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # not on Linux
        count = os.cpu_count() or 1
    try:
        with open("/sys/fs/cgroup/cpu.max", encoding="ascii") as stream:
            quota, period = stream.read().split()[:2]
        if quota != "max":
            count = min(count, max(1, int(quota) // int(period)))
    except (OSError, ValueError):
        pass
    return max(1, count)


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto` (pyproject's default) starts one worker per CPU this run may
    use; pytest-xdist's own count is every core of the machine, also under
    taskset. Its environment variable and -X cpu_count still decide first."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS") or "cpu_count" in sys._xoptions:
        return None
    return usable_cpus()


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
