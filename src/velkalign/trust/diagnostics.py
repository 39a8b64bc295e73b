"""How far an alignment can be trusted, and what to do when it cannot.

A banded DTW finds the best path inside its bands, and says nothing when
the true path lies outside them: the path then runs along the band's edge,
pressed against the limit it was given. So every alignment is measured:

- edge_fraction, longest_edge_run: the share of path cells within
  `EDGE_FRAMES` frames of an edge of their band, and the longest stretch of
  consecutive such cells. An edge that is also the edge of the matrix
  (the first or last frame of the second signal) does not count: the path
  cannot be cut off there.
- mean_cost: the mean cosine cost of the path's cells (0 for identical
  frames, 1 for unrelated ones); two recordings of the same material stay
  well below unrelated ones.
- length_ratio: the shorter signal's length over the longer one's. DTW maps
  start to start and end to end; when one file is a small part of the
  other, most of the longer one has no counterpart.
- better_path_outside (fixed band only): whether the path the multiscale
  alignment finds without the band costs less and runs outside the band.
  A band can cut the true path off without the path pressing on its edge:
  the best path left inside may take another route, a few frames from the
  edge, through wrong matches; this tells that case apart.
- voiced_fraction_a, voiced_fraction_b: the share of frames that carry
  sound (a mean mel level within `VOICED_RANGE_DB` of the file's loudest
  moment). Nearly silent files have nothing to align.
- crossed_in_sound_a, crossed_in_sound_b: stretches of one file the path
  crosses straight while the other file's held frames are sound, not a
  pause: material without counterpart crossed in the middle of the other
  file's speech, which pairs that speech with the material's edge.

Each problem becomes a warning: one sentence naming it and what to do.
"""
from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..alignment.bands import edge_distances
from ..alignment.costs import PATH_CHUNK, path_cost

MATCH_WARN = 0.9
"""A match ratio above this means the files do not hold the same material:
on the labelled cases of benchmarks/trust.py, right maps reached at most
0.82 (a neural voice under noise), unrelated pairs at least 0.98."""
STEEP_RATIO = 4.5
STEEP_SECONDS = 0.5
"""A path that runs STEEP_RATIO times as fast as the diagonal over
STEEP_SECONDS of sound in both files maps speech onto different speech. On
the labelled cases of benchmarks/trust.py right maps reached at most 3.9
(across a deleted sentence) and 2.4 (a neural voice against another voice);
a sentence inserted into one file, which put the next start 4.5 s off, 5.5."""

UNMATCHED_SECONDS = 1.0
"""A straight run of the path this long is reported as material without a
counterpart (shorter ones are the pauses of two readings differing)."""
UNMATCHED_GAP_SECONDS = 0.1
"""Straight runs this close together count as one (a path crossing extra
material takes a diagonal step now and then)."""

EDGE_FRAMES = 2
"""A path cell this close to a band edge (in frames) runs along the edge."""
EDGE_RUN_WARN_FRAMES = 10
"""A stretch of this many path cells along an edge means the band cut the path off."""
SHORT_RATIO = 0.5
"""Below this length ratio one file is taken to be an excerpt of the other."""
VOICED_RANGE_DB = 35.0
VOICED_WARN = 0.05
"""A file with sound in fewer of its frames than this is taken to be nearly silent."""


@dataclass(frozen=True)
class Diagnostics:
    edge_fraction: float
    longest_edge_run: int
    """In path cells (each about one frame)."""
    longest_edge_run_seconds: float
    longest_edge_run_at: float
    """Time in the first signal where that stretch begins (seconds)."""
    mean_cost: float
    length_ratio: float
    voiced_fraction_a: float
    voiced_fraction_b: float
    max_drift_seconds: float
    """Largest distance of the path from the proportional diagonal, in seconds."""
    match_ratio: float = 0.0
    """Mean cost of the path over that of the best path against the second
    file turned half its length around (an unrelated baseline of the same
    sounds): well below 1 for recordings of the same material, about 1 for
    unrelated ones (see `MATCH_WARN`)."""
    fastest_ratio: float = 1.0
    """The largest speed of the path against the proportional diagonal over
    `STEEP_SECONDS` of sound in both files (either way: 3 means one file
    runs three times as fast as the other there, for its whole length)."""
    fastest_at: float = 0.0
    """Where (seconds in the first file) that stretch begins."""
    unmatched_a: tuple[tuple[float, float], ...] = ()
    """Stretches of the first file (start, end seconds) that the path runs
    straight across while it holds one moment of the second: material the
    second file does not have (a passage, music, a long pause of its own)."""
    unmatched_b: tuple[tuple[float, float], ...] = ()
    """The same for the second file."""
    crossed_in_sound_a: tuple[tuple[float, float, float], ...] = ()
    """Stretches of the first file (start, end seconds) that the path
    crosses straight for a second or more while it holds a moment of sound
    of the second (its time, the third figure): material without
    counterpart crossed where the other file does not pause (see
    `sound_crossings`)."""
    crossed_in_sound_b: tuple[tuple[float, float, float], ...] = ()
    """The same for the second file (the third figure: a time in the first)."""
    better_path_outside: bool = False
    """Fixed band only: a path found without the band costs less and leaves it,
    so the band cut the best path off (see `band_cut_off`)."""
    warnings: tuple[str, ...] = ()

    @property
    def trusted(self) -> bool:
        return not self.warnings

    def record(self) -> dict[str, Any]:
        """The diagnostics as plain JSON values."""
        out = asdict(self)
        out["warnings"] = list(self.warnings)
        for key, value in out.items():
            if isinstance(value, float):
                out[key] = round(value, 6)
        return out




def voiced_frames(mfcc: NDArray[np.floating[Any]], n_mels: int) -> NDArray[np.bool_]:
    """Frames whose mean mel level lies within VOICED_RANGE_DB of the file's loud frames.

    The 0th coefficient of an orthonormal DCT is sqrt(n_mels) times the
    mean of the mel levels in dB. The file's loud level is the highest
    level that three frames in a row reach, so that a single click does
    not set it, while a file with sound in very few frames still has one.
    """
    if mfcc.shape[1] == 0:
        return np.zeros(0, dtype=bool)
    return voiced_levels(mfcc[0].astype(np.float64) / math.sqrt(n_mels))


def voiced_levels(level: NDArray[np.floating[Any]]) -> NDArray[np.bool_]:
    """`voiced_frames` from each frame's mean mel level in dB (`Features.level`)."""
    level = np.asarray(level, dtype=np.float64)
    if level.size == 0:
        return np.zeros(0, dtype=bool)
    if level.size >= 3:
        held = np.minimum(np.minimum(level[:-2], level[1:-1]), level[2:])
        loud = float(np.max(held))
    else:
        loud = float(np.min(level))
    voiced: NDArray[np.bool_] = level > loud - VOICED_RANGE_DB
    return voiced


def longest_run(mask: NDArray[np.bool_]) -> tuple[int, int]:
    """Length and first index of the longest stretch of True (0, 0 when none)."""
    if not mask.any():
        return 0, 0
    padded = np.concatenate(([False], mask, [False])).astype(np.int8)
    change = np.flatnonzero(np.diff(padded))
    begins, ends = change[::2], change[1::2]
    best = int(np.argmax(ends - begins))
    return int(ends[best] - begins[best]), int(begins[best])


def measure(
    mfcc1: NDArray[np.floating[Any]],
    mfcc2: NDArray[np.floating[Any]],
    path: NDArray[np.int64],
    starts: NDArray[np.integer[Any]],
    width: int,
    frame_rate: float,
    n_mels: int,
    levels: tuple[NDArray[np.floating[Any]] | None, NDArray[np.floating[Any]] | None],
    baseline: float,
    costs: NDArray[np.float64] | None = None,
) -> Diagnostics:
    """Every figure of `Diagnostics` for one path, without the warnings.

    `levels` are the files' frame levels (`Features.level`) where the
    coefficients were normalised; without them the 0th coefficient tells
    the level (raw MFCCs). `baseline` is `unrelated_cost` and `costs` the
    path's `path_cost`, where they are known."""
    if costs is None:
        costs = path_cost(mfcc1, mfcc2, path)
    mean = float(np.mean(costs))
    n, m = mfcc1.shape[1], mfcc2.shape[1]
    # The per-cell figures a slice of the path at a time: each whole-path
    # temporary of a 3-hour pair is some 9 MB, and they add up.
    bands = np.asarray(starts, dtype=np.uint32)
    near = np.empty(len(path), dtype=bool)
    drift = 0.0
    for begin in range(0, len(path), PATH_CHUNK):
        cells = path[begin:begin + PATH_CHUNK]
        left, right = edge_distances(cells, bands, width, m)
        near[begin:begin + PATH_CHUNK] = np.minimum(left, right) < EDGE_FRAMES
        drift = max(drift, float(np.max(np.abs(cells[:, 1] - cells[:, 0] * (m / n)))))
    run, at = longest_run(near)
    voiced_a = voiced_levels(levels[0]) if levels[0] is not None else voiced_frames(mfcc1, n_mels)
    voiced_b = voiced_levels(levels[1]) if levels[1] is not None else voiced_frames(mfcc2, n_mels)
    fastest, fastest_at = fastest_stretch(path, voiced_a, voiced_b,
                                          max(1, round(STEEP_SECONDS * frame_rate)))
    frames = max(2, round(UNMATCHED_SECONDS * frame_rate))
    gap = max(1, round(UNMATCHED_GAP_SECONDS * frame_rate))
    return Diagnostics(
        edge_fraction=float(np.mean(near)),
        longest_edge_run=run,
        longest_edge_run_seconds=run / frame_rate,
        longest_edge_run_at=float(path[at, 0]) / frame_rate if run else 0.0,
        mean_cost=mean,
        length_ratio=min(n, m) / max(n, m),
        voiced_fraction_a=float(np.mean(voiced_a)),
        voiced_fraction_b=float(np.mean(voiced_b)),
        max_drift_seconds=drift / frame_rate,
        match_ratio=match_ratio(mfcc1, mfcc2, path, baseline, mean),
        fastest_ratio=fastest,
        fastest_at=fastest_at / frame_rate,
        unmatched_a=unmatched_stretches(path, 0, frame_rate),
        unmatched_b=unmatched_stretches(path, 1, frame_rate),
        crossed_in_sound_a=_in_seconds(sound_crossings(path, (voiced_a, voiced_b), 0, frames,
                                                       gap), frame_rate),
        crossed_in_sound_b=_in_seconds(sound_crossings(path, (voiced_a, voiced_b), 1, frames,
                                                       gap), frame_rate),
    )


def _in_seconds(crossings: list[tuple[int, int, int]], frame_rate: float
                ) -> tuple[tuple[float, float, float], ...]:
    return tuple((low / frame_rate, high / frame_rate, held / frame_rate)
                 for low, high, held in crossings)


def match_ratio(
    mfcc1: NDArray[np.floating[Any]], mfcc2: NDArray[np.floating[Any]], path: NDArray[np.int64],
    baseline: float,
    mean_cost: float | None = None,
) -> float:
    """The path's mean cost (given, or measured here) over `baseline`, the
    pair's `unrelated_cost`, which the alignment measured."""
    cost = float(np.mean(path_cost(mfcc1, mfcc2, path))) if mean_cost is None else mean_cost
    return cost / baseline if baseline > 0 else 1.0


def _long_runs(path: NDArray[np.int64], axis: int, frames: int) -> NDArray[np.bool_]:
    """Path cells in a straight run of at least `frames` cells along which
    the other coordinate stays put (the run's first cell excepted)."""
    held = path[:, 1 - axis]
    # Where the held coordinate changes, from a comparison (a byte a cell)
    # rather than the differences (eight).
    change = np.flatnonzero(held[1:] != held[:-1])
    change += 1
    bounds = np.concatenate(([0], change, [held.size]))
    del change
    lengths = np.diff(bounds)
    inside = np.repeat(lengths >= frames, lengths)
    first = np.zeros(held.size, dtype=bool)
    first[bounds[:-1]] = True
    return inside & ~first


def unmatched_stretches(
    path: NDArray[np.int64], axis: int, frame_rate: float
) -> tuple[tuple[float, float], ...]:
    """Stretches of one file (axis 0: the first) the path crosses in straight
    runs while the other file stays put, as (start, end) seconds."""
    moving = path[_long_runs(path, axis, max(2, round(0.05 * frame_rate))), axis]
    if moving.size == 0:
        return ()
    gap = max(1, round(UNMATCHED_GAP_SECONDS * frame_rate))
    breaks = np.flatnonzero(np.diff(moving) > gap)
    starts = np.concatenate(([moving[0]], moving[breaks + 1]))
    ends = np.concatenate((moving[breaks], [moving[-1]]))
    keep = (ends - starts + 1) >= UNMATCHED_SECONDS * frame_rate
    return tuple((float(a - 1) / frame_rate if a > 0 else 0.0, float(b + 1) / frame_rate)
                 for a, b in zip(starts[keep], ends[keep]))


def sound_crossings(
    path: NDArray[np.int64], voiced: tuple[NDArray[np.bool_], NDArray[np.bool_]], axis: int,
    frames: int, gap: int = 1,
) -> list[tuple[int, int, int]]:
    """Stretches [start, end) of one file (axis 0: the first) that the path
    crosses straight for `frames` or more, mostly sound, while the other
    file's held frames are mostly sound, with the first held frame:
    material without counterpart crossed at a moment of the other file's
    sound instead of in its pause, which pairs that sound with the
    material's edge. As in `unmatched_stretches`, straight runs of 0.05 s
    (here: `frames` / 20) or more less than `gap` frames apart count as one
    crossing (a path crossing extra material in steps)."""
    runs = _long_runs(path, axis, max(2, frames // 20))
    if not runs.any():
        return []
    mine, other = voiced[axis], voiced[1 - axis]
    cells = np.flatnonzero(runs)
    moving = path[cells, axis]
    out = []
    for piece in np.split(cells, np.flatnonzero(np.diff(moving) > gap) + 1):
        low, high = int(path[piece[0], axis]), int(path[piece[-1], axis]) + 1
        if high - low < frames:
            continue
        # np.unique's own steps: np.unique itself imports numpy.ma (some 7 ms).
        held = np.sort(path[piece, 1 - axis])
        held = held[np.concatenate(([True], held[1:] != held[:-1]))]
        if np.mean(other[held]) >= 0.5 and np.mean(mine[low:high]) >= 0.5:
            out.append((low, high, int(held[0])))
    return out


def fastest_stretch(
    path: NDArray[np.int64], voiced_a: NDArray[np.bool_], voiced_b: NDArray[np.bool_],
    frames: int,
) -> tuple[float, int]:
    """The path's largest speed against the diagonal over `frames` frames of
    sound in both files, and the first-file frame where it begins.

    Taken both ways: `frames` frames of one file against the other file's
    frames they map to. A stretch counts only where at least half of the
    frames on both sides carry sound. A straight run of `frames` or more
    (material of one file held against one frame of the other: an inserted
    or deleted passage, a pause only one file has) is taken out first, with
    the frames it crosses: such a run skips what has no counterpart, it
    does not map speech onto other speech.
    """
    n, m = voiced_a.size, voiced_b.size
    runs_a, runs_b = _long_runs(path, 0, frames), _long_runs(path, 1, frames)
    # Each file's axis without the frames the runs crossed.
    crossed_a = np.zeros(n, dtype=bool)
    crossed_a[path[runs_a, 0]] = True
    crossed_b = np.zeros(m, dtype=bool)
    crossed_b[path[runs_b, 1]] = True
    runs_a |= runs_b
    kept = ~runs_a
    del runs_a, runs_b
    axes = []
    # Positions and the cells' positions in 32 bits (frame counts are far
    # below 2**31): half the bytes of a 3-hour path's per-frame and per-cell arrays.
    for crossed, voiced in ((crossed_a, voiced_a), (crossed_b, voiced_b)):
        position = np.cumsum(~crossed, dtype=np.int32)
        position -= 1
        axes.append((position, voiced[~crossed], int(np.count_nonzero(~crossed))))
    (pos_a, va, na), (pos_b, vb, nb) = axes
    # The kept cells' positions on the two shortened axes, one column each
    # (no copy of the kept path cells themselves).
    cells = (pos_a[path[kept, 0]], pos_b[path[kept, 1]])
    del kept, axes, pos_b
    best, where = 1.0, 0
    for axis, vr, vc, count, slope in ((0, va, vb, na, nb / max(na, 1)),
                                       (1, vb, va, nb, na / max(nb, 1))):
        if count <= frames or slope <= 0:
            continue
        # The values as int64, the extents' own type (np.minimum.at takes
        # its slow path for any other).
        rows, cols = cells[axis], cells[1 - axis].astype(np.int64)
        first = np.full(count, np.iinfo(np.int64).max)
        last = np.full(count, -1, dtype=np.int64)
        np.minimum.at(first, rows, cols)
        np.maximum.at(last, rows, cols)
        del rows, cols
        # Rows left without cells take their neighbours' extents.
        # In place where the values allow: a 3-hour pair's per-frame arrays
        # are some 9 MB each, and a dozen of them were alive at once.
        np.minimum.accumulate(first[::-1], out=first[::-1])
        np.maximum.accumulate(last, out=last)
        cum_r, cum_c = _running_count(vr), _running_count(vc)
        # Each stretch's figures a slice of the stretches at a time (each
        # stretch's own: the same values), its first fastest one kept.
        top, k = -np.inf, 0
        for low in range(0, count - frames, STRETCH_CHUNK):
            high = min(low + STRETCH_CHUNK, count - frames)
            begin = first[low:high]
            end = np.maximum(last[low + frames:high + frames], begin)
            span = end - begin
            span += 1
            sound_r = cum_r[low + frames:high + frames] - cum_r[low:high]
            quiet = sound_r / frames < 0.5
            end += 1
            np.minimum(end, cum_c.size - 1, out=end)
            sound_c = cum_c[end]
            sound_c -= cum_c[begin]
            quiet |= sound_c / span < 0.5
            speed = span / (frames * slope)
            speed[quiet] = 0.0
            at = int(np.argmax(speed))
            if speed[at] > top:
                top, k = float(speed[at]), low + at
        del last, cum_r, cum_c
        if top > best:
            best = top
            at_a = k if axis == 0 else int(first[k])
            where = int(np.searchsorted(pos_a, at_a))
    return best, where


# Stretches whose figures fastest_stretch takes at a time.
STRETCH_CHUNK = 1 << 16


def _running_count(flags: NDArray[np.bool_]) -> NDArray[np.signedinteger[Any]]:
    """0 and the running count of the true flags, in 32 bits where they fit,
    a slice at a time (NumPy's cumsum converts all of its input first)."""
    out = np.zeros(flags.size + 1, dtype=np.int32 if flags.size < 1 << 31 else np.int64)
    for begin in range(0, flags.size, STRETCH_CHUNK):
        part = out[begin + 1:begin + 1 + STRETCH_CHUNK]
        np.cumsum(flags[begin:begin + STRETCH_CHUNK], out=part)
        part += out[begin]
    return out


def band_cut_off(
    mfcc1: NDArray[np.floating[Any]],
    mfcc2: NDArray[np.floating[Any]],
    path: NDArray[np.int64],
    free: NDArray[np.int64],
    starts: NDArray[np.integer[Any]],
    width: int,
) -> bool:
    """Whether `free`, a path found without the band, beats `path` outside the band.

    Within the band the banded DTW finds the least total cost, so a path
    that costs less (beyond rounding) and leaves the band shows that the
    band cut the best path off.
    """
    begin = np.asarray(starts, dtype=np.int64)[free[:, 0]]
    outside = (free[:, 1] < begin) | (free[:, 1] >= begin + width)
    if not outside.any():
        return False
    banded = float(np.sum(path_cost(mfcc1, mfcc2, path)))
    unbanded = float(np.sum(path_cost(mfcc1, mfcc2, free)))
    return unbanded < banded - 1e-9 * max(1.0, abs(banded))


def suggested_margin(drift_seconds: float) -> float:
    """A fixed margin that holds a path straying `drift_seconds` from the diagonal."""
    return float(math.ceil(drift_seconds + 0.5))


def warnings_for(
    diagnostics: Diagnostics,
    margin_seconds: float | None,
    names: tuple[str, str] = ("the first file", "the second file"),
    drift_seconds: float | None = None,
) -> tuple[str, ...]:
    """The warnings an alignment's figures call for, each one line.

    `margin_seconds` is the fixed band's margin, or None for the multiscale
    alignment. `drift_seconds` is the drift of a path found without that
    band (for a fixed band that was too narrow), used to suggest a margin.
    """
    d = diagnostics
    out: list[str] = []
    along_edge = d.longest_edge_run >= EDGE_RUN_WARN_FRAMES
    if along_edge or (margin_seconds is not None and d.better_path_outside):
        where = (f"the path runs along the edge of its band for {d.longest_edge_run_seconds:.2f} s "
                 f"from {d.longest_edge_run_at:.2f} s ({d.edge_fraction:.0%} of the path)")
        if not along_edge:
            where = "a better path runs outside the band"
        if margin_seconds is not None:
            advice = "leave out --margin to let velkalign find the band"
            if drift_seconds is not None and suggested_margin(drift_seconds) > margin_seconds:
                advice = (f"the drift reaches {drift_seconds:.1f} s: try --margin "
                          f"{suggested_margin(drift_seconds):g}, or {advice}")
            out.append(f"margin {margin_seconds:g} s is too narrow: {where}; {advice}")
        else:
            advice = (f"try a fixed band wide enough for the drift, --margin "
                      f"{suggested_margin(d.max_drift_seconds + 1.0):g}")
            out.append(f"the alignment may be wrong where {where}; {advice}")
    if d.length_ratio < SHORT_RATIO:
        out.append(
            f"one file is only {d.length_ratio:.0%} as long as the other: the alignment maps "
            "start to start and end to end, so if one is an excerpt of the other, cut the "
            "longer one to the matching part first"
        )
    # A band that cut the path off explains a poor match by itself.
    if out:
        pass
    elif d.match_ratio > MATCH_WARN:
        out.append(
            f"the two files do not seem to hold the same material: the best path costs "
            f"{d.match_ratio:.0%} of what {names[1]} turned half its length around costs "
            "against the first (right maps stay below 85%); check that these are the right "
            "two files, and that they are not silence or noise"
        )
    elif d.crossed_in_sound_a or d.crossed_in_sound_b:
        crossings = ([(held, end - start, names[1], names[0]) for start, end, held
                      in d.crossed_in_sound_b]
                     + [(start, end - start, names[0], names[1]) for start, end, _
                        in d.crossed_in_sound_a])
        at, length, crossed, holder = min(crossings)
        out.append(
            f"the map is probably wrong near {at:.2f} s of {names[0]}: there the path crosses "
            f"{length:.1f} s of {crossed}'s sound straight while {holder} has sound, not a "
            "pause; if a passage was inserted there, align the parts before and after it "
            "separately"
        )
    elif d.fastest_ratio >= STEEP_RATIO:
        out.append(
            f"the map is probably wrong near {d.fastest_at:.2f} s of {names[0]}: there one file "
            f"runs {d.fastest_ratio:.1f} times as fast as the other over "
            f"{STEEP_SECONDS:g} s of sound in both; if a passage was inserted or left out "
            "there, or the files hold different takes, align the matching parts separately"
        )
    for name, fraction in ((names[0], d.voiced_fraction_a), (names[1], d.voiced_fraction_b)):
        if fraction < VOICED_WARN:
            out.append(
                f"{name} has sound in only {fraction:.0%} of its frames: a nearly silent "
                "recording cannot be aligned meaningfully; check that it is the right file"
            )
    return tuple(out)
