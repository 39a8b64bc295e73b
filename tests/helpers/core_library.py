"""The core test library (velk_core_testing) of this checkout, built by the
tests themselves."""
from __future__ import annotations

import fcntl
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def build_core_library(tmp_path_factory, *options):
    """The core test library of this checkout, built with the given options:
    once per test run, shared by the workers of a parallel run (the first
    to take the lock builds it, the others find it built).

    Where the tests cannot build it (an emulated processor runs them, with
    the libraries cross-built beforehand), VELK_CORE_TEST_LIBRARIES names a
    folder that holds each build under the name this function gives it."""
    name = "-".join(["core-testing", *(o.lstrip("-D").replace("=", "_") for o in options)])
    prebuilt = os.environ.get("VELK_CORE_TEST_LIBRARIES")
    if prebuilt:
        library = Path(prebuilt) / name / "libvelk_core_testing.so"
        if not library.exists():
            pytest.skip(f"no prebuilt {name} in {prebuilt}")
        return library
    cmake = shutil.which("cmake")
    if cmake is None or (shutil.which("c++") is None and shutil.which("g++") is None):
        pytest.skip("the core test library needs cmake and a C++ compiler")
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent  # the run's folder, above every worker's own
    build = root / name
    library = build / "libvelk_core_testing.so"
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if library.exists():
            return library
        configure = [cmake, "-S", str(REPO), "-B", str(build), "-DVELK_TEST_HOOKS=ON", *options,
                     "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        for command in (configure,
                        [cmake, "--build", str(build), "--target", "velk_core_testing",
                         "--parallel", str(os.cpu_count() or 2)]):
            done = subprocess.run(command, capture_output=True, text=True)
            assert done.returncode == 0, done.stdout + done.stderr
    return library
