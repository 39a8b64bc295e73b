"""What a first-time user meets: the version, errors in the command's own
words, short usage, empty manifests, the batch summary's warnings, Ctrl-C,
Dask's worker environment and the test suite's own worker count."""
from __future__ import annotations

import csv
import importlib.metadata
import io
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from helpers.audio import chirps
from helpers.command import run

pytest.importorskip("soundfile")

import velkalign  # noqa: E402
from velkalign.cli import SHORT_USAGE, main  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
# A Python parameter name (margin_seconds, n_mfcc): the command's messages name options.
PYTHON_NAME = re.compile(r"\b[a-z]+_[a-z_]+\b")


@pytest.fixture
def pair(write_audio):
    first = chirps(1.2, seed=21)
    second = np.concatenate([first[:8000], chirps(0.25, seed=22), first[8000:]])
    return write_audio("first.wav", first), write_audio("second.flac", second)


def test_one_version_from_pyproject_to_the_command(capsys):
    declared = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared, "pyproject.toml states no version"
    assert velkalign.__version__ == importlib.metadata.version("velk") == declared[1]
    with pytest.raises(SystemExit) as done:
        main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr() == (f"velkalign {declared[1]}\n", "")


@pytest.mark.parametrize("argv, option", [
    (["--margin", "0"], "--margin"),
    (["--margin", "-1"], "--margin"),
    (["--margin", "inf"], "--margin"),
    (["--frame-rate", "0"], "--frame-rate"),
    (["--sample-rate", "-8000"], "--sample-rate"),
    (["--n-mfcc", "0"], "--n-mfcc"),
    (["--n-mfcc", "41"], "--n-mfcc"),
    (["--margin", "x"], "--margin"),
    (["--no-such-option"], "--no-such-option"),
])
def test_usage_errors_name_the_option_in_two_lines(argv, option, capsys):
    with pytest.raises(SystemExit) as done:
        main(["a.wav", "b.wav", *argv])
    assert done.value.code == 2
    out, err = capsys.readouterr()
    error, usage = err.splitlines()  # the fault, then where to read more: no usage block
    assert out == "" and error.startswith("velkalign: error: ") and usage == SHORT_USAGE
    assert option in error and not PYTHON_NAME.search(error), error


def test_a_setting_refused_only_once_the_file_is_read_names_the_option(pair, capsys):
    code, out, err = run([*pair, "--frame-rate", "100000"], capsys)
    assert (code, out) == (2, "")
    assert "--frame-rate 100000" in err and not PYTHON_NAME.search(err.replace(str(pair[0]), ""))


def test_json_is_short_for_format_json(pair, capsys):
    long_form = run([*pair, "--format", "json", "--margin", "0.5"], capsys)
    assert long_form[0] == 0 and long_form[1].startswith("{")
    assert run([*pair, "--json", "--margin", "0.5"], capsys) == long_form


@pytest.mark.parametrize("text", ["first,second\n", "id,first,second\n\n , \n"])
def test_a_manifest_without_pairs_is_an_input_error(tmp_path, text, capsys):
    manifest = tmp_path / "pairs.csv"
    manifest.write_text(text)
    code, out, err = run(["--batch", manifest, "-o", tmp_path / "summary.csv"], capsys)
    assert (code, out) == (3, "")
    assert err == f"velkalign: error: {manifest}: the manifest lists no pairs; nothing to align\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pairs.csv"]


def test_batch_summary_carries_each_pairs_warnings(pair, tmp_path, capsys):
    manifest = tmp_path / "pairs.csv"
    manifest.write_text(f"id,first,second\nwarped,{pair[0].name},{pair[1].name}\n"
                        f"same,{pair[0].name},{pair[0].name}\n")
    # A band of 0.05 s cannot hold the 0.25 s inserted into the second file.
    code, out, err = run(["--batch", manifest, "--workers", "1", "--margin", "0.05"], capsys)
    assert code == 0
    rows = {row["id"]: row for row in csv.DictReader(io.StringIO(out))}
    expected = velkalign.align_files(*pair, margin_seconds=0.05).warnings
    assert len(expected) == 1 and "too narrow" in expected[0]
    assert rows["warped"]["warnings"] == expected[0] and rows["same"]["warnings"] == ""
    assert [row["status"] for row in rows.values()] == ["ok", "ok"]
    assert any(line.startswith("[") and "warped: ok, warning: margin 0.05 s is too narrow"
               in line for line in err.splitlines())


def test_batch_pair_errors_name_the_options_too(pair, tmp_path, capsys):
    manifest = tmp_path / "pairs.csv"
    manifest.write_text(f"first,second\n{pair[0].name},{pair[1].name}\n")
    code, out, err = run(["--batch", manifest, "--workers", "1", "--frame-rate", "100000"],
                         capsys)
    assert code == 4
    error = next(csv.DictReader(io.StringIO(out)))["error"]
    assert error.startswith("SettingsError: --frame-rate 100000") and "--frame-rate" in err


# Ctrl-C in a real process, as a shell delivers it.

HOLDING_ALIGNMENT = textwrap.dedent("""\
    import ctypes, sys
    import velkalign.cli

    def hold(*args, **kwargs):
        # As a long call of velk: holds the interpreter lock, and no signal
        # ends the wait (a default mutex locked twice by its owner).
        libc = ctypes.PyDLL(None)
        mutex = ctypes.create_string_buffer(64)
        libc.pthread_mutex_lock(mutex)
        print("aligning", file=sys.stderr, flush=True)
        libc.pthread_mutex_lock(mutex)

    velkalign.cli.align_features = hold
    sys.exit(velkalign.cli.main(sys.argv[1:]))
""")


def _interruptible():
    # A test runner may have set Ctrl-C aside; the command must see it as a shell gives it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _wait_until_asleep(pid):
    stat_path = Path(f"/proc/{pid}/stat")
    for _ in range(30000):
        if stat_path.read_text().rsplit(") ", 1)[1].startswith("S"):
            return
        time.sleep(0.001)
    raise AssertionError("the child never reached its wait")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="libc's mutex, /proc")
def test_ctrl_c_ends_a_run_inside_a_call_that_holds_the_interpreter(pair, tmp_path):
    old = tmp_path / "map.csv"
    old.write_text("the map of an earlier run\n")
    child = subprocess.Popen(
        [sys.executable, "-c", HOLDING_ALIGNMENT, *map(str, pair), "-o", str(old),
         "--plot", str(tmp_path / "path.png")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=_interruptible)
    try:
        assert child.stderr.readline() == b"aligning\n"
        _wait_until_asleep(child.pid)  # in the call, past the last step of Python code
        child.send_signal(signal.SIGINT)
        # Before, Ctrl-C waited for the call to return: here, for ever.
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    # Ended by the signal itself, which a shell reports as 130.
    assert child.returncode == -signal.SIGINT, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["first.wav", "map.csv", "second.flac"]
    assert old.read_text() == "the map of an earlier run\n"


# Dask and the test suite's workers.

DASK_WORKER_ENVIRONMENT = textwrap.dedent("""\
    import os
    from velkalign import dask_executor

    if __name__ == "__main__":
        with dask_executor(n_workers=1) as executor:
            print(executor.submit(os.environ.get, "MALLOC_TRIM_THRESHOLD_").result())
        print(os.environ.get("MALLOC_TRIM_THRESHOLD_"))
""")


def test_dask_workers_velkalign_starts_keep_the_allocators_defaults(tmp_path):
    pytest.importorskip("distributed")
    script = tmp_path / "environment.py"
    script.write_text(DASK_WORKER_ENVIRONMENT)
    env = {k: v for k, v in os.environ.items() if k != "MALLOC_TRIM_THRESHOLD_"}
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=180)
    assert done.returncode == 0, done.stderr
    # Neither the worker nor the calling process gets Dask's setting, which
    # made a batch twice as slow.
    assert done.stdout.splitlines() == ["None", "None"]


def test_auto_workers_follow_the_cpus_this_process_may_use(pytestconfig, monkeypatch):
    pytest.importorskip("xdist")
    if (os.cpu_count() or 1) == 1:
        pytest.skip("one CPU: every count agrees")
    monkeypatch.delenv("PYTEST_XDIST_AUTO_NUM_WORKERS", raising=False)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0}, raising=False)
    assert pytestconfig.hook.pytest_xdist_auto_num_workers(config=pytestconfig) == 1
