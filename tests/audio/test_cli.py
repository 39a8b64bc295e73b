"""The velkalign command: outputs, the demo, batches and exit codes."""
from __future__ import annotations

import csv
import io
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from helpers.audio import chirps
from helpers.command import run

pytest.importorskip("librosa")

from velkalign import align_files  # noqa: E402
from velkalign.cli import main  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(sys.executable), "velkalign")


@pytest.fixture
def pair(write_audio):
    first = chirps(1.2, seed=21)
    second = np.concatenate([first[:8000], chirps(0.25, seed=22), first[8000:]])
    return write_audio("first.wav", first), write_audio("second.flac", second)


def test_time_map_as_csv_on_standard_output(pair, capsys):
    code, out, err = run([*pair, "--margin", "0.5"], capsys)
    assert code == 0 and err == ""
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["time_a", "time_b"]
    values = np.array(rows[1:], dtype=float)
    expected = align_files(*pair, margin_seconds=0.5).time_map
    assert values.shape == expected.shape == (121, 2)
    np.testing.assert_allclose(values, expected, atol=5e-7)
    assert all(re.fullmatch(r"\d+\.\d{6}", cell) for row in rows[1:] for cell in row)


def test_time_map_as_json_file_and_plot(pair, tmp_path, capsys):
    out_json, png = tmp_path / "map.json", tmp_path / "path.png"
    code, out, err = run([*pair, "--format", "json", "-o", out_json, "--plot", png,
                          "--margin", "0.5", "--frame-rate", "50"], capsys)
    assert (code, out, err) == (0, "", "")
    record = json.loads(out_json.read_text())
    assert record["first"] == str(pair[0]) and record["second"] == str(pair[1])
    assert (record["frame_rate"], record["hop_length"], record["delta"]) == (50.0, 320, 51)
    tmap = np.array(record["time_map"])
    assert tmap.shape == (record["frames_a"], 2) == (61, 2)
    # Half a second in, the inserted 0.25 s has already passed in the second file.
    assert np.interp(0.9, tmap[:, 0], tmap[:, 1]) == pytest.approx(1.15, abs=0.021)
    image = pytest.importorskip("matplotlib.image").imread(str(png))
    assert image.shape[:2] == (600, 700)
    assert image[..., :3].std() > 0.05  # something is drawn


def test_demo_through_the_installed_script(tmp_path):
    assert os.path.exists(SCRIPT), "the velkalign console script is not installed"
    done = subprocess.run([SCRIPT, "--demo", "--demo-dir", str(tmp_path), "-o",
                           str(tmp_path / "map.csv")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    found = re.search(r"deviation from the known warp: mean ([\d.]+) ms, max ([\d.]+) ms",
                      done.stdout)
    assert found, done.stdout
    mean, worst = float(found[1]), float(found[2])
    # Whole 10 ms frames and 40 ms windows: a few ms on average, never a
    # sizeable fraction of a second (a wrong warp model gives hundreds).
    assert 0 < mean < 8 and mean <= worst < 40
    assert re.search(r"path: \d+ pairs", done.stdout)
    assert (tmp_path / "demo-original.wav").exists() and (tmp_path / "demo-warped.wav").exists()
    assert (tmp_path / "map.csv").read_text().startswith("time_a,time_b\n")


def test_module_runs_the_command_too():
    done = subprocess.run([sys.executable, "-m", "velkalign", "one.wav"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "give two audio files" in done.stderr


def test_help_explains_modes_formats_and_exit_codes(capsys):
    with pytest.raises(SystemExit) as done:
        main(["--help"])
    out = capsys.readouterr().out
    assert done.value.code == 0
    for words in ("FIRST", "SECOND", "--demo", "--batch", "--margin", "time_a,time_b",
                  "exit codes", "3  an input file"):
        assert words in out


@pytest.mark.parametrize("argv", [
    [],
    ["only-one.wav"],
    ["a.wav", "b.wav", "c.wav"],
    ["--demo", "a.wav"],
    ["--demo", "--batch", "m.csv"],
    ["a.wav", "b.wav", "--margin", "-1"],
    ["a.wav", "b.wav", "--margin", "nan"],
    ["a.wav", "b.wav", "--frame-rate", "0"],
    ["a.wav", "b.wav", "--n-mfcc", "0"],
    ["a.wav", "b.wav", "--format", "xml"],
    ["a.wav", "b.wav", "--out-dir", "maps"],
    ["a.wav", "b.wav", "--workers", "2"],
    ["--batch", "m.csv", "--plot", "p.png"],
    ["--batch", "m.csv", "--workers", "0"],
    ["a.wav", "b.wav", "--demo-dir", "d"],
    ["a.wav", "b.wav", "--no-such-option"],
])
def test_usage_errors_exit_2_before_reading_anything(argv, capsys):
    with pytest.raises(SystemExit) as done:
        main(argv)
    assert done.value.code == 2
    assert "error:" in capsys.readouterr().err


def test_input_problems_exit_3_and_name_the_file(pair, tmp_path, write_audio, capsys):
    silent = write_audio("silent.wav", np.zeros(4000))
    garbage = tmp_path / "garbage.wav"
    garbage.write_text("not audio")
    for argv, name in [
        ([pair[0], tmp_path / "missing.wav"], "missing.wav"),
        ([garbage, pair[1]], "garbage.wav"),
        ([pair[0], silent], "silent.wav"),
        ([*pair, "-o", tmp_path / "no" / "dir" / "map.csv"], "map.csv"),
        (["--batch", tmp_path / "no-manifest.csv"], "no-manifest.csv"),
    ]:
        code, out, err = run(argv, capsys)
        assert code == 3, (argv, err)
        assert name in err and out == ""


def test_batch_reports_each_pair_and_exits_4_when_one_fails(pair, tmp_path, capsys):
    manifest = tmp_path / "pairs.csv"
    manifest.write_text(
        "id,first,second\n"
        f"one,{pair[0].name},{pair[1].name}\n"
        f"two,{pair[1].name},{pair[0].name}\n"
        f"broken,{pair[0].name},missing.wav\n")
    maps = tmp_path / "maps"
    code, out, err = run(["--batch", manifest, "--out-dir", maps, "--workers", "2",
                          "--margin", "0.5"], capsys)
    assert code == 4
    summary = list(csv.DictReader(io.StringIO(out)))
    assert [row["id"] for row in summary] == ["one", "two", "broken"]
    assert [row["status"] for row in summary] == ["ok", "ok", "failed"]
    assert "AudioFileError" in summary[2]["error"] and "missing.wav" in summary[2]["error"]
    assert summary[0]["frames_a"] == "121" and summary[1]["frames_b"] == "121"
    expected = align_files(*pair, margin_seconds=0.5).time_map
    written = np.loadtxt(maps / "one.csv", delimiter=",", skiprows=1)
    np.testing.assert_allclose(written, expected, atol=5e-7)
    assert summary[0]["output"] == str(maps / "one.csv") and summary[2]["output"] == ""
    assert not (maps / "broken.csv").exists()
    progress = [line for line in err.splitlines() if line.startswith("[")]
    assert sorted(line.split("]")[0] for line in progress) == ["[1/3", "[2/3", "[3/3"]
    assert sum("FAILED" in line for line in progress) == 1
    assert "2 of 3 pairs aligned" in err


def test_batch_of_good_pairs_exits_0_quietly(pair, tmp_path, capsys):
    manifest = tmp_path / "pairs.csv"
    manifest.write_text(f"first,second\n{pair[0].name},{pair[1].name}\n")
    code, out, err = run(["--batch", manifest, "-q", "--format", "json", "--out-dir",
                          tmp_path / "maps", "-o", tmp_path / "summary.csv"], capsys)
    assert (code, out, err) == (0, "", "")
    assert json.loads((tmp_path / "maps" / "1.json").read_text())["frames_a"] == 121
    assert (tmp_path / "summary.csv").read_text().splitlines()[1].startswith("1,")
