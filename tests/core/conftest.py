"""Fixtures of the core's tests: the core test library, built once per
run, and its switches."""
from __future__ import annotations

import ctypes

import pytest

from helpers import core_c
from helpers.core_c import VARIANTS
from helpers.core_library import build_core_library


@pytest.fixture(scope="session")
def core(tmp_path_factory):
    """The core test library, built once per session."""
    path = build_core_library(tmp_path_factory)
    lib = core_c.declare(ctypes.CDLL(str(path)), core_c.EXPORTED, core_c.TESTING)
    lib.path = path
    yield lib
    lib.velk_testing_force_variant(None)


@pytest.fixture(params=VARIANTS)
def variant(request, core):
    """Each variant in turn; the plain loops are the reference."""
    if core.velk_testing_force_variant(request.param.encode()) != 0:
        pytest.skip(f"this processor has no {request.param} instructions")
    yield request.param
    core.velk_testing_force_variant(None)


@pytest.fixture
def small_blocks(core):
    """Blocks of a few hundred bytes, so that small inputs cross many block
    edges; the usual size again afterwards."""
    def use(size):
        core.velk_testing_set_block_bytes(size)
    yield use
    core.velk_testing_set_block_bytes(0)
