"""Trust diagnostics: the figures of a path and its bands, the warnings they
call for, and what the command line makes of them (one warning line,
--strict's exit code, the JSON record)."""
from __future__ import annotations

import json

import numpy as np
import pytest

import speechlike as sl
from velkalign import align_files
from velkalign.alignment.costs import unrelated_cost
from velkalign.cli import EXIT_OK, EXIT_UNTRUSTED, main
from velkalign.trust.diagnostics import (
    EDGE_RUN_WARN_FRAMES,
    Diagnostics,
    longest_run,
    measure,
    warnings_for,
)


@pytest.mark.parametrize("mask, expected", [
    ([], (0, 0)),
    ([False, False], (0, 0)),
    ([True], (1, 0)),
    ([False, True, True, False, True], (2, 1)),
    ([True, False, True, True, True], (3, 2)),
    ([True, True, False, True, True], (2, 0)),  # the first of equal stretches
])
def test_longest_stretch(mask, expected):
    assert longest_run(np.array(mask, dtype=bool)) == expected


def test_figures_of_a_path_along_its_band_edges():
    rng = np.random.default_rng(7)
    a, b = rng.uniform(0.5, 1.5, (4, 5)), rng.uniform(0.5, 1.5, (4, 10))
    path = np.array([(0, 0), (0, 1), (1, 1), (1, 2), (2, 3), (3, 4), (3, 5), (4, 6), (4, 7),
                     (4, 8), (4, 9)])
    # Bands of 4: rows 0 and 1 start at the matrix's first frame and row 4
    # ends at its last, edges that cannot cut a path off.
    starts = np.array([0, 0, 2, 3, 6])
    d = measure(a, b, path, starts, 4, frame_rate=100.0, n_mels=40, levels=(None, None),
                baseline=unrelated_cost(a, b))
    # Within 2 frames of a counted edge: (1, 2), (2, 3), (3, 4), (3, 5),
    # (4, 6), (4, 7): one stretch of six from path cell 3, at row 1.
    assert d.edge_fraction == 6 / 11
    assert (d.longest_edge_run, d.longest_edge_run_at) == (6, 0.01)
    assert d.longest_edge_run_seconds == 0.06
    x, y = a[:, path[:, 0]], b[:, path[:, 1]]
    cosine = 1 - (x * y).sum(0) / (np.linalg.norm(x, axis=0) * np.linalg.norm(y, axis=0))
    assert d.mean_cost == pytest.approx(cosine.mean(), rel=1e-12)
    assert d.length_ratio == 0.5
    # The path's farthest cell from the proportional diagonal j = 2 i: (4, 6).
    assert d.max_drift_seconds == pytest.approx(0.02)
    assert not d.better_path_outside  # only a fixed band's alignment tells


def figures(**changes):
    base = dict(edge_fraction=0.0, longest_edge_run=0, longest_edge_run_seconds=0.0,
                longest_edge_run_at=0.0, mean_cost=0.1, length_ratio=0.9,
                voiced_fraction_a=0.7, voiced_fraction_b=0.7, max_drift_seconds=0.5)
    base.update(changes)
    return Diagnostics(**base)


RUN = dict(edge_fraction=0.2, longest_edge_run=EDGE_RUN_WARN_FRAMES,
           longest_edge_run_seconds=EDGE_RUN_WARN_FRAMES / 100, longest_edge_run_at=3.0)


@pytest.mark.parametrize("changes, margin, drift, expected", [
    ({}, None, None, []),
    ({}, 1.0, None, []),
    # A stretch along an edge just below the threshold is no warning.
    (dict(RUN, longest_edge_run=EDGE_RUN_WARN_FRAMES - 1), 1.0, 5.0, []),
    (RUN, 1.0, 4.2, ["margin 1 s is too narrow", "the drift reaches 4.2 s: try --margin 5",
                     "leave out --margin"]),
    (RUN, 1.0, None, ["margin 1 s is too narrow", "leave out --margin"]),
    (dict(RUN, max_drift_seconds=2.3), None, None, ["may be wrong", "--margin 4"]),
    # A better path outside the band, though this one keeps off its edges.
    (dict(better_path_outside=True), 2.0, 3.9,
     ["margin 2 s is too narrow: a better path runs outside the band", "try --margin 5"]),
    (dict(better_path_outside=True), None, None, []),
    (dict(length_ratio=0.3), None, None, ["only 30% as long as the other", "excerpt"]),
    (dict(voiced_fraction_b=0.01), None, None, ["second has sound in only 1% of its frames"]),
    (dict(RUN, voiced_fraction_a=0.02), 2.0, 6.0,
     ["margin 2 s is too narrow", "first has sound in only 2%"]),
])
def test_warnings_name_the_problem_and_what_to_do(changes, margin, drift, expected):
    found = warnings_for(figures(**changes), margin, ("first", "second"), drift)
    text = " | ".join(found)
    assert (not found) == (not expected)
    for words in expected:
        assert words in text


# ----------------------------------------------- recordings and the CLI

@pytest.fixture(scope="module")
def drifting(tmp_path_factory):
    """A speech-like pair whose copy drifts about 3 s from the diagonal."""
    folder = tmp_path_factory.mktemp("drifting")
    script = sl.make_script(20.0, 9)
    warp = sl.make_warp(script, [(0.45, 0.7), (0.35, 1.45), (0.2, 1.0)])
    first = sl.write(folder / "first.wav", sl.render_original(script))
    second = sl.write(folder / "second.wav", sl.render_copy(script, warp))
    return first, second, warp, script


def test_a_fixed_band_too_narrow_is_warned_with_a_margin_that_holds(drifting):
    first, second, warp, script = drifting
    free = align_files(first, second)
    assert free.warnings == ()
    for margin in (0.3, 1.0, 2.0):
        narrow = align_files(first, second, margin_seconds=margin)
        assert len(narrow.warnings) == 1 and "too narrow" in narrow.warnings[0]
        suggested = float(narrow.warnings[0].split("try --margin ")[1].split(",")[0])
        held = align_files(first, second, margin_seconds=suggested)
        assert held.warnings == ()
        np.testing.assert_array_equal(held.path, free.path)


@pytest.mark.parametrize("margin", [5.0, 10.0])
def test_a_fixed_band_wide_enough_is_not_warned(drifting, margin):
    first, second, *_ = drifting
    assert align_files(first, second, margin_seconds=margin).warnings == ()


def test_an_excerpt_and_a_nearly_silent_file_are_warned(tmp_path):
    script = sl.make_script(20.0, 4)
    original = sl.render_original(script)
    first = sl.write(tmp_path / "whole.wav", original)
    part = sl.write(tmp_path / "part.wav", original[: original.size // 4])
    warned = align_files(first, part).warnings
    assert any("25% as long as the other" in w for w in warned)
    quiet = np.zeros_like(original)
    one = script.start[3], script.start[3] + script.length[3]
    span = slice(int(one[0] * sl.SAMPLE_RATE), int(one[1] * sl.SAMPLE_RATE))
    quiet[span] = original[span]
    silent = sl.write(tmp_path / "quiet.wav", quiet + 1e-4 * np.sin(np.arange(quiet.size)))
    warned = align_files(first, silent).warnings
    assert any("quiet.wav has sound in only" in w for w in warned)


def run_cli(argv, capsys):
    code = main(argv)
    out, err = capsys.readouterr()
    return code, out, err


def test_cli_warns_on_one_line_and_strict_makes_it_an_exit_code(drifting, capsys, tmp_path):
    first, second, *_ = drifting
    code, out, err = run_cli([first, second, "--margin", "1"], capsys)
    assert code == EXIT_OK and out.startswith("time_a,time_b\n")
    assert err.count("\n") == 1 and err.startswith("velkalign: warning: margin 1 s is too narrow")
    target = tmp_path / "map.json"
    code, out, err = run_cli([first, second, "--margin", "1", "--strict", "--format", "json",
                              "-o", str(target)], capsys)
    assert code == EXIT_UNTRUSTED and err.count("\n") == 1
    record = json.loads(target.read_text())
    assert record["method"] == "fixed" and record["margin_seconds"] == 1.0
    assert record["diagnostics"]["warnings"] and record["diagnostics"]["longest_edge_run"] > 0
    code, out, err = run_cli([first, second, "--strict", "--format", "json"], capsys)
    assert code == EXIT_OK and err == ""
    record = json.loads(out)
    assert record["method"] == "multiscale" and record["margin_seconds"] is None
    assert record["diagnostics"]["warnings"] == []
    assert record["diagnostics"]["edge_fraction"] == 0.0
