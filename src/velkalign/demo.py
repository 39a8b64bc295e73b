"""A self-checking demo: align a synthetic melody with a warped copy of itself.

The first signal is a seeded random melody of gliding harmonic notes. The
second plays the same score with its tempo changed in known places (slowed
down in some sections, sped up in others) while keeping the pitch: every
note is rendered from score time, not resampled. Because the warp is known,
the time map the alignment finds can be compared with the true one.

The deviation is not zero, and should not be expected to be: time is
measured in frames (10 ms at the default rate, so a frame centre can be up
to half a frame from the true instant), each MFCC window (40 ms) mixes the
sound on both sides of a note change, and within a sustained note
neighbouring frames are nearly alike, so the path may take its steps a
frame early or late there.
"""
from __future__ import annotations

import os
import tempfile
import time
from dataclasses import dataclass, field, replace

import numpy as np
from numpy.typing import NDArray

from .alignment.align import Alignment, align_features
from .features.mfcc import FeatureSettings
from .inputs.audio import _soundfile
from .pipeline import load_pair

DEMO_SAMPLE_RATE = 16000
DEMO_SECONDS = 6.0
DEMO_SEED = 7

# Tempo of the warped copy, section by section: (score seconds, rate), where
# rate is score seconds played per real second (below 1 stretches, above 1
# compresses). The sections sum to DEMO_SECONDS.
WARP_SECTIONS: tuple[tuple[float, float], ...] = (
    (1.0, 1.0),
    (1.0, 0.75),
    (0.75, 1.0),
    (1.0, 1.3),
    (0.5, 1.0),
    (0.75, 0.85),
    (1.0, 1.15),
)


# Arrays inside: compared and hashed by identity.
@dataclass(frozen=True, eq=False)
class Score:
    """Notes as arrays: start and length (score seconds), pitch, glide, decay, harmonic weights."""

    start: NDArray[np.float64]
    length: NDArray[np.float64]
    pitch: NDArray[np.float64]
    glide: NDArray[np.float64]
    decay: NDArray[np.float64]
    harmonics: NDArray[np.float64]

    @property
    def seconds(self) -> float:
        return float(self.start[-1] + self.length[-1])


def make_score(seconds: float, rng: np.random.Generator) -> Score:
    lengths: list[float] = []
    while sum(lengths) < seconds:
        lengths.append(float(rng.uniform(0.12, 0.35)))
    length = np.array(lengths)
    length[-1] -= length.sum() - seconds
    if length[-1] < 0.06:  # fold a sliver of a last note into the one before
        length[-2] += length[-1]
        length = length[:-1]
    count = length.size
    start = np.concatenate(([0.0], np.cumsum(length)[:-1]))
    harmonics = rng.uniform(0.0, 1.0, (count, 5)) * (0.7 ** np.arange(5))
    harmonics[:, 0] += 0.3
    return Score(
        start=start,
        length=length,
        pitch=110.0 * 2.0 ** rng.uniform(0.5, 3.0, count),
        glide=2.0 ** rng.uniform(-0.15, 0.15, count),
        decay=rng.uniform(1.0, 8.0, count),
        harmonics=harmonics,
    )


def render(score: Score, score_time: NDArray[np.float64], sample_rate: int) -> NDArray[np.float64]:
    """Samples whose k-th sample sounds the score at score_time[k].

    Frequencies and envelopes are functions of score time, and each phase is
    integrated over real time, so a slower score time stretches the notes
    without lowering their pitch.
    """
    note = np.clip(np.searchsorted(score.start, score_time, side="right") - 1, 0, None)
    local = score_time - score.start[note]
    share = local / score.length[note]
    frequency = score.pitch[note] * score.glide[note] ** share
    attack = np.minimum(1.0, local / 0.01)
    release = np.clip((score.length[note] - local) / 0.02, 0.0, 1.0)
    envelope = attack * release * np.exp(-score.decay[note] * local)
    phase = 2.0 * np.pi * np.cumsum(frequency) / sample_rate
    out = np.zeros_like(score_time)
    for h in range(score.harmonics.shape[1]):
        out += score.harmonics[note, h] * np.sin((h + 1) * phase)
    out *= envelope
    peak = float(np.max(np.abs(out)))
    return out * (0.5 / peak)


def warp_breakpoints(
    sections: tuple[tuple[float, float], ...],
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(score times, warped times) at the section boundaries."""
    score = [0.0]
    warped = [0.0]
    for length, rate in sections:
        score.append(score[-1] + length)
        warped.append(warped[-1] + length / rate)
    return np.array(score), np.array(warped)


def true_time_map(
    seconds: NDArray[np.float64], sections: tuple[tuple[float, float], ...] = WARP_SECTIONS
) -> NDArray[np.float64]:
    """Where each time of the original falls in the warped copy."""
    score, warped = warp_breakpoints(sections)
    return np.interp(seconds, score, warped)


def make_signals(
    seed: int = DEMO_SEED, sample_rate: int = DEMO_SAMPLE_RATE
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The original and its warped copy, both at `sample_rate`."""
    rng = np.random.default_rng(seed)
    score = make_score(DEMO_SECONDS, rng)
    breaks_score, breaks_warped = warp_breakpoints(WARP_SECTIONS)
    original_time = np.arange(int(round(score.seconds * sample_rate))) / sample_rate
    warped_time = np.arange(int(round(breaks_warped[-1] * sample_rate))) / sample_rate
    original = render(score, original_time, sample_rate)
    warped = render(score, np.interp(warped_time, breaks_warped, breaks_score), sample_rate)
    return original, warped


# Arrays inside: compared and hashed by identity.
@dataclass(frozen=True, eq=False)
class DemoReport:
    alignment: Alignment = field(repr=False)
    seed: int
    seconds_a: float
    seconds_b: float
    error_ms: NDArray[np.float64] = field(repr=False)
    """Found minus true time in the copy, for every frame of the original, in ms."""
    feature_seconds: float
    files: tuple[str, str]

    @property
    def mean_ms(self) -> float:
        return float(np.mean(np.abs(self.error_ms)))

    @property
    def max_ms(self) -> float:
        return float(np.max(np.abs(self.error_ms)))


def run_demo(
    seed: int = DEMO_SEED,
    margin_seconds: float | None = None,
    settings: FeatureSettings | None = None,
    directory: str | None = None,
) -> DemoReport:
    """Write both signals as WAV files, align them like any two files, and score the result.

    The files go to `directory` when given (and are kept), else to a
    temporary directory that is removed afterwards.
    """
    original, warped = make_signals(seed)
    soundfile = _soundfile()
    with tempfile.TemporaryDirectory(prefix="velkalign-demo-") as scratch:
        where = directory if directory is not None else scratch
        os.makedirs(where, exist_ok=True)
        first = os.path.join(where, "demo-original.wav")
        second = os.path.join(where, "demo-warped.wav")
        soundfile.write(first, original, DEMO_SAMPLE_RATE, subtype="PCM_16")
        soundfile.write(second, warped, DEMO_SAMPLE_RATE, subtype="PCM_16")
        started = time.perf_counter()
        features_a, features_b = load_pair(first, second, settings)
        feature_seconds = time.perf_counter() - started
    alignment = align_features(features_a, features_b, margin_seconds)
    if directory is None:  # the files are gone: keep only their names
        alignment = replace(
            alignment,
            source_a=os.path.basename(first),
            source_b=os.path.basename(second),
        )
    found = alignment.time_map[:, 1]
    truth = true_time_map(alignment.time_map[:, 0])
    return DemoReport(
        alignment=alignment,
        seed=seed,
        seconds_a=original.size / DEMO_SAMPLE_RATE,
        seconds_b=warped.size / DEMO_SAMPLE_RATE,
        error_ms=(found - truth) * 1000.0,
        feature_seconds=feature_seconds,
        files=(first, second),
    )


def describe_warp(sections: tuple[tuple[float, float], ...] = WARP_SECTIONS) -> list[str]:
    score, _ = warp_breakpoints(sections)
    out = []
    for k, (_, rate) in enumerate(sections):
        if rate != 1.0:
            kind = "slowed" if rate < 1.0 else "sped up"
            out.append(f"{score[k]:.2f}-{score[k + 1]:.2f} s {kind} to {rate:g}x")
    return out


def format_report(report: DemoReport) -> str:
    a = report.alignment
    warp = describe_warp()
    lines = [
        f"velkalign demo (seed {report.seed}): a {report.seconds_a:.2f} s synthetic melody "
        f"and a copy warped in {len(warp)} places ({report.seconds_b:.2f} s), "
        f"{a.sample_rate} Hz",
        "  warp: " + ", ".join(warp),
        f"frames: {a.frames_a} x {a.frames_b} at {a.frame_rate:g} per second; "
        + (f"margin {a.margin_seconds:g} s -> delta {a.delta}" if a.margin_seconds is not None
           else f"band found by the multiscale alignment, {a.delta} frames wide"),
        f"path: {a.path.shape[0]} pairs; alignment {a.seconds * 1000:.1f} ms, "
        f"features {report.feature_seconds:.2f} s",
        f"deviation from the known warp: mean {report.mean_ms:.1f} ms, "
        f"max {report.max_ms:.1f} ms",
        f"  (not zero: times are whole frames of {1000 / a.frame_rate:g} ms, each MFCC "
        "window blurs note changes, and frames inside a held note look alike)",
    ]
    return "\n".join(lines)
