"""A transcript against its recording: where every fragment (and word) is spoken.

The text is spoken by a synthesizer (`velkalign.inputs.synthesis`), which says
where each fragment and word lies in its own speech. The synthetic speech
and the recording become features with the same code and settings, the
synthetic speech is aligned to the recording by the multiscale alignment,
and every boundary is carried through the path into the recording.
`velkalign.pipeline.align_text` runs those steps from the files; this
module aligns from the two feature sets on (`align_speech`).

Reading a boundary through the path: a boundary of the synthetic speech
lies at a frame of it, and the path pairs that frame with a run of frames
of the recording. A fragment's begin is read where its first frame's run
begins in the recording and its end where its last frame's run ends
("runs"; the time map's midpoints, "midpoints", are the other choice the
benchmark measures, a little worse on the neural voice's recordings).
Where the recording pauses longer than the synthetic speech, the pause is
mostly paired with the synthetic pause frames between the fragments, so
the speech's own frames stay with the speech. Where the path gives such a
pause to a frame at a fragment's edge instead, "runs" would end the
fragment past the pause, in the next one's sound; the default reading,
"pauses" (`BOUNDARY_READING`, `beside_pauses`), then puts the end at the
last sound before the pause and the next begin at the first sound after.

Both feature sets are extracted raw and then normalised as the settings'
`FeatureSettings.normalization` says (`TEXT_FEATURES` unless the caller
chooses), once the recording's raw coefficients have told where it sounds.

Trust at the fragment level: each fragment's score is one less the ratio
of its frames' cosine cost along the path to their cost against the
recording `SHIFT` seconds away (near 1 where the path found the fragment's
own sound, near 0 where any stretch fits as well). The text and the
recording disagree (`disagreements`) when the whole text fits the
recording hardly better than an unrelated baseline of the same sounds (the
alignment's `match_ratio`: another chapter, another language), when fragments are squeezed far below the
reader's usual pace (missing from the recording), or stretched far above
it, or a long stretch of sound (`sounding_frames`) lies between two
fragments or before the first or after the last (missing from the text, a
preface, music).
"""
from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..errors import SettingsError
from ..features.mfcc import FeatureSettings, Features, dct_matrix
from ..inputs.synthesis import SyntheticSpeech
from ..inputs.transcripts import Transcript
from ..trust.diagnostics import STEEP_SECONDS, Diagnostics, voiced_levels, warnings_for
from .align import Alignment, align_features
from .costs import path_cost
from .multiscale import path_extents

BOUNDARY_READINGS = ("pauses", "runs", "midpoints")
BOUNDARY_READING = "pauses"

PAUSE_SECONDS = 0.2
"""Silence of the recording this long, met in the run of a fragment's first or
last frame, is a pause the fragment is on one side of (a gap between words
inside a sentence stays below it)."""
EDGE_SECONDS = 0.5
"""How near a fragment's edge, in its synthetic speech, a pause paired with its
frames puts the boundary on the pause's other side. On the neural voice's
hesitating recordings the pause lay 0.16 s before the fragment's end; on
espeak-ng speech without pauses between fragments (tests/text) up to 0.38 s.
The benchmark's other recordings read the same with 0.2 and 0.5 s: there the
synthetic pauses between fragments take the recording's."""

TEXT_FEATURES = FeatureSettings(normalization="mean+deltas")
"""The features a text is aligned on unless the caller gives others. Measured on
benchmarks/text.py's recordings with known truth: each coefficient less its file
mean, with slopes, gave the best sentence boundaries on the neural voice's
recordings (clean, reverberant, hesitating) and ties on espeak-ng's; dividing by
the spread as well ("meanvar", the time map's default) doubled the errors on the
reverberant recording (max 0.2 s to above 0.5 s). A synthetic voice and a person
differ by a nearly constant colouring of the spectrum, which the mean removes;
their spreads differ for reasons (reverb, expressiveness) that are no colouring."""

MATCH_RATIO = 0.93
"""The alignment's `match_ratio` (its mean cost over an unrelated baseline of the
same sounds, the recording turned half its length around) above which the text is
not the recording's. On benchmarks/text.py --trust with `TEXT_FEATURES`: matching
recordings 0.29 (espeak-ng voices) and 0.76 to 0.83 (a neural voice, also with
reverb and noise); a recording that lacks lines or has lines the text lacks 0.46
to 0.87 (warned of by the fragments instead); another text 0.99 to 1.11, the same
text reordered by half 2.45 (it fits the turned baseline)."""
ERRATIC_PACE = 0.25
"""The standard deviation of the fragments' log pace above which text and recording
differ: 0.12 to 0.13 on matching recordings of the benchmark (readers whose pace
varies by 0.8 to 1.3 times)."""
ERRATIC_FRAGMENTS = 5
ODD_PACE = 0.45
"""A fragment whose log pace lies this far from the median (1.57 times faster or
slower than the reader's usual pace) is squeezed or stretched."""
UNSPOKEN_SECONDS = 3.0
"""Sound this much longer than the synthetic pause it is paired with is not in the text."""
ODD_SECONDS = 3.0
"""Squeezed or stretched fragments over this much of the text's speech in a row are warned of."""


@dataclass(frozen=True)
class Word:
    text: str
    begin: float
    end: float
    """Seconds in the recording."""


@dataclass(frozen=True)
class Fragment:
    index: int
    text: str
    """As written in the transcript."""
    begin: float
    end: float
    """Seconds in the recording."""
    score: float
    """How well the fragment's speech matches the recording there: 1 is best, 0 unrelated."""
    words: tuple[Word, ...] = ()
    identifier: str | None = None
    """A subtitle cue's number or identifier."""


# Arrays inside (the alignment's): compared and hashed by identity.
@dataclass(frozen=True, eq=False)
class TextAlignment:
    fragments: tuple[Fragment, ...]
    recording: str
    transcript: str
    kind: str
    """How the transcript was cut: "lines", "sentences", "paragraphs", "srt", "vtt"."""
    language: str
    synthesizer: str
    voice: str
    settings: FeatureSettings
    duration: float
    """Seconds of the recording."""
    warnings: tuple[str, ...]
    alignment: Alignment = field(repr=False)
    """The synthetic speech (first) against the recording (second)."""

    @property
    def words(self) -> bool:
        return any(fragment.words for fragment in self.fragments)


def align_speech(
    transcript: Transcript,
    speech: SyntheticSpeech,
    features: list[Features],
    *,
    sound: NDArray[np.bool_],
    settings: FeatureSettings,
    words: bool = False,
    reading: str | None = None,
) -> TextAlignment:
    """The alignment step of `align_text`, from the two feature sets on:
    `features` holds the synthetic speech's and the recording's, both
    normalised as `settings.normalization` says, and is emptied once their
    frames have been read, so that where the caller holds them nowhere else
    they are freed there; `sound` is the recording's `sounding_frames`, read
    from its raw coefficients."""
    reading = reading or BOUNDARY_READING
    if reading not in BOUNDARY_READINGS:
        raise SettingsError(f"unknown boundary reading {reading!r}")
    a, b = features
    # The text has its own reading of material the other side lacks (the
    # synthetic pauses take the recording's, and `disagreements` names what
    # is missing), so the path is not re-aligned around such material, and
    # its ends stay where the text and the recording begin and end.
    alignment = align_features(a, b, cross_extra=False, open_ends=False)
    diagnostics = alignment.diagnostics
    assert diagnostics is not None
    cost = path_cost(a.mfcc, b.mfcc, alignment.path)
    shifted = shifted_cost(a.mfcc, b.mfcc, alignment.path, alignment.frame_rate)
    recording, duration = b.source, b.duration
    features.clear()
    del a, b
    # The per-cell costs go once read row by row.
    rows = _Rows(alignment, cost, shifted)
    del cost, shifted
    spans = [rows.span(span.begin, span.end, reading) for span in speech.fragments]
    if reading == "pauses":
        spans = beside_pauses([(rows.frame(span.begin), rows.frame(span.end))
                               for span in speech.fragments], rows.lo, rows.hi, sound,
                              alignment.frame_rate)
    fragments = []
    for number, (piece, span) in enumerate(zip(transcript.fragments, speech.fragments)):
        begin, end = spans[number]
        spoken_words: tuple[Word, ...] = ()
        if words:
            spoken_words = tuple(Word(w.text, *_within(rows.span(w.begin, w.end, reading),
                                                       begin, end))
                                 for w in span.words)
        fragments.append(Fragment(number, piece.text, begin, end,
                                  rows.score(span.begin, span.end), spoken_words,
                                  piece.identifier))
    found = (disagreements(fragments, speech, sound, alignment.frame_rate)
             if diagnostics.match_ratio <= MATCH_RATIO else [])
    warnings = text_warnings(diagnostics, os.path.basename(recording), found)
    return TextAlignment(
        fragments=tuple(fragments), recording=recording, transcript=transcript.source,
        kind=transcript.kind, language=speech.language, synthesizer=speech.synthesizer,
        voice=speech.voice, settings=settings, duration=duration, warnings=warnings,
        alignment=alignment,
    )


COVER_SECONDS = 2.0
"""A fragment warning whose stretch of the synthetic speech lies this close to
where the map runs too fast speaks for that place (the map's stretch begins up
to `STEEP_SECONDS` before what it crosses)."""
assert COVER_SECONDS >= STEEP_SECONDS


SHIFT = 2.0
"""Seconds either side of the path where a fragment's frames meet other sound."""


def shifted_cost(a: NDArray[np.floating[Any]], b: NDArray[np.floating[Any]],
                 path: NDArray[np.int64], frame_rate: float) -> NDArray[np.float64]:
    """For every path cell, the mean cost of its synthetic frame against the
    recording SHIFT seconds before and after the cell (clamped to the recording)."""
    shift = max(1, int(round(SHIFT * frame_rate)))
    m = b.shape[1]
    out = np.zeros(len(path))
    # The moved cells a slice of the path at a time: a copy of a 3-hour
    # path is some 20 MB.
    for begin in range(0, len(path), SHIFT_CHUNK):
        cells = path[begin:begin + SHIFT_CHUNK]
        for sign in (-1, 1):
            moved = cells.copy()
            moved[:, 1] = np.clip(moved[:, 1] + sign * shift, 0, m - 1)
            out[begin:begin + SHIFT_CHUNK] += path_cost(a, b, moved)
    out /= 2
    return out


# Path cells moved at a time by shifted_cost.
SHIFT_CHUNK = 1 << 16


def _within(span: tuple[float, float], begin: float, end: float) -> tuple[float, float]:
    """A word's span kept inside its fragment's."""
    low = min(max(span[0], begin), end)
    return low, min(max(span[1], low), end)


def _silences(sound: NDArray[np.bool_], least: int) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """First and one-past-last frame of every silence of `least` frames or more."""
    padded = np.concatenate(([False], ~sound, [False])).astype(np.int8)
    change = np.flatnonzero(np.diff(padded))
    begins, ends = change[::2], change[1::2]
    keep = ends - begins >= least
    return begins[keep], ends[keep]


def beside_pauses(rows: Sequence[tuple[int, int]], lo: NDArray[np.int64],
                  hi: NDArray[np.int64], sound: NDArray[np.bool_],
                  frame_rate: float) -> list[tuple[float, float]]:
    """The fragments' spans (seconds) with each boundary on its side of a pause.

    `rows` holds each fragment's first and last synthetic frame; `lo` and
    `hi` the first and last recording frame the path pairs with each
    synthetic frame. Between two fragments the synthetic speech has a pause
    of its own, which the path pairs with the recording's. Where it pairs it
    with next to nothing (`PAUSE_SECONDS` at most), the recording's pause went
    to one of the fragments' own frames: one synthetic frame paired with all
    of a pause. When that frame lies in the last `EDGE_SECONDS` of the first
    fragment, the path has carried that fragment's final sound past the
    pause, into the first sound of the next: the fragment ends where the
    pause begins (its last sound), and the next begins where it ends (its
    first sound) if mapped later. The same, the other way round, when the
    frame lies in the first `EDGE_SECONDS` of the second fragment. A pause
    inside a fragment (a hesitation) is paired with the synthetic frames
    around it, which the edges do not reach on fragments of more than twice
    `EDGE_SECONDS`, and leaves the synthetic pause between fragments its own.
    """
    reach = max(1, int(round(PAUSE_SECONDS * frame_rate)))
    edge = max(1, int(round(EDGE_SECONDS * frame_rate)))
    begins, ends = _silences(sound, reach)

    def pauses_in(low: int, high: int) -> list[tuple[int, int]]:
        # The pauses of which the recording frames low to high hold `reach` or more.
        k = int(np.searchsorted(ends, low, side="right"))
        found = []
        while k < begins.size and begins[k] <= high:
            if min(ends[k], high + 1) - max(begins[k], low) >= reach:
                found.append((int(begins[k]), int(ends[k])))
            k += 1
        return found

    m = sound.size
    out = [[int(lo[first]), int(hi[last])] for first, last in rows]
    for k in range(-1, len(rows)):
        # The boundary after fragment k (-1: the recording's start; the last
        # fragment's: its end). Only where the synthetic pause there got next
        # to none of the recording: the recording's pause went to a
        # fragment's frames.
        before = int(hi[rows[k][1]]) if k >= 0 else -1
        after = int(lo[rows[k + 1][0]]) if k + 1 < len(rows) else m
        if after - before > reach + 1:
            continue
        if k >= 0 and rows[k][1] - rows[k][0] >= 2 * edge:
            found = pauses_in(int(lo[rows[k][1] - edge]), before)
            if found:
                out[k][1] = found[0][0]
                if k + 1 < len(rows):
                    out[k + 1][0] = min(out[k + 1][0], found[0][1])
                continue
        if k + 1 < len(rows) and rows[k + 1][1] - rows[k + 1][0] >= 2 * edge:
            found = pauses_in(after, int(hi[rows[k + 1][0] + edge]))
            if found:
                out[k + 1][0] = found[-1][1]
                if k >= 0:
                    out[k][1] = min(out[k][1], found[-1][0])
    return [(first / frame_rate, max(first, last) / frame_rate) for first, last in out]


class _Rows:
    """The path read row by row: each synthetic frame's run in the recording, and its cost."""

    def __init__(self, alignment: Alignment, cost: NDArray[np.float64],
                 shifted: NDArray[np.float64]) -> None:
        self.alignment = alignment
        self.rate = alignment.frame_rate
        n = alignment.frames_a
        self.last = n - 1
        self.lo, self.hi = path_extents(alignment.path, n)
        rows = alignment.path[:, 0]
        counts = np.bincount(rows, minlength=n)
        # Only the running sums of the rows' mean costs are kept.
        self.cumulative = _running_sum(np.bincount(rows, weights=cost, minlength=n), counts)
        self.cumulative_shifted = _running_sum(np.bincount(rows, weights=shifted, minlength=n),
                                               counts)

    def frame(self, seconds: float) -> int:
        return int(min(max(round(seconds * self.rate), 0), self.last))

    def span(self, begin: float, end: float, reading: str) -> tuple[float, float]:
        if reading == "midpoints":
            mapped = self.alignment.map_time([begin, end])
            return float(mapped[0]), float(mapped[1])
        first, last = self.frame(begin), self.frame(end)
        return float(self.lo[first]) / self.rate, float(self.hi[last]) / self.rate

    def score(self, begin: float, end: float) -> float:
        """One less the ratio of the fragment's cost along the path to its cost
        against the recording SHIFT seconds away: near 1 where the path found
        the fragment's own sound, near 0 where any other stretch fits as well."""
        first, last = self.frame(begin), self.frame(end)
        if last <= first:
            return 1.0
        on = self.cumulative[last + 1] - self.cumulative[first]
        off = self.cumulative_shifted[last + 1] - self.cumulative_shifted[first]
        return float(np.clip(1.0 - on / off, 0.0, 1.0)) if off > 0 else 0.0



def _running_sum(sums: NDArray[Any], counts: NDArray[Any]) -> NDArray[np.float64]:
    """0 and the running sum of sums / counts (divided in place)."""
    sums /= counts
    out = np.empty(sums.size + 1)
    out[0] = 0.0
    np.cumsum(sums, out=out[1:])
    return out


def _clock(seconds: float) -> str:
    minutes, rest = divmod(max(seconds, 0.0), 60.0)
    hours, minutes = divmod(int(minutes), 60)
    return f"{hours}:{minutes:02d}:{rest:04.1f}" if hours else f"{minutes}:{rest:04.1f}"


def disagreements(fragments: Sequence[Fragment], speech: SyntheticSpeech,
                   voiced: NDArray[np.bool_] | None = None, frame_rate: float = 100.0
                   ) -> list[tuple[str, float, float]]:
    """Warnings for where the text and the recording do not tell the same,
    each with the stretch of the synthetic speech it is about (seconds).

    Read from each fragment's pace: the time it takes in the recording over
    the time it takes in the synthetic speech. A reader's pace varies from
    sentence to sentence, but within a narrow range around the reader's own;
    a fragment the recording lacks is squeezed into almost nothing, speech
    the text lacks stretches the fragments around it, and a text that is
    not the recording's gives fragments of any length. Speech the text lacks
    can also be paired with the pauses between fragments: sound in the
    recording between two fragments (or before the first, after the last)
    that lasts `UNSPOKEN_SECONDS` longer than the pause there is warned of.
    """
    said = [(f, s) for f, s in zip(fragments, speech.fragments) if s.end > s.begin]
    if len(said) < 2:
        return []
    pace = np.log(np.array([max(f.end - f.begin, 1e-3) / (s.end - s.begin) for f, s in said]))
    usual = float(np.median(pace))
    out = []
    run: list[int] = []
    for k in range(len(said) + 1):
        odd = k < len(said) and abs(pace[k] - usual) > ODD_PACE
        if odd and (not run or np.sign(pace[k] - usual) == np.sign(pace[run[0]] - usual)):
            run.append(k)
            continue
        if run and sum(said[j][1].end - said[j][1].begin for j in run) >= ODD_SECONDS:
            first, last = said[run[0]][0], said[run[-1]][0]
            taken = last.end - first.begin
            text_seconds = sum(said[j][1].end - said[j][1].begin for j in run)
            expected = text_seconds * float(np.exp(usual))
            where = (f"fragments {first.index + 1} to {last.index + 1}" if first is not last
                     else f"fragment {first.index + 1}")
            spans = (said[run[0]][1].begin, said[run[-1]][1].end)
            if pace[run[0]] < usual:
                out.append((
                    f"{where} of the text ({_excerpt(first.text)}) "
                    f"{'seem' if first is not last else 'seems'} missing from the "
                    f"recording: squeezed into {taken:.1f} s at {_clock(first.begin)} "
                    f"where about {expected:.0f} s were expected", *spans
                ))
            else:
                out.append((
                    f"the recording has about {taken - expected:.0f} s more than the text "
                    f"from {_clock(first.begin)} to {_clock(last.end)} ({where}, "
                    f"{_excerpt(first.text)}): a passage missing from the transcript, a "
                    "preface or music", *spans
                ))
        run = [k] if odd else []
    if voiced is not None:
        out += _unspoken(said, speech, voiced, frame_rate)
    if not out and len(said) >= ERRATIC_FRAGMENTS and float(np.std(pace)) > ERRATIC_PACE:
        out.append((
            f"the text and the recording may not match: the fragments' pace varies far more "
            f"than a reader's (spread {float(np.std(pace)):.2f}, a matching recording stays "
            f"below {ERRATIC_PACE}); check that the transcript is the one of this recording, "
            "in the language given", 0.0, speech.duration
        ))
    return out


def sounding_frames(mfcc: NDArray[np.floating[Any]], n_mels: int) -> NDArray[np.bool_]:
    """Frames with sound in any part of the spectrum.

    The coefficients turned back into a smooth mel spectrum (the inverse of
    their orthonormal DCT), and each frame's loudest band judged by the
    alignment's rule for sound (`voiced_levels`: within `VOICED_RANGE_DB` of
    what three frames in a row reach in the file). Unlike the mean level over
    all bands (the 0th coefficient), this sees tonal music, whose energy sits
    in a few bands, as sound. On raw coefficients (before any normalisation).
    """
    frames = mfcc.shape[1]
    basis = dct_matrix(mfcc.shape[0], n_mels)
    level = np.empty(frames)
    step = 1 << 15
    for start in range(0, frames, step):
        part = mfcc[:, start:start + step].astype(np.float64)
        level[start:start + step] = (basis.T @ part).max(axis=0)
    return voiced_levels(level)


def _unspoken(said: Sequence[tuple[Fragment, Any]], speech: SyntheticSpeech,
              voiced: NDArray[np.bool_], frame_rate: float) -> list[tuple[str, float, float]]:
    out = []
    bounds = [(None, 0.0, 0.0)] + [(f, f.begin, f.end) for f, _ in said]
    bounds.append((None, voiced.size / frame_rate, voiced.size / frame_rate))
    # The synthetic pauses the stretches are paired with.
    gaps = [(0.0, said[0][1].begin)] + [(a[1].end, b[1].begin) for a, b in zip(said, said[1:])]
    gaps.append((said[-1][1].end, speech.duration))
    pauses = [said[0][1].begin] + [b[1].begin - a[1].end for a, b in zip(said, said[1:])]
    pauses.append(speech.duration - said[-1][1].end)
    for k in range(len(bounds) - 1):
        before, after = bounds[k], bounds[k + 1]
        lo, hi = int(round(before[2] * frame_rate)), int(round(after[1] * frame_rate))
        sound = float(np.count_nonzero(voiced[lo:hi])) / frame_rate if hi > lo else 0.0
        if sound < pauses[k] + UNSPOKEN_SECONDS:
            continue
        where = ("before the first fragment" if before[0] is None else
                 "after the last fragment" if after[0] is None else
                 f"between fragments {before[0].index + 1} and {after[0].index + 1}")
        out.append((
            f"the recording has {sound:.1f} s of sound {where}, from {_clock(before[2])} to "
            f"{_clock(after[1])}, that the text does not have: a passage missing from the "
            "transcript, a preface or music", *gaps[k]
        ))
    return out


def text_warnings(diagnostics: Diagnostics, recording: str,
                  found: Sequence[tuple[str, float, float]]) -> tuple[str, ...]:
    """One warning per problem: the alignment's own and the fragments' (`found`,
    each with the stretch of synthetic speech it is about), without saying
    one thing twice.

    Of the alignment's warnings a band edge and silence hold for a text as
    they are; lengths differ between synthetic speech and a recording by
    nature. Whether the two match at all the text tells in its own words
    (`MATCH_RATIO`), which also explains any odd pace. The map's warning of
    a path running far too fast says the same as a fragment warning at that
    place, in fewer words, so there the fragment's stands alone; elsewhere
    it is kept, as nothing else says it.
    """
    figures = replace(diagnostics, length_ratio=1.0, match_ratio=0.0)
    own: tuple[str, ...] = ()
    if diagnostics.match_ratio > MATCH_RATIO:
        figures = replace(figures, fastest_ratio=1.0)
        own = (f"the text and the recording do not match: the speech of the text fits the "
               f"recording hardly better than the same sounds in an unrelated order (cost "
               f"ratio {diagnostics.match_ratio:.2f}; matching recordings stay below "
               f"{MATCH_RATIO}); check that the transcript is the one of this recording, in "
               "the language given",)
    elif any(begin - COVER_SECONDS <= diagnostics.fastest_at <= end + COVER_SECONDS
             for _, begin, end in found):
        figures = replace(figures, fastest_ratio=1.0)
    names = ("the synthetic speech", recording)
    return warnings_for(figures, None, names) + own + tuple(message for message, _, _ in found)


def _excerpt(text: str, size: int = 40) -> str:
    line = " ".join(text.split())
    return repr(line if len(line) <= size else line[:size - 3] + "...")
