"""Peak memory of the steps that walk a long pair's frames or path.

Measured with tracemalloc, which sees NumPy's buffers: the figures are the
bytes the step allocates, independent of the machine's speed.
"""
import tracemalloc

import numpy as np
import pytest

from velkalign.trust import diagnostics
from velkalign.alignment.align import (EQUAL_BLOCK_SLACK, _diagonal_in_equal_blocks, _equal_runs,
                                       _moving_mean, time_map_from_path)
from velkalign.trust.diagnostics import fastest_stretch, measure
from velkalign.alignment.multiscale import align_multiscale


def _peak(call):
    tracemalloc.start()
    try:
        result = call()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_equal_runs_of_a_mostly_silent_file_gather_a_slice_at_a_time():
    # 300,000 frames, nearly all one held frame (digital silence): every
    # frame is a candidate, and gathering the candidates at once took
    # three copies of the matrix.
    rng = np.random.default_rng(3)
    mfcc = np.repeat(rng.standard_normal((26, 1)).astype(np.float32), 300_000, axis=1)
    mfcc[:, 1000:1010] = rng.standard_normal((26, 10)).astype(np.float32)
    runs, peak = _peak(lambda: _equal_runs(mfcc))
    assert peak < mfcc.nbytes // 2
    # The runs themselves: the held frames, ten frames of their own, held again.
    assert runs.dtype == np.int64 and runs.size == 300_000
    assert runs[999] == 0 and list(runs[1000:1011]) == list(range(1, 12))
    assert runs[-1] == 11


def test_measure_of_a_long_path_keeps_few_whole_path_temporaries():
    # A 200,000-frame pair with a ragged monotone path: the diagnostics
    # held a dozen per-frame and per-cell arrays at once (10.8 times the
    # path's own bytes); a slice at a time and in place, under 8.
    n, m = 200_000, 210_000
    rng = np.random.default_rng(1)
    cols = np.sort(rng.integers(0, m, n))
    cols[0], cols[-1] = 0, m - 1
    path = np.stack([np.arange(n), cols], axis=1)
    a = rng.standard_normal((4, n)).astype(np.float32)
    b = rng.standard_normal((4, m)).astype(np.float32)
    starts = np.maximum.accumulate(np.clip(cols - 50, 0, m - 200)).astype(np.uint32)
    levels = (rng.standard_normal(n) * 10, rng.standard_normal(m) * 10)
    costs = np.full(n, 0.25)
    figures, peak = _peak(lambda: measure(a, b, path, starts, 200, 100.0, 40, levels, 0.5, costs))
    assert peak < 8 * path.nbytes
    assert figures.mean_cost == 0.25 and figures.match_ratio == 0.5
    assert figures.max_drift_seconds == float(np.max(np.abs(cols - np.arange(n) * (m / n)))) / 100.0


def test_extraction_normalises_the_coefficients_where_they_lie(monkeypatch):
    # With slopes, the coefficients are computed into the top half of the
    # final matrix and normalised there: no second matrix of 13 rows beside
    # the 26 (a 3-hour file's is 56 MB), and the same bits as normalising a
    # separate raw matrix.
    from velkalign.features import mfcc as features

    rng = np.random.default_rng(8)
    samples = rng.standard_normal(16000 * 20) * np.repeat(rng.random(200), 1600)
    raw = features.features_from_samples(samples, 16000, features.FeatureSettings(
        normalization="raw"))
    for how in features.NORMALIZATIONS[1:] + features.NORMALIZATIONS[:1]:
        settings = features.FeatureSettings(normalization=how)
        made = []
        original = features._MelFrames.mfcc
        monkeypatch.setattr(features._MelFrames, "mfcc",
                            lambda self, *args: made.append(original(self, *args)) or made[-1])
        got = features.features_from_samples(samples, 16000, settings)
        monkeypatch.undo()
        assert made[0] is got.mfcc
        np.testing.assert_array_equal(got.mfcc, features.normalized(raw, how).mfcc)


def test_text_mode_normalises_the_raw_coefficients_where_they_lie(tmp_path):
    # Text mode reads the sound from the raw coefficients, then normalises
    # them: `normalized` made a second matrix (twice the rows) beside the
    # raw one. Extracted with room below, they are normalised in place, to
    # the same bytes, without the new matrix's allocation.
    import soundfile

    from velkalign import FeatureSettings
    from velkalign.features.mfcc import extract_features, normalize_in_place, normalized

    rng = np.random.default_rng(7)
    samples = (rng.standard_normal(16_000 * 60) * 0.1).astype(np.float32)
    samples[16_000 * 20:16_000 * 21] = 0.0  # a second of digital silence
    path = tmp_path / "noise.wav"
    soundfile.write(path, samples, 16_000)
    raw = FeatureSettings(normalization="raw")
    for how in ("mean+deltas", "meanvar+deltas", "mean"):
        plain = extract_features(path, raw)
        expected, copying = _peak(lambda: normalized(plain, how))
        rows = 26 if how.endswith("+deltas") else 13
        roomy = extract_features(path, raw, rows=rows)
        got, peak = _peak(lambda: normalize_in_place(roomy, how))
        assert got.mfcc.tobytes() == expected.mfcc.tobytes() and got.mfcc.shape == expected.mfcc.shape
        assert got.mfcc.flags.c_contiguous and got.normalization == how
        assert got.replaced_frames == expected.replaced_frames
        if how.endswith("+deltas"):
            # The copy's peak holds the whole new matrix; in place, none of it.
            assert peak < copying - expected.mfcc.nbytes * 3 // 4
    # Features without room (or already normalised) are copied as before.
    plain = extract_features(path, raw)
    again = normalize_in_place(plain, "mean+deltas")
    assert plain.mfcc.shape[0] == 13 and again.mfcc.shape[0] == 26


def _diagonal_model(matched, path, mfcc1, mfcc2):
    """The diagonal across blocks of identical frames as it was first
    written: a run index per frame of both signals, each row's extents."""
    run_a, run_b = _equal_runs(mfcc1), _equal_runs(mfcc2)
    lengths = np.bincount(run_a)
    row_starts = np.concatenate(([0], np.cumsum(lengths)[:-1]))
    lo = np.full(matched.size, np.iinfo(np.int64).max)
    hi = np.full(matched.size, -1, dtype=np.int64)
    np.minimum.at(lo, path[:, 0], path[:, 1])
    np.maximum.at(hi, path[:, 0], path[:, 1])
    lengths_b = np.bincount(run_b)
    ends_b = np.cumsum(lengths_b) - 1
    for run in np.flatnonzero(lengths >= 3):
        a0 = int(row_starts[run])
        a1 = a0 + int(lengths[run]) - 1
        j0, j1 = int(lo[a0]), int(hi[a1])
        if j1 - j0 < 2:
            continue
        b_run = run_b[j0 + 1]
        b1 = int(ends_b[b_run])
        if b1 < j1 - EQUAL_BLOCK_SLACK:
            continue
        j0, j1 = max(j0, b1 - int(lengths_b[b_run]) + 1), min(j1, b1)
        rows = np.arange(a0, a1 + 1)
        matched[rows] = j0 + (rows - a0) * ((j1 - j0) / (a1 - a0))


def _held_frames(rng, frames, held):
    """Random frames with `held` runs of one repeated frame (up to 40 long)."""
    mfcc = rng.standard_normal((3, frames)).astype(np.float32)
    for start in rng.integers(0, frames, held):
        mfcc[:, start:start + rng.integers(1, 40)] = mfcc[:, start:start + 1]
    return mfcc


def _ragged_path(rng, n, m):
    """A monotone path from (0, 0) to (n - 1, m - 1) with runs along both axes."""
    steps = np.array([(1, 0)] * (n - 1) + [(0, 1)] * (m - 1))
    rng.shuffle(steps)
    cells = np.concatenate(([(0, 0)], np.cumsum(steps, axis=0)))
    keep = np.ones(len(cells), dtype=bool)
    # Some diagonal moves: drop the corner between a row step and a column step.
    corner = np.flatnonzero((steps[:-1, 0] == 1) & (steps[1:, 1] == 1)) + 1
    keep[rng.choice(corner, corner.size // 2, replace=False)] = False
    return cells[keep]


@pytest.mark.parametrize("seed", range(6))
def test_the_diagonal_across_equal_blocks_is_the_models(seed):
    rng = np.random.default_rng(seed)
    n, m = int(rng.integers(3, 900)), int(rng.integers(1, 900))
    mfcc1 = _held_frames(rng, n, int(rng.integers(0, 30)))
    mfcc2 = _held_frames(rng, m, int(rng.integers(0, 30)))
    if seed % 3 == 0:
        mfcc2[:, : m // 2] = mfcc1[:, :1]  # the same held frame in both
        mfcc1[:, : n // 2] = mfcc1[:, :1]
    path = _ragged_path(rng, n, m)
    matched = np.bincount(path[:, 0], weights=path[:, 1].astype(np.float64)) / np.bincount(
        path[:, 0])
    expected = matched.copy()
    _diagonal_model(expected, path, mfcc1, mfcc2)
    _diagonal_in_equal_blocks(matched, path, mfcc1, mfcc2)
    np.testing.assert_array_equal(matched, expected)


def test_time_map_of_a_long_pair_keeps_few_per_frame_temporaries():
    # 200,000 frames with a few held runs: the diagonal across them took a
    # run index per frame of both files, each row's extents and the runs'
    # lengths and ends at once (about 9 arrays of a frame each beside the
    # map); now what the map needs and a slice of a frame's comparisons.
    rng = np.random.default_rng(2)
    n = 200_000
    mfcc1 = _held_frames(rng, n, 20)
    mfcc2 = _held_frames(rng, n + 1000, 20)
    path = _ragged_path(rng, n, n + 1000)
    time_map, peak = _peak(lambda: time_map_from_path(path, n, 16000, 160, mfcc1, mfcc2))
    assert time_map.shape == (n, 2)
    assert peak < time_map.nbytes + 6 * 8 * n


@pytest.mark.parametrize("size", [0, 1, 2, 5, 11, 100, 1001])
def test_the_moving_mean_by_slices_is_the_gathered_windows(size):
    rng = np.random.default_rng(size)
    values = rng.standard_normal(size) * 1000.0
    total = np.concatenate(([0.0], np.cumsum(values)))
    index = np.arange(size)
    for window in (1, 2, 3, 10, 11, size, size + 7, 250):
        window = max(window, 1)
        low = np.clip(index - window // 2, 0, size)
        high = np.clip(index - window // 2 + window, 0, size)
        np.testing.assert_array_equal(_moving_mean(values, window),
                                      (total[high] - total[low]) / window)


@pytest.mark.parametrize("seed", range(4))
def test_the_fastest_stretch_by_slices_is_the_whole_ones(monkeypatch, seed):
    # Slices of 7 stretches against one slice of them all: the same speed
    # and the same first place of it (speeds of whole frames tie often).
    rng = np.random.default_rng(seed)
    n, m = int(rng.integers(300, 900)), int(rng.integers(300, 900))
    path = _ragged_path(rng, n, m)
    voiced_a, voiced_b = rng.random(n) > 0.3, rng.random(m) > 0.3
    frames = int(rng.integers(5, 40))
    monkeypatch.setattr(diagnostics, "STRETCH_CHUNK", 1 << 30)
    whole = fastest_stretch(path, voiced_a, voiced_b, frames)
    monkeypatch.setattr(diagnostics, "STRETCH_CHUNK", 7)
    assert fastest_stretch(path, voiced_a, voiced_b, frames) == whole
    assert whole[0] > 1.0


def test_multiscale_over_float32_frames_holds_no_float64_pooled_level():
    # 200,000 frames of 26 coefficients a side: the finest pooled level was
    # a float64 matrix of each, together as large as one side's frames; it
    # is pooled while aligned now, and the alignment takes its moves, paths
    # and extents, under a third of both sides' frames.
    rng = np.random.default_rng(5)
    n = 200_000
    a = np.cumsum(rng.standard_normal((26, n)), axis=1).astype(np.float32)
    warp = np.clip((np.arange(int(n * 1.05)) / 1.05).astype(int), 0, n - 1)
    b = (a[:, warp] + 0.1 * rng.standard_normal((26, warp.size))).astype(np.float32)
    result, peak = _peak(lambda: align_multiscale(a, b))
    assert [level.factor for level in result.levels][:3] == [64, 16, 4]
    assert peak < (a.nbytes + b.nbytes) // 3
