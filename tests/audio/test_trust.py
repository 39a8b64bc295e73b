"""Features that hold under level, channel and noise; maps that say when they are wrong."""
from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("soundfile")

from speechlike import SAMPLE_RATE, make_script, render_original  # noqa: E402

from velkalign import FeatureSettings, features_from_samples  # noqa: E402
from velkalign.features.mfcc import NORMALIZATIONS  # noqa: E402


def reference_normalized(raw: np.ndarray, how: str) -> np.ndarray:
    """Per-file normalisation written out plainly, frame by frame, in float64."""
    values = raw.astype(np.float64)
    rows, n = values.shape
    out = np.empty_like(values)
    for r in range(rows):
        mean = sum(values[r]) / n
        centred = values[r] - mean
        if how.startswith("meanvar"):
            spread = np.sqrt(sum(centred ** 2) / n)
            centred = centred / spread if spread > 0 else centred
        out[r] = centred
    if not how.endswith("+deltas"):
        return out
    slopes = np.empty_like(out)
    for r in range(rows):
        for f in range(n):
            at = lambda k: out[r, min(max(f + k, 0), n - 1)]  # noqa: E731
            slopes[r, f] = (1 * (at(1) - at(-1)) + 2 * (at(2) - at(-2))) / 10
        if how.startswith("meanvar"):
            # Normalised to half the coefficients' spread.
            spread = np.sqrt(np.mean((slopes[r] - slopes[r].mean()) ** 2))
            slopes[r] = 0.5 * slopes[r] / spread if spread > 0 else 0.5 * slopes[r]
    if how == "meanvar+deltas":
        # The level at 1.75 times the other coefficients' spread (its slope
        # is taken before, at half of it like theirs).
        out[0] *= 1.75
    return np.concatenate([out, slopes])


@pytest.fixture(scope="module")
def speech():
    return render_original(make_script(1.5, seed=11))


def test_default_is_named_and_the_raw_coefficients_stay_available(speech):
    assert FeatureSettings().normalization == NORMALIZATIONS[0] == "meanvar+deltas"
    raw = features_from_samples(speech, SAMPLE_RATE, FeatureSettings(normalization="raw"))
    default = features_from_samples(speech, SAMPLE_RATE)
    assert raw.mfcc.shape[0] == 13 and default.mfcc.shape[0] == 26
    assert raw.normalization == "raw" and default.normalization == "meanvar+deltas"
    # Each coefficient at unit spread but the level at 1.75, each slope at half.
    np.testing.assert_allclose(default.mfcc[0].std(), 1.75, rtol=1e-3)
    np.testing.assert_allclose(default.mfcc[1:13].std(axis=1), 1.0, rtol=1e-3)
    np.testing.assert_allclose(default.mfcc[13:].std(axis=1), 0.5, rtol=1e-3)
    # The level the voiced share is read from is the raw 0th coefficient's.
    np.testing.assert_allclose(default.level, raw.mfcc[0] / np.sqrt(40), rtol=1e-6)
    assert raw.layout() != default.layout()


@pytest.mark.parametrize("how", ["mean", "meanvar", "mean+deltas", "meanvar+deltas"])
def test_normalisation_matches_a_plain_reference(speech, how):
    raw = features_from_samples(speech, SAMPLE_RATE, FeatureSettings(normalization="raw"))
    mine = features_from_samples(speech, SAMPLE_RATE, FeatureSettings(normalization=how))
    assert mine.mfcc.dtype == np.float32 and mine.mfcc.flags.c_contiguous
    expected = reference_normalized(raw.mfcc, how)
    np.testing.assert_allclose(mine.mfcc, expected, atol=1e-4 * np.abs(expected).max())


@pytest.mark.parametrize("how", ["meanvar", "meanvar+deltas"])
def test_gain_does_not_change_normalised_features(speech, how):
    # 30 dB down: every mel level falls by 30 dB, the 0th coefficient by a
    # constant, which the mean takes away (away from the 80 dB clip).
    settings = FeatureSettings(normalization=how)
    loud = features_from_samples(speech, SAMPLE_RATE, settings)
    quiet = features_from_samples(speech * 10 ** (-30 / 20), SAMPLE_RATE, settings)
    np.testing.assert_allclose(quiet.mfcc, loud.mfcc, atol=2e-3 * np.abs(loud.mfcc).max())


def test_unknown_normalisation_is_refused():
    from velkalign import SettingsError
    with pytest.raises(SettingsError, match="normalization must be one of"):
        FeatureSettings(normalization="cepstral").validate()


# ------------------------------------------------------------- warnings

import json  # noqa: E402

import speechlike as sl  # noqa: E402

from velkalign import align_files  # noqa: E402
from velkalign.cli import EXIT_OK, EXIT_UNTRUSTED, main  # noqa: E402
from velkalign.trust.diagnostics import fastest_stretch, unmatched_stretches  # noqa: E402


@pytest.fixture(scope="module")
def labelled(tmp_path_factory):
    """Small labelled pairs: the first file against a copy (right maps) or
    against material it does not hold (unrelated)."""
    folder = tmp_path_factory.mktemp("labelled")
    script = sl.make_script(20.0, 9)
    original = sl.render_original(script)
    warp = sl.make_warp(script, [(0.45, 0.7), (0.35, 1.45), (0.2, 1.0)], pauses=[(0.5, 2.0)])
    copy = sl.render_copy(script, warp)
    rng = np.random.default_rng(0)
    t = np.arange(original.size) / sl.SAMPLE_RATE
    files = {
        "first": original,
        "copy": copy,
        "noisy": copy + 0.3 * np.std(copy) * rng.standard_normal(copy.size),
        "quiet": copy * 10 ** (-30 / 20),
        "other-text": sl.render_original(sl.make_script(20.0, 31)),
        "near-silence": rng.uniform(-1, 1, original.size) * 2.0**-15,
        "hum": 0.9e-3 * np.sin(2 * np.pi * 50 * t),
        "lead": np.concatenate([np.zeros(int(1.5 * sl.SAMPLE_RATE)), original]),
    }
    return {name: sl.write(folder / f"{name}.wav", samples) for name, samples in files.items()}


@pytest.mark.parametrize("second, right", [
    ("copy", True), ("noisy", True), ("quiet", True),
    ("other-text", False), ("near-silence", False), ("hum", False),
])
def test_unrelated_files_are_warned_and_right_maps_are_not(labelled, second, right):
    alignment = align_files(labelled["first"], labelled[second])
    if right:
        assert alignment.warnings == ()
        assert alignment.diagnostics.match_ratio < 0.7
    else:
        assert any("do not seem to hold the same material" in w for w in alignment.warnings)


def test_a_file_against_itself_is_the_identity_across_digital_silence(labelled):
    alignment = align_files(labelled["lead"], labelled["lead"])
    off = np.abs(alignment.time_map[:, 1] - alignment.time_map[:, 0])
    assert off.max() <= 0.010 and alignment.warnings == ()


def test_a_pause_only_the_copy_has_is_reported_without_counterpart(labelled):
    d = align_files(labelled["first"], labelled["copy"]).diagnostics
    assert d.unmatched_a == ()
    assert len(d.unmatched_b) == 1
    start, end = d.unmatched_b[0]
    assert 1.8 <= end - start <= 2.6


def test_strict_batch_exits_5_when_a_pair_is_warned(labelled, tmp_path, capsys):
    manifest = tmp_path / "pairs.csv"
    manifest.write_text(f"id,first,second\nright,{labelled['first']},{labelled['copy']}\n"
                        f"wrong,{labelled['first']},{labelled['hum']}\n")
    assert main(["--batch", str(manifest), "-q", "-o", str(tmp_path / "s.csv")]) == EXIT_OK
    assert main(["--batch", str(manifest), "-q", "--strict",
                 "-o", str(tmp_path / "s.csv")]) == EXIT_UNTRUSTED
    assert "wrong: the two files do not seem" in capsys.readouterr().err
    manifest.write_text(f"id,first,second\nright,{labelled['first']},{labelled['copy']}\n")
    assert main(["--batch", str(manifest), "-q", "--strict",
                 "-o", str(tmp_path / "s.csv")]) == EXIT_OK


def test_json_names_the_features_and_the_stretches_without_counterpart(labelled, tmp_path):
    target = tmp_path / "map.json"
    assert main([labelled["first"], labelled["copy"], "--format", "json", "-o", str(target),
                 "-q"]) == EXIT_OK
    record = json.loads(target.read_text())
    assert record["features"] == {"normalization": "meanvar+deltas"}
    assert len(record["diagnostics"]["unmatched_b"]) == 1
    assert main([labelled["first"], labelled["copy"], "--format", "json", "-o", str(target),
                 "-q", "--normalization", "raw"]) == EXIT_OK
    assert json.loads(target.read_text())["features"] == {"normalization": "raw"}


def reference_fastest(path, voiced_a, voiced_b, frames):
    """fastest_stretch without runs to take out: every window of `frames`
    rows (and columns), the span it maps to, its sound on both sides."""
    n, m = voiced_a.size, voiced_b.size
    best = 1.0
    for rows_axis, vr, vc, slope in ((0, voiced_a, voiced_b, m / n), (1, voiced_b, voiced_a, n / m)):
        count = vr.size
        for r in range(count - frames):
            cols_first = [c for rr, c in ((p[rows_axis], p[1 - rows_axis]) for p in path) if rr == r]
            cols_last = [c for rr, c in ((p[rows_axis], p[1 - rows_axis]) for p in path)
                         if rr == r + frames]
            lo, hi = min(cols_first), max(cols_last)
            if np.mean(vr[r:r + frames]) < 0.5 or np.mean(vc[lo:hi + 1]) < 0.5:
                continue
            best = max(best, (hi - lo + 1) / (frames * slope))
    return best


def _path_of(steps):
    cells = [(0, 0)]
    for move in steps:
        i, j = cells[-1]
        cells.append({"d": (i + 1, j + 1), "a": (i + 1, j), "b": (i, j + 1)}[move])
    return np.array(cells, dtype=np.int64)


@pytest.mark.parametrize("seed", range(6))
def test_fastest_stretch_matches_a_plain_reference_on_paths_without_long_runs(seed):
    rng = np.random.default_rng(seed)
    # Steps of every kind, no straight run of 10 or more: nothing is taken out.
    steps = []
    while len(steps) < 120:
        move = rng.choice(["d", "a", "b"], p=[0.5, 0.25, 0.25])
        steps.extend([move] * int(rng.integers(1, 9 if move != "d" else 4)) + ["d"])
    path = _path_of(steps)
    n, m = path[-1] + 1
    voiced_a = rng.random(n) < 0.8
    voiced_b = rng.random(m) < 0.8
    mine, _ = fastest_stretch(path, voiced_a, voiced_b, 10)
    assert mine == pytest.approx(reference_fastest(path, voiced_a, voiced_b, 10))


def test_a_straight_run_across_extra_material_is_not_a_fast_stretch():
    # 40 diagonal cells, 60 frames of the second file held at one frame of
    # the first, 40 diagonal cells: an insertion crossed straight.
    path = _path_of("d" * 40 + "b" * 60 + "d" * 40)
    voiced_a = np.ones(81, dtype=bool)
    voiced_b = np.ones(141, dtype=bool)
    assert fastest_stretch(path, voiced_a, voiced_b, 20)[0] < 2.0
    # Crossed in steps instead, three frames of the second file per frame of
    # the first and then the other way round: speech mapped onto speech.
    steps = "d" * 20 + "bbd" * 20 + "aad" * 20 + "d" * 20
    fast, at = fastest_stretch(_path_of(steps), np.ones(121, dtype=bool),
                               np.ones(121, dtype=bool), 20)
    assert fast > 2.5 and 15 <= at <= 100
    # At 50 frames a second the 60 frames held are 1.2 s: reported, from
    # the frame before the run to the frame after it.
    assert unmatched_stretches(path, 1, 50.0) == ((0.8, 2.02),)
    assert unmatched_stretches(path, 0, 50.0) == ()
    assert unmatched_stretches(path, 1, 100.0) == ()  # 0.6 s: a pause of its own


# ------------------------------------------------------------- band finder

import velk  # noqa: E402

from velkalign.alignment.multiscale import align_multiscale  # noqa: E402


def hard_pair(rng):
    """Frames with pauses, a passage repeated, a copy re-timed in pieces, and
    pauses only the copy has, each right after a short burst of sound: what
    a coarse level smears and can place dozens of frames off."""
    frames = int(rng.integers(600, 1800))
    walk = np.cumsum(rng.normal(size=(13, frames)), axis=1)
    kernel = np.ones(5) / 5
    a = np.array([np.convolve(row, kernel, mode="same") for row in walk])
    a += rng.normal(scale=4.0, size=(13, 1))
    silence = rng.normal(size=(13, 1)) * 0.5 + np.r_[8.0, np.zeros(12)][:, None]
    for _ in range(int(rng.integers(2, 6))):
        at, length = int(rng.integers(20, frames - 60)), int(rng.integers(10, 40))
        a[:, at:at + length] = silence + rng.normal(scale=0.05, size=(13, length))
    if rng.random() < 0.5:
        length = int(rng.integers(40, 120))
        source, target = rng.integers(0, frames - length, size=2)
        a[:, target:target + length] = a[:, source:source + length]
    pieces = rng.choice([0.7, 0.85, 1.0, 1.2, 1.4], size=int(rng.integers(1, 4)))
    edges = np.linspace(0, frames - 1, len(pieces) + 1)
    positions, t = [], 0.0
    for k, tempo in enumerate(pieces):
        while t < edges[k + 1]:
            positions.append(t)
            t += tempo
    b = a[:, np.round(positions).astype(int)] + rng.normal(scale=0.3, size=(13, len(positions)))
    for _ in range(int(rng.integers(1, 4))):
        at, length = int(rng.integers(30, b.shape[1] - 30)), int(rng.integers(40, 150))
        burst = rng.normal(size=(13, 3)) * 3
        pause = silence + rng.normal(scale=0.05, size=(13, length))
        b = np.concatenate([b[:, :at], burst, pause, b[:, at:]], axis=1)
    return np.ascontiguousarray(a), np.ascontiguousarray(b)


@pytest.mark.parametrize("seed", [2, 5])
def test_multiscale_path_is_the_full_dtw_path_where_that_fits(seed):
    # Coarse levels far coarser than the default, so that their paths are
    # off at times (seed 2 case 25 and seed 5 cases 30 and 35 were, by
    # hundreds of frames, before the check): the check of the full
    # resolution's path, over a corridor of up to 4 M cells, brings it back.
    rng = np.random.default_rng(seed)
    for case in range(40):
        a, b = hard_pair(rng)
        if case % 2:
            a, b = b, a
        result = align_multiscale(a, b, coarsest_cells=int(rng.integers(2_000, 40_000)))
        assert len(result.levels) >= 3, case
        exact = np.asarray(velk.compute_best_path(a, b, b.shape[1]), dtype=np.int64)
        assert result.path.shape == exact.shape and (result.path == exact).all(), case


def test_the_check_reaches_beyond_a_coarse_path_that_is_off():
    # One of the cases above, with the check's corridor held to the
    # smallest reach: still the multiscale path, and not the optimum.
    rng = np.random.default_rng(2)
    for case in range(26):
        a, b = hard_pair(rng)
        if case % 2:
            a, b = b, a
        cells = int(rng.integers(2_000, 40_000))
    exact = np.asarray(velk.compute_best_path(a, b, b.shape[1]), dtype=np.int64)
    narrow = align_multiscale(a, b, coarsest_cells=cells, checks=0)
    assert narrow.path.shape != exact.shape or (narrow.path != exact).any()
    checked = align_multiscale(a, b, coarsest_cells=cells)
    np.testing.assert_array_equal(checked.path, exact)


# ------------------------------------------------------------- extra material

from velkalign.alignment.align import align_features  # noqa: E402
from velkalign.features.mfcc import Features  # noqa: E402


def _frames_as_features(mfcc):
    # 100 frames a second; the level tells the pauses (0th coefficient -30).
    level = np.where(mfcc[0] < -20, -80.0, -10.0).astype(np.float32)
    return Features(mfcc=np.ascontiguousarray(mfcc, dtype=np.float32), sample_rate=100,
                    hop_length=1, win_length=1, n_fft=1, n_mels=40,
                    duration=mfcc.shape[1] / 100, level=level)


def _with_an_insertion(rng):
    """Four sentences with pauses; the copy has a sentence of other sound
    between the second and third, with pauses around it."""
    def speech(frames):
        walk = np.cumsum(rng.normal(size=(13, frames)), axis=1)
        kernel = np.ones(5) / 5
        return (np.array([np.convolve(row, kernel, mode="same") for row in walk])
                + rng.normal(scale=3, size=(13, 1)))

    def pause(frames):
        return (np.tile(np.r_[-30.0, np.zeros(12)][:, None], (1, frames))
                + rng.normal(scale=0.01, size=(13, frames)))

    s = [speech(int(rng.integers(200, 400))) for _ in range(4)]
    extra = speech(300)
    a = np.concatenate([s[0], pause(50), s[1], pause(50), s[2], pause(50), s[3]], axis=1)
    b = np.concatenate([s[0], pause(50), s[1], pause(40), extra, pause(40), s[2], pause(50),
                        s[3]], axis=1)
    b = b + rng.normal(scale=0.3, size=b.shape)
    third_a = s[0].shape[1] + 50 + s[1].shape[1] + 50
    # Where each frame of a sentence of the first lies in the second.
    truth = np.full(a.shape[1], np.nan)
    start_a = 0
    for k, sentence in enumerate(s):
        frames = sentence.shape[1]
        truth[start_a:start_a + frames] = start_a + (330 if k >= 2 else 0) + np.arange(frames)
        start_a += frames + 50
    return a, b, third_a, third_a + 330, truth


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 4])
def test_an_inserted_sentence_is_crossed_in_the_pause_and_reported(seed):
    # Seed 4: the best path smears the third sentence over the insertion
    # and maps its start 3.3 s early; crossed, it is right. Seed 2: the path
    # crosses the insertion straight, but 0.3 s into the third sentence of
    # the first file (its start 3.3 s early), at no cost high enough to be
    # seen; the crossing held at a frame of sound is tried in the pause.
    a, b, third_a, third_b, _ = _with_an_insertion(np.random.default_rng(seed))
    alignment = align_features(_frames_as_features(a), _frames_as_features(b))
    assert abs(alignment.time_map[third_a, 1] * 100 - third_b) <= 2
    path = alignment.path
    assert (path[0] == 0).all() and (path[-1] == [a.shape[1] - 1, b.shape[1] - 1]).all()
    assert set(np.abs(np.diff(path, axis=0)).sum(axis=1)) <= {1, 2}
    (start, end), = alignment.diagnostics.unmatched_b
    assert start * 100 <= third_b - 330 + 40 and end * 100 >= third_b - 40


def test_generated_insertions_are_right_everywhere_or_warned():
    # Every frame of the shared sentences within 0.5 s, or a warning; and no
    # warning on a map that is right. Before the crossings held at a frame
    # of sound were tried, 12 of these 30 maps were wrong by 1.2-6 s without
    # a warning (seeds 0 and 2 among them); seed 29 is still wrong, warned.
    wrong, warned_right, warned_wrong = [], [], []
    for seed in range(30):
        a, b, _, _, truth = _with_an_insertion(np.random.default_rng(seed))
        alignment = align_features(_frames_as_features(a), _frames_as_features(b))
        error = np.nanmax(np.abs(alignment.time_map[:, 1] * 100 - truth))
        if error > 50:
            (warned_wrong if alignment.warnings else wrong).append(seed)
            said = alignment.warnings
        elif alignment.warnings:
            warned_right.append(seed)
    assert wrong == [] and warned_right == []
    assert warned_wrong == [29]
    # A frame inside the second sentence is held while the insertion is crossed.
    assert len(said) == 1 and said[0].startswith("the map is probably wrong near 5.55 s")
    assert "crosses 3.1 s of <samples>'s sound straight while <samples> has sound" in said[0]
