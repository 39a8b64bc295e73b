"""Speech-like test recordings whose true time map is known.

A script is a seeded sequence of syllables (a voiced source gliding in
pitch, shaped by three formants that move from syllable to syllable),
grouped into words with short gaps and into sentences with longer pauses.
A recording plays the script along a warp: a monotone map from its own
time to script time, given by breakpoints. Pitch, formants and envelopes
are functions of script time and each phase is integrated over real time,
so a slower warp stretches the speech without lowering its voice, the way
a slower speaker does.

Warps are built from pieces (script seconds, tempo), pauses inserted into
the copy (silence the original does not have) and cuts (parts of the
original the copy leaves out), placed in the middle of sentence pauses.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import soundfile

SAMPLE_RATE = 16000


@dataclass(frozen=True, eq=False)
class Script:
    start: np.ndarray
    length: np.ndarray
    pitch0: np.ndarray
    pitch1: np.ndarray
    formants: np.ndarray  # (syllables, 3) Hz
    loudness: np.ndarray
    pauses: np.ndarray  # middles of the sentence pauses, script seconds
    seconds: float


def make_script(seconds: float, seed: int) -> Script:
    rng = np.random.default_rng(seed)
    starts, lengths, pauses = [], [], []
    t = 0.05
    while True:
        for _ in range(int(rng.integers(3, 9))):  # words of a sentence
            for _ in range(int(rng.integers(1, 4))):  # syllables of a word
                length = float(rng.uniform(0.09, 0.26))
                starts.append(t)
                lengths.append(length)
                t += length
            t += float(rng.uniform(0.03, 0.12))
        pause = float(rng.uniform(0.35, 0.8))
        pauses.append(t + pause / 2)
        t += pause
        if t >= seconds - 0.5:
            break
    count = len(starts)
    vowels = np.array([[730, 1090, 2440], [270, 2290, 3010], [300, 870, 2240],
                       [530, 1840, 2480], [570, 840, 2410], [660, 1720, 2410]], float)
    formants = vowels[rng.integers(0, len(vowels), count)] * rng.uniform(0.9, 1.1, (count, 1))
    pitch0 = rng.uniform(95.0, 210.0, count)
    return Script(
        start=np.array(starts), length=np.array(lengths), pitch0=pitch0,
        pitch1=pitch0 * 2.0 ** rng.uniform(-0.3, 0.3, count), formants=formants,
        loudness=rng.uniform(0.4, 1.0, count), pauses=np.array(pauses[:-1]), seconds=t,
    )


def render(script: Script, script_time: np.ndarray, silent: np.ndarray | None = None
           ) -> np.ndarray:
    """Samples whose k-th sample sounds the script at script_time[k]."""
    syllable = np.clip(np.searchsorted(script.start, script_time, side="right") - 1, 0, None)
    local = script_time - script.start[syllable]
    share = np.clip(local / script.length[syllable], 0.0, 1.0)
    inside = (local >= 0) & (local < script.length[syllable])
    if silent is not None:
        inside &= ~silent
    pitch = script.pitch0[syllable] * (script.pitch1[syllable] / script.pitch0[syllable]) ** share
    # The formants glide towards the next syllable's over each syllable.
    following = np.minimum(syllable + 1, script.start.size - 1)
    formants = (script.formants[syllable] * (1 - share[:, None])
                + script.formants[following] * share[:, None])
    envelope = np.sin(np.pi * share) ** 0.6 * script.loudness[syllable] * inside
    phase = 2.0 * np.pi * np.cumsum(pitch) / SAMPLE_RATE
    out = np.zeros_like(script_time)
    for h in range(1, 40):
        frequency = h * pitch
        gain = np.zeros_like(script_time)
        for k, width in enumerate((90.0, 120.0, 160.0)):
            gain += 1.0 / (1.0 + ((frequency - formants[:, k]) / width) ** 2) / (k + 1)
        gain *= frequency < 0.45 * SAMPLE_RATE
        out += gain * np.sin(h * phase)
    out *= envelope
    return out * (0.5 / float(np.max(np.abs(out))))


@dataclass(frozen=True)
class Warp:
    """Breakpoints of the true map: script (= original) seconds -> copy seconds.

    A vertical step (two points at one script time) is a pause the copy
    inserts; a flat step (two points at one copy time) a cut it makes.
    """
    script: tuple[float, ...]
    copy: tuple[float, ...]

    def copy_time(self, t: np.ndarray) -> np.ndarray:
        return np.interp(t, self.script, self.copy)

    def held(self, t: np.ndarray) -> np.ndarray:
        """Original times that the copy holds (not cut out)."""
        keep = np.ones(np.shape(t), dtype=bool)
        for k in range(len(self.script) - 1):
            if self.copy[k + 1] == self.copy[k] and self.script[k + 1] > self.script[k]:
                keep &= ~((t > self.script[k]) & (t < self.script[k + 1]))
        return keep


def make_warp(script: Script, pieces, pauses=(), cuts=()) -> Warp:
    """pieces: (share of the script, tempo); pauses and cuts: (share, seconds).

    Pauses and cuts start at the sentence pause nearest to their share.
    """
    events = {}
    for kind, items in (("pause", pauses), ("cut", cuts)):
        for share, seconds in items:
            at = float(script.pauses[np.argmin(np.abs(script.pauses - share * script.seconds))])
            events[at] = (kind, seconds)
    bounds = np.concatenate(([0.0], np.cumsum([s for s, _ in pieces]))) * script.seconds
    points = sorted(set(bounds[:-1].tolist()) | set(events) | {script.seconds})
    src, dst = [0.0], [0.0]
    for k in range(len(points) - 1):
        start, end = points[k], points[k + 1]
        kind, seconds = events.get(start, (None, 0.0))
        if kind == "pause":
            src.append(start)
            dst.append(dst[-1] + seconds)
        elif kind == "cut":
            start = min(end, start + seconds)
            src.append(start)
            dst.append(dst[-1])
        piece = min(int(np.searchsorted(bounds, (start + end) / 2, side="right")) - 1,
                    len(pieces) - 1)
        src.append(end)
        dst.append(dst[-1] + (end - start) / pieces[piece][1])
    return Warp(tuple(src), tuple(dst))


def render_copy(script: Script, warp: Warp) -> np.ndarray:
    copy_seconds = warp.copy[-1]
    t = np.arange(int(round(copy_seconds * SAMPLE_RATE))) / SAMPLE_RATE
    src, dst = np.array(warp.script), np.array(warp.copy)
    # Inverse map; inside an inserted pause script time stands still and
    # the copy is silent.
    script_time = np.interp(t, dst, src)
    silent = np.zeros(t.size, dtype=bool)
    for k in range(len(src) - 1):
        if src[k + 1] == src[k] and dst[k + 1] > dst[k]:
            silent |= (t >= dst[k]) & (t < dst[k + 1])
    return render(script, script_time, silent)


def render_original(script: Script) -> np.ndarray:
    t = np.arange(int(round(script.seconds * SAMPLE_RATE))) / SAMPLE_RATE
    return render(script, t)


def voiced(script: Script, t: np.ndarray, guard: float = 0.03) -> np.ndarray:
    """Times of the original inside a syllable, `guard` seconds from its ends."""
    syllable = np.clip(np.searchsorted(script.start, t, side="right") - 1, 0, None)
    local = t - script.start[syllable]
    return (local >= guard) & (local < script.length[syllable] - guard)


def write(path, samples: np.ndarray) -> str:
    soundfile.write(str(path), samples, SAMPLE_RATE, subtype="PCM_16")
    return str(path)
