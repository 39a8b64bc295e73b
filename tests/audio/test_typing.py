"""Type information as a checker sees it from the installed package.

mypy runs once, in strict mode, from a scratch directory (so only what is
installed is visible) over: every python block of README.md, the examples,
and two probes of the extension's stubs, one that must type-check with the
revealed types below and one of calls that must be refused.
"""
from __future__ import annotations

import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = sorted(path.name for path in (ROOT / "examples").glob("*.py"))


def readme_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


REVEAL = '''\
import numpy as np
import velk
import velkalign

a = np.zeros((13, 4))
reveal_type(velk.compute_best_path(a, a, 3))
reveal_type(velk.compute_cost_matrix_step(a, [[1.0] * 4] * 13, 3))
reveal_type(velk.compute_accumulated_cost_matrix_step(a, np.zeros(4, np.uint32)))
reveal_type(velk.compute_best_path_step(a, [0, 0, 0, 0]))
reveal_type(velkalign.align_files("a.wav", "b.wav").time_map)
reveal_type(velkalign.align_batch("pairs.csv")[0].alignment)
'''

EXPECTED_REVEALS = [
    "list[tuple[int, int]]",
    "tuple[ndarray[float64], ndarray[uint32]]",
    "ndarray[float64]",
    "list[tuple[int, int]]",
    "ndarray[float64]",
    "Alignment | None",
]

REFUSED = '''\
import numpy as np
import velk

a = np.zeros((13, 4))
velk.compute_best_path(a, a, "3")
velk.compute_best_path(a, a)
velk.compute_best_path(mfcc1=a, mfcc2=a, delta=3)
path: list[tuple[int, int]] = velk.compute_cost_matrix_step(a, a, 3)
velk.compute_no_such_thing(a)
'''

REFUSED_LINES = {5: "arg-type", 6: "call-arg", 7: "call-arg", 8: "assignment", 9: "attr-defined"}


def simplify(revealed: str) -> str:
    """numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.float64]] -> ndarray[float64]."""
    revealed = re.sub(r"numpy\.unsignedinteger\[[\w.]*_32Bit\]", "uint32", revealed)
    revealed = revealed.replace("numpy.float64", "float64")
    # The shape parameter reads differently across NumPy releases.
    revealed = re.sub(r"numpy\.ndarray\[(?:tuple\[[^\]]*\]|Any), numpy\.dtype\[(\w+)\]\]",
                      r"ndarray[\1]", revealed)
    return re.sub(r"\b(?:builtins|velkalign\.alignment\.align)\.", "", revealed)


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("typing")
    files = {}
    for number, block in enumerate(readme_blocks(), start=1):
        files[f"readme_block_{number}.py"] = block
    for name in EXAMPLES:
        files[f"example_{name}"] = (ROOT / "examples" / name).read_text(encoding="utf-8")
    files["probe_reveal.py"] = REVEAL
    files["probe_refused.py"] = REFUSED
    for name, text in files.items():
        (scratch / name).write_text(text, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(scratch / ".cache"), *sorted(files)],
        cwd=scratch, capture_output=True, text=True, timeout=600)
    assert "error: " not in done.stderr, done.stderr
    by_file: dict[str, list[str]] = {name: [] for name in files}
    for line in done.stdout.splitlines():
        name = line.split(":", 1)[0]
        if name in by_file:
            by_file[name].append(line)
    return by_file


def test_readme_has_python_blocks():
    assert any("velkalign" in block for block in readme_blocks())


@pytest.mark.parametrize("number", range(1, len(readme_blocks()) + 1))
def test_readme_block_passes_strict(mypy_run, number):
    assert mypy_run[f"readme_block_{number}.py"] == []


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_passes_strict(mypy_run, name):
    assert mypy_run[f"example_{name}"] == []


def test_checker_sees_the_real_types(mypy_run):
    lines = mypy_run["probe_reveal.py"]
    revealed = [simplify(re.search(r'Revealed type is "(.*)"', line)[1])
                for line in lines if "Revealed type" in line]
    assert revealed == EXPECTED_REVEALS, lines
    assert not [line for line in lines if ": error:" in line]


def test_checker_refuses_wrong_calls(mypy_run):
    errors = {}
    for line in mypy_run["probe_refused.py"]:
        found = re.match(r"probe_refused\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        if found:
            errors.setdefault(int(found[1]), set()).add(found[2])
    assert errors == {line: {code} for line, code in REFUSED_LINES.items()}


def test_stubs_agree_with_the_compiled_module():
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "velk"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def test_wheel_ships_the_type_markers():
    files = {str(f) for f in importlib.metadata.files("velk") or []}
    assert {"velk-stubs/__init__.pyi", "velkalign/py.typed"} <= files


def test_import_velk_needs_no_audio_dependency():
    heavy = ["velkalign", "librosa", "soundfile", "matplotlib", "distributed", "scipy"]
    done = subprocess.run(
        [sys.executable, "-c",
         f"import sys, velk; print([m for m in {heavy!r} if m in sys.modules])"],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
