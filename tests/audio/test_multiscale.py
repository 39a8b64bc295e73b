"""The alignment that finds its own band: the banded alignment with given
bands against velk and a slow model, the corridor it builds, the multiscale
path against the exact full-matrix DTW, and speech-like recordings re-timed
by known warps."""
from __future__ import annotations

import numpy as np
import pytest

import speechlike as sl
import velk
from helpers import model
from velkalign import align_files
from velkalign.alignment import multiscale
from velkalign.trust.diagnostics import measure
from velkalign.errors import AlignmentError
from velkalign.alignment.bands import edge_distances
from velkalign.alignment.costs import unrelated_cost
from velkalign.alignment.multiscale import (
    _align_in_corridor,
    align_bands,
    align_multiscale,
    bands_from_extents,
    path_extents,
    pooled_levels,
    project_path,
)

# ----------------------------------------------------------- slow model

def model_cost(a, b, i, j):
    """Cosine cost of one cell, each operation in velk's order, in plain floats."""
    dot = norm_a = norm_b = 0.0
    for k in range(a.shape[0]):
        dot += float(a[k, i]) * float(b[k, j])
    for k in range(a.shape[0]):
        norm_a += float(a[k, i]) * float(a[k, i])
    for k in range(b.shape[0]):
        norm_b += float(b[k, j]) * float(b[k, j])
    return 1.0 - dot / (np.sqrt(norm_b) * np.sqrt(norm_a))


def model_align_bands(a, b, starts, width):
    """Banded DTW through the given bands: the model's accumulation and walk
    over the model's cost of every band cell."""
    cost = [[model_cost(a, b, i, int(s) + jj) for jj in range(width)]
            for i, s in enumerate(starts)]
    return model.best_path(model.accumulate(cost, starts), starts)


# ----------------------------------------------------------- generators

def features(rng, l, n, levels=None):
    """MFCC-like frames; with `levels`, values on a coarse grid so that costs tie."""
    x = rng.normal(size=(l, n))
    if levels:
        x = np.round(x * levels) / levels
        x[0] = np.abs(x[0]) + 1.0  # no frame of zeros
    return x


def monotone_bands(rng, n, m, width):
    """Non-decreasing starts from 0, each band starting under the one above."""
    steps = rng.integers(0, width, size=n - 1)
    starts = np.concatenate(([0], np.cumsum(steps))).astype(np.int64)
    starts = np.minimum(starts, m - width)
    return starts.astype(np.uint32)


def warped_sequence(rng, frames, pieces):
    """A smooth random walk and a copy re-timed piecewise by `pieces` (tempo factors)."""
    walk = np.cumsum(rng.normal(size=(13, frames)), axis=1)
    kernel = np.ones(9) / 9
    smooth = np.array([np.convolve(row, kernel, mode="same") for row in walk])
    smooth += rng.normal(scale=4.0, size=(13, 1))
    edges = np.linspace(0, frames - 1, len(pieces) + 1)
    positions, t = [], 0.0
    for k, tempo in enumerate(pieces):
        while t < edges[k + 1]:
            positions.append(t)
            t += tempo
    pos = np.array(positions)
    low = np.floor(pos).astype(int)
    share = pos - low
    high = np.minimum(low + 1, frames - 1)
    copy = smooth[:, low] * (1 - share) + smooth[:, high] * share
    return smooth, copy + rng.normal(scale=0.3, size=copy.shape)


def path_cost(a, b, path):
    x, y = a[:, path[:, 0]], b[:, path[:, 1]]
    return float(np.sum(1 - np.sum(x * y, axis=0)
                        / (np.linalg.norm(y, axis=0) * np.linalg.norm(x, axis=0))))


def full_dtw(a, b):
    return np.asarray(velk.compute_best_path(a, b, b.shape[1]), dtype=np.int64)


# -------------------------------------------------- the banded alignment

def test_with_velks_own_bands_it_is_velks_path():
    rng = np.random.default_rng(110)
    for case in range(60):
        l = int(rng.integers(1, 6))
        m = int(rng.integers(1, 40))
        n = int(rng.integers(m, 60))  # m <= n: the last band always ends at m - 1
        # Bands of one frame step diagonally where m < n, and no walk can
        # follow them inside (they are refused): two frames where m has them.
        delta = int(rng.integers(min(2, m), m + 1))
        a = features(rng, l, n, levels=2 if case % 3 == 0 else None)
        b = features(rng, l, m, levels=2 if case % 3 == 0 else None)
        _, centers = velk.compute_cost_matrix_step(a, b, delta)
        expected = velk.compute_best_path(a, b, delta)
        assert align_bands(a, b, centers, delta).tolist() == [list(c) for c in expected], case


def test_any_bands_give_the_models_path():
    rng = np.random.default_rng(111)
    for case in range(50):
        l = int(rng.integers(1, 5))
        n = int(rng.integers(1, 30))
        m = int(rng.integers(1, 30))
        width = int(rng.integers(1, m + 1))
        a = features(rng, l, n, levels=2 if case % 2 else None)
        b = features(rng, l, m, levels=2 if case % 2 else None)
        starts = monotone_bands(rng, n, m, width)
        got = align_bands(a, b, starts, width)
        assert got.tolist() == [list(c) for c in model_align_bands(a, b, starts, width)], case
        assert got[0].tolist() == [0, 0] and got[-1].tolist() == [n - 1, starts[-1] + width - 1]


@pytest.mark.parametrize("starts, width, message", [
    (np.array([0, 1, 2], dtype=np.int64), 3, "uint32"),
    (np.array([0, 1], dtype=np.uint32), 3, "array of 3 uint32"),
    (np.zeros((3, 1), dtype=np.uint32), 3, "array of 3 uint32"),
    ([0, 1, 2], 3, "uint32"),
    (np.array([0, 1, 2], dtype=np.uint32), 0, "width"),
    (np.array([0, 0, 0], dtype=np.uint32), 6, "wider than the second"),
    (np.array([0, 3, 2], dtype=np.uint32), 3, "band of row 1 .* leaves the second"),
    (np.array([0, 1, 1], dtype=np.uint32), 1, "band of row 1 starts at 1, right of the end"),
    (np.array([1, 1, 2], dtype=np.uint32), 3, "band of row 0 must start at frame 0"),
])
def test_bad_bands_are_refused_with_what_is_wrong(starts, width, message):
    rng = np.random.default_rng(0)
    with pytest.raises(AlignmentError, match=message):
        align_bands(features(rng, 2, 3), features(rng, 2, 5), starts, width)


# ------------------------------------------------------------ the corridor

def test_bands_hold_every_extent_and_move_like_a_path():
    rng = np.random.default_rng(112)
    for _ in range(300):
        n, m = int(rng.integers(1, 50)), int(rng.integers(1, 80))
        lo = np.sort(rng.integers(-5, m + 5, n))
        lo[0] = 0
        hi = np.maximum(lo + rng.integers(0, 12, n), np.maximum.accumulate(lo))
        hi[-1] = m - 1
        lo = np.minimum(lo, m - 1)
        starts, width = bands_from_extents(lo.copy(), hi.copy(), m)
        begin = starts.astype(np.int64)
        assert 1 <= width <= m
        assert (begin <= np.clip(lo, 0, m - 1)).all()
        assert (begin + width - 1 >= np.clip(hi, 0, m - 1)).all()
        assert (np.diff(begin) >= 0).all() and begin[0] == 0 and begin[-1] + width == m


def test_a_projected_path_covers_its_blocks_and_the_radius_around_them():
    rng = np.random.default_rng(113)
    for _ in range(50):
        factor, radius = int(rng.integers(2, 6)), int(rng.integers(1, 6))
        n, m = int(rng.integers(factor * 2, 200)), int(rng.integers(factor * 2, 200))
        cn, cm = -(-n // factor), -(-m // factor)
        coarse = full_dtw(features(rng, 3, cn), features(rng, 3, cm))
        lo, hi = project_path(coarse, factor, n, m, radius)
        # Every finer row within `radius` rows of a visited block reaches
        # `radius` columns past the block on both sides.
        for a, b in coarse:
            rows = slice(max(0, a * factor - radius), min(n, (a + 1) * factor + radius))
            assert (lo[rows] <= b * factor - radius).all()
            assert (hi[rows] >= min((b + 1) * factor - 1, m - 1) + radius).all()


def test_a_corridor_beside_the_path_is_widened_until_it_holds_it():
    rng = np.random.default_rng(114)
    a, b = warped_sequence(rng, 600, [0.7, 1.4])
    n, m = a.shape[1], b.shape[1]
    exact = full_dtw(a, b)
    # A narrow corridor along the proportional diagonal: the true path
    # leaves it by far more than its width.
    centre = (np.arange(n) * (m / n)).astype(np.int64)
    lo, hi = centre - 3, centre + 3
    lo[0], hi[-1] = 0, m - 1
    path, starts, width, widenings, hugging = _align_in_corridor(
        a, b, lo, hi, radius=4, guard=2, max_widenings=8)
    assert widenings >= 1 and not hugging
    left, right = edge_distances(path, starts, width, m)
    assert (np.minimum(left, right) >= 2).all()
    np.testing.assert_array_equal(path, exact)


@pytest.mark.parametrize("n, factor, levels", [(1, 4, 3), (7, 2, 3), (64, 4, 4), (65, 4, 4),
                                               (100, 3, 5)])
def test_pooled_levels_are_means_of_groups_of_the_full_frames(n, factor, levels):
    mfcc = np.random.default_rng(n).normal(size=(3, n))
    pooled = pooled_levels(mfcc, factor, levels)
    assert len(pooled) == levels and pooled[0] is mfcc
    for k, level in enumerate(pooled):
        size = factor ** k
        expected = np.array([mfcc[:, g:g + size].mean(axis=1) for g in range(0, n, size)]).T
        np.testing.assert_allclose(level, expected, rtol=1e-12, atol=1e-12)
        assert level.flags.c_contiguous


def _nested_pooling(mfcc, factor, levels):
    """Each level's sums from the whole previous level's, then the means:
    the order of additions that the pooled levels must keep bit for bit."""
    out, sums, counts = [mfcc], mfcc.astype(np.float64), np.ones(mfcc.shape[1])
    for _ in range(1, levels):
        groups = range(0, sums.shape[1], factor)
        next_sums = np.empty((sums.shape[0], len(groups)))
        for c, g in enumerate(groups):
            total = sums[:, g].copy()
            for k in range(g + 1, min(g + factor, sums.shape[1])):
                total += sums[:, k]
            next_sums[:, c] = total
        counts = np.add.reduceat(counts, np.arange(0, counts.size, factor))
        sums = next_sums
        out.append(sums / counts)
    return out


@pytest.mark.parametrize("n, factor, levels, chunk", [(1000, 4, 4, 64), (1001, 4, 4, 64),
                                                      (999, 3, 3, 10), (5, 4, 3, 1)])
def test_pooled_levels_a_slice_at_a_time_are_the_same_bits(monkeypatch, n, factor, levels,
                                                           chunk):
    # Pooled a slice of whole coarsest groups at a time, and from any first
    # level on, every level holds the bits of pooling the whole matrix.
    monkeypatch.setattr(multiscale, "POOL_CHUNK", chunk)
    mfcc = (np.random.default_rng(n).normal(size=(3, n)) * 10 ** np.arange(3)[:, None]
            ).astype(np.float32)
    expected = _nested_pooling(mfcc, factor, levels)
    for first in range(levels):
        got = pooled_levels(mfcc, factor, levels, first)
        assert len(got) == levels - first
        for level, want in zip(got, expected[first:]):
            assert level.dtype == want.dtype and level.flags.c_contiguous
            np.testing.assert_array_equal(level, want)


def test_float32_frames_give_what_their_float64_values_give():
    # The features are float32: pooled, aligned level by level and measured
    # as the float64 values they hold, with no float64 copy of the frames.
    rng = np.random.default_rng(117)
    for n, warps in ((5000, [0.8, 1.3]), (3003, [1.2, 0.9, 1.1])):
        a, b = warped_sequence(rng, n, warps)
        a32, b32 = (a * 30).astype(np.float32), (b * 30).astype(np.float32)
        a64, b64 = a32.astype(np.float64), b32.astype(np.float64)
        for single, double in zip(pooled_levels(a32, 4, 4), pooled_levels(a64, 4, 4)):
            assert single.dtype == (np.float32 if single is a32 else np.float64)
            np.testing.assert_array_equal(single, double)
        small = align_multiscale(a32, b32, coarsest_cells=2000)
        large = align_multiscale(a64, b64, coarsest_cells=2000)
        assert len(small.levels) >= 3 and small.levels == large.levels
        np.testing.assert_array_equal(small.path, large.path)
        np.testing.assert_array_equal(small.starts, large.starts)
        figures = [measure(x, y, small.path, small.starts, small.width, 100.0, 40, (None, None),
                           unrelated_cost(x, y))
                   for x, y in ((a32, b32), (a64, b64))]
        assert figures[0] == figures[1]


def test_extents_of_a_path():
    path = np.array([(0, 0), (0, 1), (1, 1), (2, 2), (2, 3), (2, 4), (3, 4)])
    lo, hi = path_extents(path, 4)
    assert lo.tolist() == [0, 1, 2, 4] and hi.tolist() == [1, 1, 4, 4]


# ------------------------------------------------- against the full DTW

def test_multiscale_path_is_the_optimum_on_most_inputs_and_near_it_on_all():
    rng = np.random.default_rng(115)
    equal = 0
    cases = 30
    for case in range(cases):
        frames = int(rng.integers(300, 2000))
        pieces = rng.choice([0.7, 0.8, 0.9, 1.0, 1.15, 1.3, 1.45], size=int(rng.integers(1, 5)))
        a, b = warped_sequence(rng, frames, pieces)
        if case % 2:
            a, b = b, a
        # A small coarsest level, so that every case runs through two or
        # more levels of refinement.
        result = align_multiscale(a, b, coarsest_cells=int(rng.integers(2_000, 40_000)))
        assert len(result.levels) >= 2, case
        exact = full_dtw(a, b)
        path = result.path
        assert path[0].tolist() == [0, 0] and path[-1].tolist() == [a.shape[1] - 1,
                                                                    b.shape[1] - 1]
        assert (np.diff(path, axis=0) >= 0).all() and (np.diff(path, axis=0).sum(1) >= 1).all()
        assert path_cost(a, b, path) <= path_cost(a, b, exact) * 1.001, case
        equal += path.shape == exact.shape and bool((path == exact).all())
        # The result's bands are the ones the path went through.
        assert result.starts.shape == (a.shape[1],)
        begin = result.starts.astype(np.int64)[path[:, 0]]
        assert ((path[:, 1] >= begin) & (path[:, 1] < begin + result.width)).all()
    assert equal >= 0.9 * cases


def test_a_small_problem_is_one_full_dtw():
    rng = np.random.default_rng(116)
    a, b = warped_sequence(rng, 200, [0.8, 1.2])
    result = align_multiscale(a, b)
    assert [level.full for level in result.levels] == [True]
    assert result.width == b.shape[1] and not result.starts.any()
    np.testing.assert_array_equal(result.path, full_dtw(a, b))


# ----------------------------------------- speech-like recordings, re-timed

# (pieces as (share, tempo), pauses inserted, cuts, trimmed part of the copy)
RETIMINGS = {
    "slower-then-faster": ([(0.4, 0.75), (0.3, 1.4), (0.3, 1.0)], (), (), None),
    "faster-then-slower": ([(0.3, 1.35), (0.4, 0.8), (0.3, 1.2)], (), (), None),
    "pause-inserted": ([(0.5, 1.2), (0.5, 0.85)], [(0.3, 3.0)], (), None),
    "pause-removed": ([(0.5, 0.8), (0.5, 1.1)], (), [(0.6, 2.5)], None),
    "trimmed-part": ([(1.0, 0.9)], (), (), (0.1, 0.85)),
}


def retimed(tmp_path, seed, pieces, pauses, cuts, trim, seconds=30.0):
    """Two WAV files and, per frame time of the first, the true time in the second
    and whether that frame is to be judged."""
    script = sl.make_script(seconds, seed)
    warp = sl.make_warp(script, pieces, pauses, cuts)
    original, copy = sl.render_original(script), sl.render_copy(script, warp)
    offset = 0.0
    if trim is not None:
        first, last = int(trim[0] * copy.size), int(trim[1] * copy.size)
        copy, offset = copy[first:last], first / sl.SAMPLE_RATE
    files = sl.write(tmp_path / "first.wav", original), sl.write(tmp_path / "second.wav", copy)

    def truth(t):
        mapped = warp.copy_time(t) - offset
        judged = sl.voiced(script, t) & warp.held(t)
        # DTW has to spend a removed or inserted stretch somewhere near
        # its edit, and maps start to start and end to end, so it squeezes
        # what the trimmed copy lacks into its first and last moments:
        # frames within half a second of an edit or 1.5 s of a trimmed
        # end have no single right answer.
        if trim is not None:
            judged &= (mapped >= 1.5) & (mapped <= copy.size / sl.SAMPLE_RATE - 1.5)
        for k in range(len(warp.script) - 1):
            if warp.script[k + 1] == warp.script[k] or warp.copy[k + 1] == warp.copy[k]:
                judged &= ~((t > warp.script[k] - 0.5) & (t < warp.script[k + 1] + 0.5))
        return mapped, judged

    return files, truth


@pytest.mark.parametrize("name", RETIMINGS)
def test_speech_retimed_by_a_known_warp_is_aligned_without_a_margin(tmp_path, name):
    files, truth = retimed(tmp_path, 3, *RETIMINGS[name])
    alignment = align_files(*files)
    assert alignment.margin_seconds is None and alignment.method == "multiscale"
    times = alignment.time_map[:, 0]
    expected, judged = truth(times)
    error = np.abs(alignment.time_map[:, 1] - expected)[judged]
    assert judged.mean() > 0.2
    assert error.mean() <= 0.015 and error.max() <= 0.040, (error.mean(), error.max())
    # The drift is far beyond today's default band of 1 s either side.
    drift = np.abs(expected - times * alignment.frames_b / alignment.frames_a)[judged].max()
    assert drift > 1.5
    # The bands handed back are those the path went through.
    bands = alignment.bands()
    rows = alignment.path[:, 0]
    inside = (alignment.path[:, 1] >= bands[rows, 0]) & (alignment.path[:, 1] <= bands[rows, 1])
    assert inside.all()


@pytest.mark.parametrize("name", ["slower-then-faster", "pause-inserted"])
def test_speech_multiscale_path_is_the_full_dtw_path(tmp_path, name):
    from velkalign import load_pair

    files, _ = retimed(tmp_path, 5, *RETIMINGS[name], seconds=20.0)
    a, b = load_pair(*files)
    result = align_multiscale(a.mfcc, b.mfcc, coarsest_cells=50_000)
    assert len(result.levels) >= 2
    np.testing.assert_array_equal(result.path, full_dtw(a.mfcc, b.mfcc))
