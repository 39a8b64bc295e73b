"""A transcript against its recording: where every fragment (and word) is spoken.

The text is spoken by a synthesizer (`velkalign.synthesis`), which says
where each fragment and word lies in its own speech. The synthetic speech
and the recording become features with the same code and settings, the
synthetic speech is aligned to the recording by the multiscale alignment,
and every boundary is carried through the path into the recording.

Reading a boundary through the path: a boundary of the synthetic speech
lies at a frame of it, and the path pairs that frame with a run of frames
of the recording. A fragment's begin is read where its first frame's run
begins in the recording and its end where its last frame's run ends
(`BOUNDARY_READING`; the time map's midpoints are the other choice the
benchmark measures). Where the recording pauses longer than the synthetic
speech, the pause is paired with the synthetic pause frames around the
fragment, so the speech's own frames stay with the speech.

Trust at the fragment level: each fragment's score is one minus the mean
cosine cost of its frames along the path (1 for identical frames, about 0
for unrelated ones). The text and the recording disagree when much of the
speech matches badly (another chapter), when a stretch of the text is
squeezed into almost no time of the recording (missing from the recording),
or when a long stretch of sound in the recording is paired with the pauses
of the synthetic speech (missing from the text, a preface, music).
"""
from __future__ import annotations

import os
import tempfile
from collections.abc import Sequence
from concurrent.futures import Executor
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from .align import Alignment, align_features
from .diagnostics import path_cost, voiced_frames
from .errors import SettingsError
from .features import FeatureSettings, Features, PathLike, ProgressCallback, audio_info
from .features import extract_features
from .multiscale import path_extents
from .synthesis import DEFAULT_SYNTHESIZER, SyntheticSpeech, get_synthesizer
from .synthesis.base import SynthesisProgress
from .transcripts import Transcript, as_transcript

BOUNDARY_READINGS = ("runs", "midpoints")
BOUNDARY_READING = "runs"

LOW_SCORE = 0.55
"""A speech score below this over most of the text: the text is not what is spoken."""
LOW_SCORE_SHARE = 0.5
SQUEEZE = 0.25
"""A fragment spoken in less than this share of its synthetic duration is squeezed."""
SQUEEZE_SECONDS = 4.0
"""Squeezed fragments over this much synthetic speech in a row are missing from the recording."""
UNSPOKEN_SECONDS = 4.0
"""Sound in the recording over this long, paired with a pause of the text, is not in the text."""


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


def normalise_for_text(features: Features) -> Features:
    """Each coefficient less its mean over the file.

    A synthetic voice and a person differ by a nearly constant colouring of
    the spectrum (voice, microphone, room), which the per-file mean removes;
    without it the cosine costs of matching speech are much higher. When the
    features already come normalised this changes nothing (their means are 0).
    """
    mfcc = features.mfcc.astype(np.float64)
    mfcc -= mfcc.mean(axis=1, keepdims=True)
    return replace(features, mfcc=np.ascontiguousarray(mfcc, dtype=np.float32))


def align_text(
    recording: PathLike,
    text: PathLike | Transcript | Sequence[str],
    *,
    language: str = "en",
    split: str | None = None,
    words: bool = False,
    voice: str | None = None,
    synthesizer: str = DEFAULT_SYNTHESIZER,
    settings: FeatureSettings | None = None,
    progress: ProgressCallback | None = None,
    synthesis_progress: SynthesisProgress | None = None,
) -> TextAlignment:
    """Where each fragment of `text` is spoken in `recording`.

    `text` is a transcript file (plain text cut by `split`: "lines", the
    default, "sentences" or "paragraphs"; or SRT / WebVTT subtitles, whose
    cues are the fragments), a `Transcript`, or a sequence of fragment
    strings. `language` and `voice` are the synthesizer's (espeak-ng's codes
    and voices); with `words` every fragment carries its words' times.

    Raises TranscriptError, AudioFileError, SettingsError (an unknown
    language, voice, split or synthesizer) and AlignmentError.
    """
    engine = get_synthesizer(synthesizer)
    engine.check_language(language, voice)
    transcript = as_transcript(text, split, language)
    info = audio_info(recording)
    settings = settings or FeatureSettings()
    settings.validate()
    rate = settings.sample_rate or getattr(engine, "sample_rate", info.sample_rate)
    settings = replace(settings, sample_rate=rate)
    spoken = [fragment.spoken for fragment in transcript.fragments]
    with tempfile.TemporaryDirectory(prefix="velkalign-") as folder:
        speech = engine.synthesize(spoken, os.path.join(folder, "speech.wav"),
                                   language=language, voice=voice, progress=synthesis_progress)
        synthetic = extract_features(speech.path, settings, progress)
    synthetic = replace(synthetic, source=f"<{speech.synthesizer} speech>")
    recorded = extract_features(recording, settings, progress)
    return align_speech(transcript, speech, synthetic, recorded, settings=settings, words=words)


def align_speech(
    transcript: Transcript,
    speech: SyntheticSpeech,
    synthetic: Features,
    recorded: Features,
    *,
    settings: FeatureSettings,
    words: bool = False,
    reading: str | None = None,
) -> TextAlignment:
    """The alignment step of `align_text`, from the two feature sets on."""
    reading = reading or BOUNDARY_READING
    if reading not in BOUNDARY_READINGS:
        raise SettingsError(f"unknown boundary reading {reading!r}")
    voiced = voiced_frames(recorded.mfcc, recorded.n_mels)
    a, b = normalise_for_text(synthetic), normalise_for_text(recorded)
    alignment = align_features(a, b)
    rows = _Rows(alignment, path_cost(a.mfcc, b.mfcc, alignment.path))
    del a, b
    fragments = []
    for number, (piece, span) in enumerate(zip(transcript.fragments, speech.fragments)):
        begin, end = rows.span(span.begin, span.end, reading)
        spoken_words: tuple[Word, ...] = ()
        if words:
            spoken_words = tuple(Word(w.text, *rows.span(w.begin, w.end, reading))
                                 for w in span.words)
        fragments.append(Fragment(number, piece.text, begin, end,
                                  rows.score(span.begin, span.end), spoken_words,
                                  piece.identifier))
    warnings = tuple(alignment.warnings) + disagreements(fragments, speech, rows, voiced)
    return TextAlignment(
        fragments=tuple(fragments), recording=recorded.source, transcript=transcript.source,
        kind=transcript.kind, language=speech.language, synthesizer=speech.synthesizer,
        voice=speech.voice, settings=settings, duration=recorded.duration, warnings=warnings,
        alignment=alignment,
    )


class _Rows:
    """The path read row by row: each synthetic frame's run in the recording, and its cost."""

    def __init__(self, alignment: Alignment, cost: NDArray[np.float64]) -> None:
        self.alignment = alignment
        self.rate = alignment.frame_rate
        n = alignment.frames_a
        self.last = n - 1
        self.lo, self.hi = path_extents(alignment.path, n)
        rows = alignment.path[:, 0]
        counts = np.bincount(rows, minlength=n)
        self.cost = np.bincount(rows, weights=cost, minlength=n) / counts
        self.cumulative = np.concatenate([[0.0], np.cumsum(self.cost)])

    def frame(self, seconds: float) -> int:
        return int(min(max(round(seconds * self.rate), 0), self.last))

    def span(self, begin: float, end: float, reading: str) -> tuple[float, float]:
        if reading == "midpoints":
            mapped = self.alignment.map_time([begin, end])
            return float(mapped[0]), float(mapped[1])
        first, last = self.frame(begin), self.frame(end)
        return float(self.lo[first]) / self.rate, float(self.hi[last]) / self.rate

    def score(self, begin: float, end: float) -> float:
        first, last = self.frame(begin), self.frame(end)
        if last <= first:
            return 1.0
        mean = (self.cumulative[last + 1] - self.cumulative[first]) / (last + 1 - first)
        return float(np.clip(1.0 - mean, 0.0, 1.0))

    def recording_frames(self, begin: float, end: float) -> tuple[int, int]:
        """The recording's frames paired with the synthetic frames from begin to end."""
        first, last = self.frame(begin), self.frame(end)
        return int(self.lo[first]), int(self.hi[last])


def _clock(seconds: float) -> str:
    minutes, rest = divmod(max(seconds, 0.0), 60.0)
    hours, minutes = divmod(int(minutes), 60)
    return f"{hours}:{minutes:02d}:{rest:04.1f}" if hours else f"{minutes}:{rest:04.1f}"


def disagreements(fragments: Sequence[Fragment], speech: SyntheticSpeech, rows: _Rows,
                  voiced: NDArray[np.bool_]) -> tuple[str, ...]:
    """Warnings for where the text and the recording do not tell the same."""
    out = []
    spans = speech.fragments
    said = [(f, s) for f, s in zip(fragments, spans) if s.end > s.begin]
    seconds = np.array([s.end - s.begin for _, s in said])
    scores = np.array([f.score for f, _ in said])
    if seconds.sum() > 0 and seconds[scores < LOW_SCORE].sum() > LOW_SCORE_SHARE * seconds.sum():
        out.append(
            f"the text and the recording do not match: {seconds[scores < LOW_SCORE].sum() / seconds.sum():.0%} "
            f"of the text's speech scores below {LOW_SCORE} (median score "
            f"{float(np.median(scores)):.2f}); check that the transcript is the one of this "
            "recording, in the language given"
        )
        return tuple(out)
    # Fragments squeezed into almost no time of the recording, over a long stretch.
    run: list[tuple[Fragment, Any]] = []
    for fragment, span in said + [(None, None)]:  # type: ignore[list-item]
        squeezed = (fragment is not None
                    and fragment.end - fragment.begin < SQUEEZE * (span.end - span.begin))
        if squeezed:
            run.append((fragment, span))
            continue
        if run and sum(s.end - s.begin for _, s in run) >= SQUEEZE_SECONDS:
            first, last = run[0][0], run[-1][0]
            out.append(
                f"fragments {first.index + 1} to {last.index + 1} of the text "
                f"({_excerpt(first.text)} ...) seem missing from the recording: they are "
                f"squeezed into {last.end - first.begin:.1f} s at {_clock(first.begin)}"
            )
        run = []
    # Sound of the recording paired with the synthetic pauses between fragments.
    edges = [0.0] + [b for s in spans if s.end > s.begin for b in (s.begin, s.end)]
    edges.append(speech.duration)
    rate = rows.rate
    for k in range(0, len(edges) - 1, 2):
        lo, hi = rows.recording_frames(edges[k], edges[k + 1])
        if k == 0:
            lo = 0
        if k + 2 >= len(edges):
            hi = voiced.size - 1
        sound = float(np.count_nonzero(voiced[lo + 1:hi])) / rate if hi > lo + 1 else 0.0
        if sound >= UNSPOKEN_SECONDS:
            where = ("before the first fragment" if k == 0 else
                     "after the last fragment" if k + 2 >= len(edges) else
                     f"after fragment {_fragment_before(fragments, spans, edges[k]) + 1}")
            out.append(
                f"the recording has {sound:.1f} s of sound from {_clock(lo / rate)} to "
                f"{_clock(hi / rate)} that the text does not have ({where}): a preface, "
                "music, or a passage missing from the transcript"
            )
    return tuple(out)


def _fragment_before(fragments: Sequence[Fragment], spans: Sequence[Any], at: float) -> int:
    index = 0
    for fragment, span in zip(fragments, spans):
        if span.end <= at:
            index = fragment.index
    return index


def _excerpt(text: str, size: int = 40) -> str:
    line = " ".join(text.split())
    return repr(line if len(line) <= size else line[:size - 3] + "...")



@dataclass(frozen=True)
class TextBatchResult:
    index: int
    transcript: str
    recording: str
    result: TextAlignment | None
    error: str | None
    worker: str = ""

    @property
    def ok(self) -> bool:
        return self.result is not None


def align_text_pair(index: int, transcript: str, recording: str, options: dict[str, Any]
                    ) -> TextBatchResult:
    """One (transcript, recording) pair; every exception becomes the result's error.

    Runs in a worker process, so it stays a module-level function.
    """
    import socket

    worker = f"{socket.gethostname()}:{os.getpid()}"
    try:
        result = align_text(recording, transcript, **options)
    except Exception as error:  # a failing pair must not take the batch down
        return TextBatchResult(index, transcript, recording, None,
                               f"{type(error).__name__}: {error}", worker)
    return TextBatchResult(index, transcript, recording, result, None, worker)


def align_text_batch(
    pairs: Sequence[tuple[PathLike, PathLike]],
    executor: Executor | None = None,
    *,
    language: str = "en",
    split: str | None = None,
    words: bool = False,
    voice: str | None = None,
    settings: FeatureSettings | None = None,
    max_workers: int | None = None,
) -> list[TextBatchResult]:
    """`align_text` for every (transcript, recording) pair, in the order given.

    Runs like `align_batch`: on `executor` (a Dask cluster's from
    `dask_executor`, or any concurrent.futures executor), or a process pool
    of `max_workers` started for the batch. Each worker runs its own
    synthesizer, whose library keeps one state per process.
    """
    from .batch import default_executor

    batch = [(os.fspath(text), os.fspath(recording)) for text, recording in pairs]
    if not batch:
        return []
    options = {"language": language, "split": split, "words": words, "voice": voice,
               "settings": settings}
    own = executor is None
    if executor is None:
        workers = max_workers or os.cpu_count() or 1
        executor = default_executor(max(1, min(workers, len(batch))))
    try:
        futures = [executor.submit(align_text_pair, index, text, recording, options)
                   for index, (text, recording) in enumerate(batch)]
        results = []
        for index, future in enumerate(futures):
            try:
                results.append(future.result())
            except Exception as error:  # the worker itself died or could not run
                results.append(TextBatchResult(index, *batch[index], None,
                                               f"{type(error).__name__}: {error}"))
    finally:
        if own:
            executor.shutdown(wait=True, cancel_futures=True)
    return results
