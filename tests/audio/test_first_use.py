"""What a first-time user meets: the version, errors in the command's own
words, short usage, empty manifests, the batch summary's warnings, Ctrl-C,
Dask's worker environment and the test suite's own worker count."""
from __future__ import annotations

import importlib.metadata
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest

from helpers.audio import chirps

pytest.importorskip("soundfile")

import velkalign  # noqa: E402
from velkalign.cli import main  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture
def pair(write_audio):
    first = chirps(1.2, seed=21)
    second = np.concatenate([first[:8000], chirps(0.25, seed=22), first[8000:]])
    return write_audio("first.wav", first), write_audio("second.flac", second)


def run(argv, capsys):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_one_version_from_pyproject_to_the_command(capsys):
    declared = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared, "pyproject.toml states no version"
    assert velkalign.__version__ == importlib.metadata.version("velk") == declared[1]
    with pytest.raises(SystemExit) as done:
        main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr() == (f"velkalign {declared[1]}\n", "")

