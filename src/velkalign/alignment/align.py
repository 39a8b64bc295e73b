"""Aligning two feature matrices or two audio files with velk.

Without a margin the alignment finds its own band (multiscale, see
`velkalign.alignment.multiscale`): a coarse alignment of pooled frames fixes a
corridor that each finer level searches, down to the full resolution.

With a margin the band is today's fixed one around the proportional
diagonal. The margin is given in seconds and becomes velk's band width `delta`:
    delta = 2 * max(1, ceil(margin_seconds * frame_rate)) + 1
an odd band centred on each frame's proportional position, so the path may
stray at least `margin_seconds` (and at least one frame) to either side of
the straight diagonal.
velk itself clamps delta to the second signal's length, where the band is
the whole matrix and the alignment is plain (unbanded) DTW.

The time map has one row per frame i of the first signal: the time of frame
i and the mean time of the second signal's frames the path pairs it with.
The path holds a contiguous run of those frames, so the mean is the run's
midpoint and the map never runs backwards. Through a block of identical
frames in both signals (digital silence) the map takes the block's
diagonal, since every path through it costs the same.

Without a margin, material that one file has and the other lacks (an
inserted sentence) is crossed where the other file pauses: see
`cross_extra_material`.
"""
from __future__ import annotations

import itertools
import math
import os
import time
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import velk

from ..errors import AlignmentError, SettingsError
from ..features.mfcc import Features
from ..trust.diagnostics import UNMATCHED_GAP_SECONDS, UNMATCHED_SECONDS, Diagnostics, band_cut_off
from ..trust.diagnostics import MATCH_WARN, measure, sound_crossings
from ..trust.diagnostics import voiced_frames, voiced_levels, warnings_for
from .bands import band_starts
from .costs import path_cost, unrelated_cost
from .ends import Ends, left_out_stretches, with_open_ends
from .multiscale import align_multiscale, bands_from_extents, project_path

DEFAULT_MARGIN_SECONDS = 1.0
"""The fixed band's former default margin, kept for callers that name it.
Without a margin the alignment is multiscale."""


def margin_to_delta(margin_seconds: float, frame_rate: float) -> int:
    """velk's band width for a margin of `margin_seconds` either side of the diagonal."""
    if not (margin_seconds > 0 and math.isfinite(margin_seconds)):
        raise SettingsError(f"margin_seconds must be a positive number, got {margin_seconds}")
    if not (frame_rate > 0 and math.isfinite(frame_rate)):
        raise SettingsError(f"frame_rate must be a positive number, got {frame_rate}")
    # Rounded to 1e-9 frames first, so 0.07 s at 100 Hz (7.000000000000001
    # in binary) reaches 7 frames, not 8.
    reach = max(1, math.ceil(round(margin_seconds * frame_rate, 9)))
    delta = 2 * reach + 1
    # velk reads delta as a 32-bit unsigned value and clamps it to the
    # second signal's length; anything larger already means "everything".
    return min(delta, 2**32 - 1)


# Arrays inside: compared and hashed by identity.
@dataclass(frozen=True, eq=False)
class Alignment:
    """The result of aligning a first signal with a second."""

    path: NDArray[np.int64] = field(repr=False)
    """(length, 2) frame pairs (i, j) from (0, 0) onwards, as velk returns them."""
    time_map: NDArray[np.float64] = field(repr=False)
    """(frames_a, 2): time in the first signal, matching time in the second (seconds)."""
    frames_a: int
    frames_b: int
    delta: int
    """Band width in frames after velk's clamp to frames_b: the fixed band's
    width, or the common width of the multiscale alignment's final bands."""
    margin_seconds: float | None
    """The fixed band's margin; None for the multiscale alignment."""
    sample_rate: int
    hop_length: int
    seconds: float
    """Wall time of the alignment alone (features and diagnostics excluded)."""
    source_a: str = "<first>"
    source_b: str = "<second>"
    starts: NDArray[np.int64] | None = field(default=None, repr=False)
    """First frame of the second signal in each row's band (frames_a values):
    row i was searched over frames starts[i] ... starts[i] + delta - 1."""
    diagnostics: Diagnostics | None = None
    """How far the result can be trusted; see `velkalign.trust.diagnostics`."""
    normalization: str = "raw"
    """How the features were normalised (`FeatureSettings.normalization`)."""

    @property
    def method(self) -> str:
        return "fixed" if self.margin_seconds is not None else "multiscale"

    @property
    def warnings(self) -> tuple[str, ...]:
        return self.diagnostics.warnings if self.diagnostics is not None else ()

    def bands(self) -> NDArray[np.int64]:
        """(frames_a, 2): the first and last frame of the second signal searched for each row."""
        starts = self.starts
        if starts is None:
            starts = band_starts(self.frames_a, self.frames_b, self.delta)
        starts = np.asarray(starts, dtype=np.int64)
        return np.stack([starts, starts + self.delta - 1], axis=1)

    @property
    def frame_rate(self) -> float:
        return self.sample_rate / self.hop_length

    def map_time(self, seconds: ArrayLike) -> NDArray[np.float64]:
        """Times in the second signal for times in the first (linear between frames)."""
        return np.interp(
            np.asarray(seconds, dtype=np.float64), self.time_map[:, 0], self.time_map[:, 1]
        )


def time_map_from_path(
    path: NDArray[np.int64], frames_a: int, sample_rate: int, hop_length: int,
    mfcc1: NDArray[Any] | None = None, mfcc2: NDArray[Any] | None = None,
    ends: Ends | None = None,
) -> NDArray[np.float64]:
    """For each frame of the first signal, its time and the mean paired time in the second.

    Given the two matrices the path was found on, stretches where it runs
    through a block of identical frames in both signals (digital silence,
    a held tone) follow the block's diagonal: every path through such a
    block costs the same, and the one velk's tie rule picks walks along
    its edges, which would put a file against itself seconds off the
    identity.

    Given the frames the open ends left out (`ends`), the cells by which a
    row crosses the second signal's left-out frames give it no time: those
    frames have no counterpart. The row that crosses them is the first (or
    last) one the path keeps, which is not row 0 where the first signal's
    own frames were left out too; rows that hold nothing but such cells
    (those left-out frames of the first signal) keep them all.
    """
    if frames_a == 0:
        return np.zeros((0, 2))
    rows = path[:, 0]
    held = None
    if ends is not None and (ends.head_b or ends.tail_b):
        last = int(path[-1, 1])
        held = ~((path[:, 1] < ends.head_b) | (path[:, 1] > last - ends.tail_b))
        held |= (np.bincount(rows, weights=held, minlength=frames_a) == 0)[rows]
    counts = np.bincount(rows, weights=held, minlength=frames_a)
    if np.any(counts == 0):
        raise AlignmentError("the path misses frames of the first signal")
    columns = path[:, 1].astype(np.float64)
    if held is not None:
        columns *= held
    sums = np.bincount(rows, weights=columns, minlength=frames_a)
    out = np.empty((frames_a, 2))
    out[:, 0] = np.arange(frames_a) * hop_length / sample_rate
    matched = sums / counts
    if mfcc1 is not None and mfcc2 is not None:
        _diagonal_in_equal_blocks(matched, path, mfcc1, mfcc2)
    out[:, 1] = matched * hop_length / sample_rate
    return out


# Frames the pairs of a block of identical frames may reach beyond the
# second signal's run of them.
EQUAL_BLOCK_SLACK = 4


def _equal_runs(mfcc: NDArray[Any]) -> NDArray[np.int64]:
    """For each frame, the index of its run of frames identical to their
    neighbours (to within float32 rounding of the largest coefficient: the
    normalisation's sums leave the last bits of equal frames apart)."""
    if mfcc.shape[1] == 0:
        return np.zeros(0, dtype=np.int64)
    same = _same_as_next(mfcc)
    runs = np.empty(mfcc.shape[1], dtype=np.int64)
    runs[0] = 0
    np.cumsum(~same, out=runs[1:])
    return runs


def _same_as_next(mfcc: NDArray[Any]) -> NDArray[np.bool_]:
    """Whether each frame but the last is identical to the next one, as
    _equal_runs judges it (at least one frame)."""
    tolerance = 1e-6 * float(np.max(np.abs(mfcc[0])))
    # The first row alone rules most frames out; the others are compared
    # only where it holds still.
    same = np.abs(mfcc[0, 1:] - mfcc[0, :-1]) <= tolerance
    maybe = np.flatnonzero(same)
    if maybe.size:
        tolerance = 1e-6 * float(max(np.max(np.abs(mfcc[:, start:start + RUN_CHUNK]))
                                     for start in range(0, mfcc.shape[1], RUN_CHUNK)))
        # A slice of the candidates at a time: where a long file is mostly
        # silence, gathering them all at once would take several copies of
        # the feature matrix.
        for start in range(0, maybe.size, RUN_CHUNK):
            at = maybe[start:start + RUN_CHUNK]
            same[at] = np.all(np.abs(mfcc[:, at + 1] - mfcc[:, at]) <= tolerance, axis=0)
    return same


# Frames compared at once by _equal_runs (a few MB of gathered frames).
RUN_CHUNK = 1 << 15


def _diagonal_in_equal_blocks(
    matched: NDArray[np.float64], path: NDArray[np.int64], mfcc1: NDArray[Any],
    mfcc2: NDArray[Any],
) -> None:
    """Rows of a run of identical frames of the first signal, paired with a
    run of identical frames of the second, take the line across the block
    instead of the path's L along its edges (in place).

    The frames the rows pair with may reach a little beyond the second
    signal's run at either end (where the path enters and leaves the block,
    and the frames at a signal's end, which its padding sets apart).
    """
    # Runs of three frames or more of the first signal, each where its
    # frames but the last two equal the next two, and the ends of the
    # second signal's runs where they are asked for: no array of a run per
    # frame, nor of a row's columns (the path's rows are in order).
    if mfcc1.shape[1] < 3 or mfcc2.shape[1] == 0:
        return
    same_a = _same_as_next(mfcc1)
    held = np.flatnonzero(same_a[:-1] & same_a[1:])
    del same_a
    if not held.size:
        return
    firsts = held[np.concatenate(([True], np.diff(held) > 1))]
    lasts = held[np.concatenate((np.diff(held) > 1, [True]))] + 2
    del held
    # A row's cells lie in order along the path, their columns too: the
    # block's first column is the first cell of its first row, its last the
    # last cell of its last row.
    rows_of_path = path[:, 0]
    j0s = path[np.searchsorted(rows_of_path, firsts, "left"), 1]
    j1s = path[np.searchsorted(rows_of_path, lasts, "right") - 1, 1]
    wide = j1s - j0s >= 2
    if not wide.any():
        return
    firsts, lasts, j0s, j1s = firsts[wide], lasts[wide], j0s[wide], j1s[wide]
    # The second signal's run holding frame j0 + 1 of each: from the frame
    # after the last break before it to the first break at or after it
    # (frame k + 1 begins a run for every break k).
    m = mfcc2.shape[1]
    breaks_b = np.flatnonzero(~_same_as_next(mfcc2))
    if breaks_b.size:
        at = np.searchsorted(breaks_b, j0s + 1, "left")
        b1s = np.where(at < breaks_b.size, breaks_b[np.minimum(at, breaks_b.size - 1)], m - 1)
        b0s = np.where(at > 0, breaks_b[np.maximum(at - 1, 0)] + 1, 0)
    else:
        b1s, b0s = np.full(j0s.size, m - 1), np.zeros(j0s.size, dtype=np.int64)
    for a0, a1, j0, j1, b0, b1 in zip(firsts.tolist(), lasts.tolist(), j0s.tolist(),
                                      j1s.tolist(), b0s.tolist(), b1s.tolist()):
        if b1 < j1 - EQUAL_BLOCK_SLACK:
            continue
        j0, j1 = max(j0, b0), min(j1, b1)
        rows = np.arange(a0, a1 + 1)
        matched[rows] = j0 + (rows - a0) * ((j1 - j0) / (a1 - a0))


# Extra material in one file: a second of that file's sound whose path
# cells cost EXTRA_RATIO times the unrelated baseline or more (on the
# benchmark's labelled cases: a sentence inserted into one file 1.76, right
# maps under noise and across voices at most 1.10).
EXTRA_RATIO = 1.4
EXTRA_WINDOW_SECONDS = 1.0
EXTRA_SNAP_SECONDS = 3.0
"""How far a stretch of extra material may be widened to its sound's ends."""
EXTRA_WORD_GAP_SECONDS = 0.15
"""Gaps in the sound shorter than this (between words) do not end a stretch."""
EXTRA_BAND_RADIUS = 16
"""The bands reported for a path re-aligned across extra material: its own
extents, this many frames wider on every side."""


def _levels_of(features: Features) -> NDArray[np.bool_]:
    if features.level is not None:
        return voiced_levels(features.level)
    return voiced_frames(features.mfcc, features.n_mels)


def _moving_mean(values: NDArray[np.float64], window: int) -> NDArray[np.float64]:
    """The sum of `window` values centred on each one, over `window` (zeros
    beyond the ends), from cumulative sums."""
    size = values.size
    total = np.empty(size + 1)
    total[0] = 0.0
    np.cumsum(values, out=total[1:])
    # The window of value i is [i - window // 2, i - window // 2 + window),
    # clipped to the values: both ends taken by slices, not gathered (a
    # 3-hour file's per-frame arrays are some 9 MB each).
    ahead, behind = min(window - window // 2, size), min(window // 2, size)
    out: NDArray[np.float64] = np.empty(size)
    out[:size - ahead] = total[ahead:size]
    out[size - ahead:] = total[size]
    out[behind:] -= total[:size - behind]
    out[:behind] -= total[0]
    out /= window
    return out


def extra_stretches(
    path: NDArray[np.int64], costs: NDArray[np.float64], voiced: NDArray[np.bool_], axis: int,
    frame_rate: float, baseline: float, skip: NDArray[np.bool_] | None = None,
) -> list[tuple[float, int, int]]:
    """Stretches [start, end) of one file (axis 0: the first) that the path
    smears over other sound instead of crossing: material the other file
    lacks (an inserted sentence), matched against whatever is nearest.
    Each comes with its peak: how many times the baseline it costs.

    A stretch is where the mean cost of the cells holding each frame, over
    a second, reaches EXTRA_RATIO times `baseline` while the frames carry
    sound; it reaches out while that mean stays above the baseline, and on
    to the ends of its sound (at most EXTRA_SNAP_SECONDS further), so that
    the pauses around it are kept. Frames in `skip` (already crossed) are
    not judged, nor stretches within EXTRA_SNAP_SECONDS of a file's ends.
    """
    length = voiced.size
    window = max(1, round(EXTRA_WINDOW_SECONDS * frame_rate))
    if length < 2 * window or baseline <= 0:
        return []
    held = path[:, axis]
    counts = np.bincount(held, None, length)
    np.maximum(counts, 1, out=counts)
    per_frame = np.bincount(held, costs, length)
    per_frame /= counts
    del counts
    local = _moving_mean(per_frame, window)
    del per_frame
    local /= baseline
    sound = _moving_mean(voiced.astype(np.float64), window)
    hot = (local >= EXTRA_RATIO) & (sound >= 0.8)
    if skip is not None:
        hot &= ~skip
    if not hot.any():
        return []
    above = np.concatenate(([False], local > 1.0, [False])).astype(np.int8)
    change = np.flatnonzero(np.diff(above))
    snap = round(EXTRA_SNAP_SECONDS * frame_rate)
    gap = max(1, round(EXTRA_WORD_GAP_SECONDS * frame_rate))
    out = []
    for begin, end in zip(change[::2], change[1::2]):
        if not hot[begin:end].any():
            continue
        # Out to the pauses around it, over the short gaps between words.
        low = begin
        while low > 0 and begin - low < snap:
            near = np.flatnonzero(voiced[max(0, low - gap):low])
            if near.size == 0:
                break
            low = max(0, low - gap) + int(near[0])
        high = end
        while high < length and high - end < snap:
            near = np.flatnonzero(voiced[high:high + gap])
            if near.size == 0:
                break
            high += int(near[-1]) + 1
        # Material at a file's start or end (a preface, music, what the
        # other file was cut from) is left to the alignment's own ends:
        # crossed by a re-alignment its edge lands up to half a second off.
        if low <= snap or length - high <= snap:
            continue
        out.append((float(np.max(local[begin:end][hot[begin:end]])), low, high))
    return out


def _fill_gaps(path: NDArray[np.int64]) -> NDArray[np.int64]:
    """A path with steps of more than one frame made whole: a jump over
    frames of the first file becomes a run across them at the column it
    leaves, a jump over frames of the second a run at the row it leaves."""
    step = np.diff(path, axis=0)
    gaps = np.flatnonzero((step[:, 0] > 1) | (step[:, 1] > 1))
    if gaps.size == 0:
        return path
    pieces, done = [], 0
    for k in gaps:
        pieces.append(path[done:k + 1])
        (i1, j1), (i2, j2) = path[k], path[k + 1]
        across_a = [(i, j1) for i in range(i1 + 1, i2)]
        row = max(i1, i2 - 1)
        across_b = [(row, j) for j in range(j1 + 1, j2)]
        filler = np.array(across_a + across_b, dtype=np.int64).reshape(-1, 2)
        pieces.append(filler)
        done = int(k) + 1
    pieces.append(path[done:])
    return np.concatenate(pieces)


def cross_extra_material(
    a: Features, b: Features, path: NDArray[np.int64], baseline: float,
    costs: NDArray[np.float64] | None = None, open_ends: bool = True,
    ends: Ends | None = None,
) -> tuple[NDArray[np.int64], Ends] | None:
    """The path re-aligned without the material one file has and the other
    lacks, crossing it straight at the junction, with the frames its open
    ends left out (`velkalign.alignment.ends`; `ends` are those of `path`); None when
    there is none.

    The cost rule makes crossing speech straight against the other file's
    pause cost more than matching it with the speech that follows, so the
    best path smears the next sentence over the extra material and reads a
    start seconds off. Aligned without that material, the path meets the
    junction in the other file's pause, and crosses there.

    Where such material lies is read from the path: a stretch that costs
    far more than the unrelated baseline (`extra_stretches`), or one the
    path already crosses straight while the other file's held frame is
    sound, not a pause (`crossings_in_sound`). Each is widened to the
    pauses around its sound, and tried whole and as each run of its pieces
    between pauses (a smear can reach into the sentence after the
    material): the one kept is the one whose path, with every frame left
    out paid at the baseline's cost per cell as at the open ends, costs
    least, and only if that is less than the path before.
    """
    if costs is None:
        costs = path_cost(a.mfcc, b.mfcc, path)
    if baseline <= 0 or float(np.mean(costs)) / baseline > MATCH_WARN:
        # Files that do not hold the same material (warned as such) have no
        # extra material to cross: every stretch of them is.
        return None
    keep = [np.ones(a.frames, dtype=bool), np.ones(b.frames, dtype=bool)]
    voiced = (_levels_of(a), _levels_of(b))
    crossed: tuple[NDArray[np.int64], Ends] | None = None
    current = _with_left_out(a.mfcc, b.mfcc, path, keep, ends or Ends(), baseline, costs)
    # One stretch at a time, the cheapest crossing first: the smear of an
    # inserted sentence raises the cost of the sentence after it too, which
    # is right again once the insertion is crossed.
    for _ in range(EXTRA_ROUNDS):
        if costs is None:
            costs = path_cost(a.mfcc, b.mfcc, path)
        found = [(axis, start, end) for axis in (0, 1)
                 for _, start, end in extra_stretches(path, costs, voiced[axis], axis,
                                                      a.frame_rate, baseline, ~keep[axis])]
        found += [(axis, start, end) for axis in (0, 1)
                  for start, end in crossings_in_sound(path, voiced, axis, a.frame_rate,
                                                       ~keep[axis])]
        best = None
        tried = set()
        for axis, start, end in dict.fromkeys(found):
            for low, high in _piece_runs(voiced[axis], start, end, a.frame_rate):
                if not keep[axis][low:high].any():
                    continue  # crossed already
                if (axis, low, high) in tried:
                    continue  # a piece of two stretches: the same trial, the same cost
                tried.add((axis, low, high))
                trial = [keep[0].copy(), keep[1].copy()]
                trial[axis][low:high] = False
                if trial[0].sum() < 2 or trial[1].sum() < 2:
                    continue
                result = _align_kept(a.mfcc, b.mfcc, trial[0], trial[1],
                                     baseline if open_ends else None)
                total = _with_left_out(a.mfcc, b.mfcc, result[0], trial, result[1], baseline)
                if best is None or total < best[0]:
                    best = (total, trial, result)
        if best is None or not best[0] < current:
            break
        current, keep, crossed = best
        path = crossed[0]
        costs = None
    return crossed


def _with_left_out(
    mfcc1: NDArray[Any], mfcc2: NDArray[Any], path: NDArray[np.int64],
    keep: list[NDArray[np.bool_]], ends: Ends, leave_cost: float,
    costs: NDArray[np.float64] | None = None,
) -> float:
    """The cost of a path whose frames outside `keep`, and those its open
    ends left out, are paid at `leave_cost` each instead of by the cells
    that cross them; `costs` is the path's `path_cost` where it is known."""
    kept = [keep[0].copy(), keep[1].copy()]
    for mask, head, tail in ((kept[0], ends.head_a, ends.tail_a),
                             (kept[1], ends.head_b, ends.tail_b)):
        mask[:head] = False
        mask[mask.size - tail:] = False
    both = kept[0][path[:, 0]] & kept[1][path[:, 1]]
    cost = path_cost(mfcc1, mfcc2, path) if costs is None else costs
    left_out = (kept[0].size - int(kept[0].sum())) + (kept[1].size - int(kept[1].sum()))
    return float(np.sum(cost[both])) + leave_cost * left_out


EXTRA_PAUSE_SECONDS = 0.2
"""A gap in the sound this long parts a stretch of extra material into pieces."""
EXTRA_PIECES = 4
"""Stretches of more pieces are tried whole only."""


def _piece_runs(
    voiced: NDArray[np.bool_], start: int, end: int, frame_rate: float,
) -> list[tuple[int, int]]:
    """The stretch [start, end) whole, and each run of consecutive pieces of
    its sound between pauses of EXTRA_PAUSE_SECONDS or more, as [low, high)."""
    gap = max(1, round(EXTRA_PAUSE_SECONDS * frame_rate))
    sound = np.concatenate(([False], voiced[start:end], [False])).astype(np.int8)
    change = np.flatnonzero(np.diff(sound))
    begins, ends = change[::2] + start, change[1::2] + start
    pieces: list[list[int]] = []
    for b, e in zip(begins, ends):
        if pieces and b - pieces[-1][1] < gap:
            pieces[-1][1] = int(e)
        else:
            pieces.append([int(b), int(e)])
    runs = [(start, end)]
    if 1 < len(pieces) <= EXTRA_PIECES:
        runs += [(pieces[k][0], pieces[l][1]) for k in range(len(pieces))
                 for l in range(k, len(pieces)) if (k, l) != (0, len(pieces) - 1)]
    return runs


def _to_sound_ends(voiced: NDArray[np.bool_], low: int, high: int, gap: int, snap: int
                   ) -> tuple[int, int]:
    """[low, high) widened out to the ends of its sound, over gaps shorter
    than `gap` frames, by at most about `snap` frames on either side."""
    start, end = low, high
    while low > 0 and start - low < snap:
        near = np.flatnonzero(voiced[max(0, low - gap):low])
        if near.size == 0:
            break
        low = max(0, low - gap) + int(near[0])
    while high < voiced.size and high - end < snap:
        near = np.flatnonzero(voiced[high:high + gap])
        if near.size == 0:
            break
        high += int(near[-1]) + 1
    return low, high


def crossings_in_sound(
    path: NDArray[np.int64], voiced: tuple[NDArray[np.bool_], NDArray[np.bool_]], axis: int,
    frame_rate: float, skip: NDArray[np.bool_] | None = None,
) -> list[tuple[int, int]]:
    """`sound_crossings` of one file (axis 0: the first), each widened to
    the ends of its sound (over the gaps between words), as
    `extra_stretches` widens its own; frames in `skip` are not judged."""
    gap = max(1, round(EXTRA_WORD_GAP_SECONDS * frame_rate))
    snap = round(EXTRA_SNAP_SECONDS * frame_rate)
    out = []
    frames = max(2, round(UNMATCHED_SECONDS * frame_rate))
    for low, high, _ in sound_crossings(path, voiced, axis, frames,
                                        max(1, round(UNMATCHED_GAP_SECONDS * frame_rate))):
        if skip is not None and skip[low:high].any():
            continue
        out.append(_to_sound_ends(voiced[axis], low, high, gap, snap))
    return out


EXTRA_ROUNDS = 3
"""Stretches of extra material crossed at most, each with a re-alignment."""


def _align_kept(
    mfcc1: NDArray[Any], mfcc2: NDArray[Any], keep_a: NDArray[np.bool_],
    keep_b: NDArray[np.bool_], leave_cost: float | None = None,
) -> tuple[NDArray[np.int64], Ends]:
    """The best path over the kept frames, mapped back to all frames, with
    straight runs across the frames left out; with `leave_cost`, its ends
    opened (`velkalign.alignment.ends`), and the frames they left out, counted over
    all frames."""
    rows, cols = np.flatnonzero(keep_a), np.flatnonzero(keep_b)
    kept_a = np.ascontiguousarray(mfcc1[:, keep_a])
    kept_b = np.ascontiguousarray(mfcc2[:, keep_b])
    inner, kept_ends = align_multiscale(kept_a, kept_b).path, Ends()
    if leave_cost is not None:
        inner, kept_ends = with_open_ends(kept_a, kept_b, inner, leave_cost)
    del kept_a, kept_b
    mapped = np.stack([rows[inner[:, 0]], cols[inner[:, 1]]], axis=1)
    # Material at the very start or end of a file: the path begins or ends
    # with a run across it.
    n, m = keep_a.size, keep_b.size
    i0, j0 = int(mapped[0, 0]), int(mapped[0, 1])
    i1, j1 = int(mapped[-1, 0]), int(mapped[-1, 1])
    head = [(0, j) for j in range(j0)] + [(i, j0) for i in range(i0)]
    tail = [(i1, j) for j in range(j1 + 1, m)] + [(i, m - 1) for i in range(i1 + 1, n)]
    whole = np.concatenate([np.array(head, dtype=np.int64).reshape(-1, 2), mapped,
                            np.array(tail, dtype=np.int64).reshape(-1, 2)])
    # The frames before the first kept frame matched, and after the last.
    first_a, first_b = rows[kept_ends.head_a], cols[kept_ends.head_b]
    last_a = rows[rows.size - 1 - kept_ends.tail_a]
    last_b = cols[cols.size - 1 - kept_ends.tail_b]
    ends = Ends(int(first_a) if kept_ends.head_a else 0, int(first_b) if kept_ends.head_b else 0,
                n - 1 - int(last_a) if kept_ends.tail_a else 0,
                m - 1 - int(last_b) if kept_ends.tail_b else 0)
    return _fill_gaps(whole), ends


def check_compatible(a: Features, b: Features) -> None:
    """Raise SettingsError unless the two feature sets were computed alike."""
    la, lb = a.layout(), b.layout()
    differ = [f"{key} {la[key]} vs {lb[key]}" for key in la if la[key] != lb[key]]
    if differ:
        raise SettingsError(
            "the two feature sets were computed with different settings: " + ", ".join(differ)
        )


def align_features(
    a: Features, b: Features, margin_seconds: float | None = None, *,
    cross_extra: bool = True, open_ends: bool = True,
) -> Alignment:
    """Align two feature sets computed with the same settings.

    Without `margin_seconds` the band is found by the multiscale alignment;
    with it, the band is the fixed one of that margin around the diagonal.
    Either way the result carries its bands and its diagnostics. With
    `cross_extra` (multiscale only) material one file has and the other
    lacks is crossed straight (`cross_extra_material`); with `open_ends`
    (multiscale only) material before or after what both files hold is
    left out at the ends (`velkalign.alignment.ends`).
    """
    check_compatible(a, b)
    if a.frames == 0 or b.frames == 0:
        raise AlignmentError("cannot align a signal without frames")
    delta = margin_to_delta(margin_seconds, a.frame_rate) if margin_seconds is not None else 0
    started = time.perf_counter()
    baseline = None
    costs: NDArray[np.float64] | None = None
    ends = None
    try:
        if margin_seconds is None:
            result = align_multiscale(a.mfcc, b.mfcc)
            path, starts, width = result.path, result.starts.astype(np.int64), result.width
            baseline = unrelated_cost(a.mfcc, b.mfcc)
            if open_ends:
                path, ends = with_open_ends(a.mfcc, b.mfcc, path, baseline)
            costs = path_cost(a.mfcc, b.mfcc, path)
            crossed = (cross_extra_material(a, b, path, baseline, costs, open_ends, ends)
                       if cross_extra else None)
            if crossed is not None:
                costs = None
                path, ends = crossed
                bounds, width = bands_from_extents(
                    *project_path(path, 1, a.frames, b.frames, EXTRA_BAND_RADIUS), b.frames)
                starts = bounds.astype(np.int64)
        else:
            pairs = velk.compute_best_path(a.mfcc, b.mfcc, delta)
            path = np.fromiter(itertools.chain.from_iterable(pairs), dtype=np.int64,
                               count=2 * len(pairs)).reshape(-1, 2)
            width = min(delta, b.frames)
            starts = band_starts(a.frames, b.frames, width)
    except ValueError as error:
        raise AlignmentError(f"velk could not align the signals: {error}") from error
    elapsed = time.perf_counter() - started
    diagnostics = _diagnose(a, b, path, starts, width, margin_seconds, baseline, costs,
                            cross_extra)
    if ends is not None and ends.any:
        found = left_out_stretches(ends, (a.frames, b.frames), a.frame_rate, UNMATCHED_SECONDS,
                                   (diagnostics.unmatched_a, diagnostics.unmatched_b))
        diagnostics = replace(diagnostics, unmatched_a=found[0], unmatched_b=found[1])
    return Alignment(
        path=path,
        time_map=time_map_from_path(path, a.frames, a.sample_rate, a.hop_length, a.mfcc, b.mfcc,
                                    ends),
        frames_a=a.frames,
        frames_b=b.frames,
        delta=width,
        margin_seconds=float(margin_seconds) if margin_seconds is not None else None,
        sample_rate=a.sample_rate,
        hop_length=a.hop_length,
        seconds=elapsed,
        source_a=a.source,
        source_b=b.source,
        starts=starts,
        diagnostics=diagnostics,
        normalization=a.normalization,
    )


def _diagnose(
    a: Features,
    b: Features,
    path: NDArray[np.int64],
    starts: NDArray[np.int64],
    width: int,
    margin_seconds: float | None,
    baseline: float | None = None,
    costs: NDArray[np.float64] | None = None,
    crossings: bool = True,
) -> Diagnostics:
    if baseline is None:
        baseline = unrelated_cost(a.mfcc, b.mfcc)
    figures = measure(a.mfcc, b.mfcc, path, starts, width, a.frame_rate, a.n_mels,
                      (a.level, b.level), baseline, costs)
    if not crossings:
        # Extra material is not crossed here (text mode reads it its own way).
        figures = replace(figures, crossed_in_sound_a=(), crossed_in_sound_b=())
    drift = None
    if margin_seconds is not None and width < b.frames:
        # Whether the fixed band held the best path is told by the path
        # found without it: how far it strays from the diagonal (to suggest
        # a margin that holds it), and whether it is better outside.
        free = align_multiscale(a.mfcc, b.mfcc).path
        drift = float(np.max(np.abs(free[:, 1] - free[:, 0] * (b.frames / a.frames))))
        drift /= a.frame_rate
        figures = replace(figures, better_path_outside=band_cut_off(
            a.mfcc, b.mfcc, path, free, starts, width))
    names = (os.path.basename(a.source), os.path.basename(b.source))
    return replace(figures, warnings=warnings_for(figures, margin_seconds, names, drift))
