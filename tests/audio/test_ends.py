"""Open ends: material before or after what both files hold is left out."""
from __future__ import annotations

import numpy as np
import pytest

import velk

from velkalign.alignment.align import align_features
from velkalign.alignment.costs import unrelated_cost
from velkalign.alignment.ends import Ends, open_end, open_start, with_open_ends


def cosine_costs(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    a, b = a.astype(np.float64), b.astype(np.float64)
    return 1.0 - (a.T @ b) / np.outer(np.linalg.norm(a, axis=0), np.linalg.norm(b, axis=0))


def reference_open_start(cost: np.ndarray, leave: float) -> float:
    """The least cost of a path from any cell of the first row or column to
    the last cell, by unit steps (right, down, diagonal), with `leave` for
    each frame before its first cell, written out."""
    n, m = cost.shape
    best = np.empty((n, m))
    for i in range(n):
        for j in range(m):
            before = []  # entered from outside, frames before it left out
            if i == 0:
                before.append(leave * j)
            if j == 0:
                before.append(leave * i)
            if i > 0:
                before.append(best[i - 1, j])
            if j > 0:
                before.append(best[i, j - 1])
            if i > 0 and j > 0:
                before.append(best[i - 1, j - 1])
            best[i, j] = cost[i, j] + min(before)
    return float(best[-1, -1])


def reference_open_end(cost: np.ndarray, leave: float) -> float:
    """The least cost of a path from the first cell to any cell of the last
    row or column, with `leave` for each frame after its last cell."""
    n, m = cost.shape
    best = np.full((n, m), np.inf)
    best[0, 0] = cost[0, 0]
    for i in range(n):
        for j in range(m):
            if i == j == 0:
                continue
            before = []
            if i > 0:
                before.append(best[i - 1, j])
            if j > 0:
                before.append(best[i, j - 1])
            if i > 0 and j > 0:
                before.append(best[i - 1, j - 1])
            best[i, j] = cost[i, j] + min(before)
    return float(min((best[-1, :] + leave * np.arange(m)[::-1]).min(),
                     (best[:, -1] + leave * np.arange(n)[::-1]).min()))


def is_path(cells: np.ndarray) -> bool:
    steps = np.diff(cells, axis=0)
    return bool(np.all((steps >= 0) & (steps <= 1)) and np.all(steps.sum(axis=1) >= 1))


def speech(rng: np.random.Generator, frames: int) -> np.ndarray:
    walk = np.cumsum(rng.normal(size=(13, frames)), axis=1)
    return walk + rng.normal(scale=3, size=(13, 1))


def pair_with_extra(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray, Ends]:
    """Shared material, re-timed in the copy, and material only one file has
    at either end (or none), of known length."""
    shared = speech(rng, int(rng.integers(30, 70)))
    positions = np.cumsum(rng.choice([1, 1, 1, 2, 0], size=shared.shape[1]))
    positions = np.clip(positions, 0, shared.shape[1] - 1)
    positions[0] = 0
    positions = np.unique(positions)
    a = shared
    b = shared[:, positions] + rng.normal(scale=0.2, size=(13, positions.size))
    heads = [0, 0]
    tails = [0, 0]
    for end in ("head", "tail"):
        side, length = int(rng.integers(0, 3)), int(rng.integers(8, 25))
        if side == 2:
            continue  # no extra material at this end
        extra = rng.normal(scale=8, size=(13, length))
        if side == 0:
            a = np.concatenate([extra, a] if end == "head" else [a, extra], axis=1)
        else:
            b = np.concatenate([extra, b] if end == "head" else [b, extra], axis=1)
        (heads if end == "head" else tails)[side] = length
    return (np.ascontiguousarray(a), np.ascontiguousarray(b),
            Ends(heads[0], heads[1], tails[0], tails[1]))


@pytest.mark.parametrize("seed", range(4))
def test_each_open_end_is_the_least_cost_path_of_a_plain_reference(seed):
    rng = np.random.default_rng(seed)
    for _ in range(6):
        a, b, _ = pair_with_extra(rng)
        a = a[:, :int(rng.integers(5, a.shape[1] + 1))]
        b = b[:, :int(rng.integers(5, b.shape[1] + 1))]
        cost = cosine_costs(a, b)
        leave = float(rng.choice([0.0, rng.uniform(0.2, 1.5)]))
        for solve, reference, first, last in (
            (open_start, reference_open_start, None, (a.shape[1] - 1, b.shape[1] - 1)),
            (open_end, reference_open_end, (0, 0), None),
        ):
            cells = solve(a, b, leave)
            assert is_path(cells)
            n, m = cost.shape
            (i0, j0), (i1, j1) = cells[0], cells[-1]
            left_out = (j0 if i0 == 0 else i0) if first is None else (
                m - 1 - j1 if i1 == n - 1 else n - 1 - i1)
            if first is not None:
                assert tuple(cells[0]) == first
            else:  # enters along the first row or column
                assert min(cells[0]) == 0
            if last is not None:
                assert tuple(cells[-1]) == last
            else:  # leaves along the last row or column
                assert cells[-1, 0] == a.shape[1] - 1 or cells[-1, 1] == b.shape[1] - 1
            mine = float(cost[cells[:, 0], cells[:, 1]].sum()) + leave * left_out
            assert mine == pytest.approx(reference(cost, leave), rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("cells", [600, 1_000_000])
def test_open_ends_leave_out_the_material_only_one_file_has(cells):
    # Whole matrices (1 M cells) and stretches of a few hundred cells from
    # each end, along the path found from (0, 0).
    rng = np.random.default_rng(7)
    found = 0
    for case in range(40):
        a, b, truth = pair_with_extra(rng)
        n, m = a.shape[1], b.shape[1]
        anchored = np.asarray(velk.compute_best_path(a, b, m), dtype=np.int64)
        path, ends = with_open_ends(a, b, anchored, unrelated_cost(a, b), cells)
        assert is_path(path) and tuple(path[0]) == (0, 0) and tuple(path[-1]) == (n - 1, m - 1)
        # Across the frames left out the path runs along the matrix's edge.
        if ends.head_b:
            assert ends.head_a == 0 and (path[:ends.head_b + 1, 0] == 0).all()
        if ends.head_a:
            assert (path[:ends.head_a + 1, 1] == 0).all()
        if ends.tail_b:
            assert ends.tail_a == 0 and (path[-ends.tail_b - 1:, 0] == n - 1).all()
        if ends.tail_a:
            assert (path[-ends.tail_a - 1:, 1] == m - 1).all()
        for mine, true in zip((ends.head_a, ends.head_b, ends.tail_a, ends.tail_b),
                              (truth.head_a, truth.head_b, truth.tail_a, truth.tail_b)):
            # The loud extra frames have no counterpart: left out within a
            # frame or two (a frame of it may cost less than its neighbour).
            assert abs(mine - true) <= 2, (case, ends, truth)
            found += true > 0
        if not ends.any:
            np.testing.assert_array_equal(path, anchored)
    assert found >= 30


def _features(mfcc):
    from velkalign.features.mfcc import Features
    level = np.full(mfcc.shape[1], -10.0, dtype=np.float32)
    return Features(mfcc=np.ascontiguousarray(mfcc, dtype=np.float32), sample_rate=100,
                    hop_length=1, win_length=1, n_fft=1, n_mels=40,
                    duration=mfcc.shape[1] / 100, level=level)


def test_a_lead_only_one_file_has_is_left_out_reported_and_read_from_no_cell():
    # 3 s of loud material before the second file's copy of the first, 1.5 s
    # after the first's own end.
    rng = np.random.default_rng(3)
    shared = speech(rng, 800)
    lead, outro = rng.normal(scale=8, size=(13, 300)), rng.normal(scale=8, size=(13, 150))
    a = np.concatenate([shared, outro], axis=1)
    b = np.concatenate([lead, shared + rng.normal(scale=0.2, size=shared.shape)], axis=1)
    alignment = align_features(_features(a), _features(b))
    d = alignment.diagnostics
    assert d.unmatched_b == ((0.0, 3.0),) and d.unmatched_a == ((8.0, 9.5),)
    # The first frame is read from its own match, not from the lead's middle.
    assert alignment.time_map[0, 1] == pytest.approx(3.0)
    np.testing.assert_allclose(alignment.time_map[:800, 1] - alignment.time_map[:800, 0], 3.0,
                               atol=0.02)
    # With closed ends the first frame pairs with the lead.
    closed = align_features(_features(a), _features(b), open_ends=False)
    assert abs(closed.time_map[0, 1] - 3.0) > 1.0


def test_a_file_against_itself_keeps_the_identity():
    rng = np.random.default_rng(5)
    silence = np.tile(np.r_[-30.0, np.zeros(12)][:, None], (1, 150))
    a = np.concatenate([silence, speech(rng, 500)], axis=1)
    alignment = align_features(_features(a), _features(a))
    assert np.abs(alignment.time_map[:, 1] - alignment.time_map[:, 0]).max() <= 0.01


def test_a_stretch_whose_path_joins_late_grows_until_it_holds_the_lead():
    # A lead of 60 frames before the copy, stretches of 400 cells: the path
    # found in such a stretch meets the path from (0, 0) only at its far
    # end, and the lead is left out only in part unless the stretch grows.
    rng = np.random.default_rng(1)
    whole, fixed = [], []
    for _ in range(5):
        shared = speech(rng, 120)
        lead = rng.normal(scale=8, size=(13, 60))
        a = np.ascontiguousarray(shared)
        b = np.ascontiguousarray(np.concatenate(
            [lead, shared + rng.normal(scale=0.2, size=shared.shape)], axis=1))
        anchored = np.asarray(velk.compute_best_path(a, b, b.shape[1]), dtype=np.int64)
        leave = unrelated_cost(a, b)
        whole.append(with_open_ends(a, b, anchored, leave, 400, 100_000)[1].head_b)
        fixed.append(with_open_ends(a, b, anchored, leave, 400, 400)[1].head_b)
    assert whole.count(60) >= 4 and fixed.count(60) <= 1


def _spoken(parts):
    """Features of (frames, sound) parts: sound at a level of -10 dB, pauses at -80."""
    from velkalign.features.mfcc import Features
    mfcc = np.concatenate([frames for frames, _ in parts], axis=1)
    level = np.concatenate([np.full(frames.shape[1], -10.0 if sound else -80.0)
                            for frames, sound in parts]).astype(np.float32)
    return Features(mfcc=np.ascontiguousarray(mfcc, dtype=np.float32), sample_rate=100,
                    hop_length=1, win_length=1, n_fft=1, n_mels=40,
                    duration=mfcc.shape[1] / 100, level=level)


@pytest.mark.parametrize("seed", [0, 18])
def test_two_files_each_with_a_lead_of_its_own_are_aligned(seed):
    # Three sentences with pauses, both files led in by loud material of
    # their own (the first file's the longer), a pause after it; seed 18
    # turns both files around (the material at their ends).
    rng = np.random.default_rng(seed)

    def pause(frames):
        return (np.tile(np.r_[-30.0, np.zeros(12)][:, None], (1, frames))
                + rng.normal(scale=0.01, size=(13, frames)))

    shared_a, shared_b = [], []
    for sentence in [speech(rng, int(rng.integers(150, 300))) for _ in range(3)]:
        shared_a += [(sentence, True), (pause(40), False)]
        shared_b += [(sentence + rng.normal(scale=0.2, size=sentence.shape), True),
                     (pause(40), False)]
    lead_a, lead_b = int(rng.integers(110, 300)), int(rng.integers(10, 150))
    a = [(rng.normal(scale=8, size=(13, lead_a)), True), (pause(40), False), *shared_a]
    b = [(rng.normal(scale=8, size=(13, lead_b)), True),
         (pause(int(rng.integers(5, 60))), False), *shared_b]
    if seed % 4 >= 2:
        a = [(frames[:, ::-1], sound) for frames, sound in a[::-1]]
        b = [(frames[:, ::-1], sound) for frames, sound in b[::-1]]
    alignment = align_features(_spoken(a), _spoken(b))
    assert alignment.time_map.shape == (_spoken(a).frames, 2)

    def sentence_starts(parts):
        # Where each of the shared sentences begins: the sounding parts
        # after the file's own material (before it, when turned around).
        offsets = np.cumsum([0] + [frames.shape[1] for frames, _ in parts])
        starts = [int(offsets[k]) for k, (_, sound) in enumerate(parts) if sound]
        return starts[:-1] if seed % 4 >= 2 else starts[1:]

    # Each file's own material has no counterpart; the shared sentences
    # begin where they begin in the other file, within 50 ms.
    mapped = alignment.time_map[sentence_starts(a), 1] * 100
    np.testing.assert_allclose(mapped, sentence_starts(b), atol=5)
