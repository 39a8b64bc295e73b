"""From an audio file to an MFCC matrix in velk's layout.

velk compares frames by the cosine of their MFCC vectors and wants the
matrix as coefficients x frames, C-contiguous. This module takes the mono
blocks `velkalign.inputs.audio` decodes (resampled when asked) and turns
them into MFCC frames with the steps of librosa's MFCC: a centred,
zero-padded STFT with a periodic Hann window, the power spectrum, a Slaney
mel filter bank, decibels clipped 80 dB below the loudest value of the
whole signal, and an orthonormal DCT-II.

Memory: the samples are never held whole. A block of `BLOCK_FRAMES` frames
is framed, transformed and reduced to its mel decibels (float32) at once;
only those decibels (n_mels float32 per frame) are kept until the end,
because the clip depends on the loudest frame of the whole file, and each
chunk of them is freed as its coefficients are written. The result is a
float32 matrix: half the memory of float64, and velkalign's alignment
reads it as it is (a float32 is a float64 exactly, so the path is the one
of the same values in float64); velk's own entries convert it.

Speed: librosa itself is not imported (it costs seconds at start-up and
compiles helpers on first use). The window, the FFT, the power spectrum and
the mel sums of a block of frames are one native call
(`velkalign._spectra`), which transforms 16 frames at once, one per vector
lane, and sums each mel band over its own bins only; numpy's BLAS is held
to one thread for the small products left (the DCT).

Accuracy: the STFT and the mel bands run in float32 and the coefficients
are kept in float32 (the DCT itself runs in float64), so they differ from
librosa's float64 run on the same samples by rounding only: at most
`MFCC_TOLERANCE` times the largest coefficient of the same frame.

Frame f of a matrix is centred on sample f * hop_length (half a window of
zeros pads both ends), so its time is f * hop_length / sample_rate seconds.
"""
from __future__ import annotations

import math
import mmap
import warnings
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _spectra
from ..errors import EmptyAudioError, SettingsError, VelkAlignWarning
from ..inputs.audio import MAX_SAMPLE_RATE, PathLike, audio_info, check_peak, decoded_blocks
from ..inputs.audio import resample, resampled_blocks, resampled_length

# Frames whose norm is this small have no usable direction: their cosine
# costs would be 0/0 = NaN (or rounding noise), and a single NaN steers the
# whole traceback. They are replaced by REPLACEMENT_FRAME before aligning.
ZERO_NORM = 1e-100


@contextmanager
def _one_blas_thread() -> Iterator[None]:
    """Keep numpy's BLAS on the calling thread while features are computed.

    The products here are small (a chunk of mel decibels by the DCT) and
    come one after another: a pool of BLAS threads gains nothing on them,
    and on a busy machine its spinning threads made a run several times
    slower. threadpoolctl (with the audio extra) sets the limit for the
    duration only; without it the BLAS keeps its own setting.
    """
    try:
        from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]
    except ImportError:  # pragma: no cover - depends on the install
        yield
        return
    with threadpool_limits(limits=1, user_api="blas"):
        yield


# Frames analysed by one native call (at most): its scratch takes 64 KB
# whatever the block, the twiddles it computes first are a small part of it.
BLOCK_FRAMES = 512

# Frames turned from decibels into coefficients at once.
DCT_FRAMES = 1 << 15

# The largest difference, relative to the largest coefficient of the same
# frame, between these MFCCs and librosa's float64 ones for the same samples.
MFCC_TOLERANCE = 1e-5

# librosa's decibel conversion: power floor, reference power, dynamic range.
AMIN = 1e-10
TOP_DB = 80.0

# Called as (source, seconds done, seconds in all) while a file is analysed.
ProgressCallback = Callable[[str, float, float], None]


@dataclass(frozen=True)
class FeatureSettings:
    """How audio becomes MFCC frames.

    sample_rate: the rate the audio is analysed at, in Hz; None keeps the
        file's own rate (for a pair of files: the first file's rate, and the
        second is resampled to it).
    frame_rate: MFCC frames per second; the hop is sample_rate / frame_rate
        rounded to whole samples, so the effective rate can differ slightly
        (see `Features.frame_rate`).
    n_mfcc: coefficients per frame, including the 0th (overall level), which
        keeps silence a definite direction instead of a zero vector.
    n_mels: mel bands the coefficients are computed from.
    window_seconds: analysis window; the FFT size is the next power of two.
    normalization: what the coefficients become before they are compared,
        one of `NORMALIZATIONS` (see `normalize`). The default,
        "meanvar+deltas", takes each coefficient's mean over the file away
        and divides it by its spread, so that a level, a microphone or a
        telephone line (which add a constant to every frame's coefficients)
        and a noise floor no longer weigh in the cosine, and appends each
        coefficient's slope (at half the spread), so that onsets weigh beside
        the spectra; the level (the 0th coefficient) weighs 1.75 times the
        others, so that silence against a noise floor pairs before speech
        against it. It was
        chosen by measurement over noisy, quiet, band-limited, re-timed and
        edited recordings (benchmarks/trust.py); "raw" keeps the MFCCs as
        computed.
    """

    sample_rate: int | None = None
    frame_rate: float = 100.0
    n_mfcc: int = 13
    n_mels: int = 40
    window_seconds: float = 0.04
    normalization: str = "meanvar+deltas"

    def validate(self) -> None:
        if self.sample_rate is not None and not self.sample_rate > 0:
            raise SettingsError(f"sample_rate must be positive, got {self.sample_rate}")
        if self.sample_rate is not None:
            _check_analysis_rate(self.sample_rate)
        if not (self.frame_rate > 0 and np.isfinite(self.frame_rate)):
            raise SettingsError(f"frame_rate must be a positive number, got {self.frame_rate}")
        if not (self.window_seconds > 0 and np.isfinite(self.window_seconds)):
            raise SettingsError(
                f"window_seconds must be a positive number, got {self.window_seconds}"
            )
        if self.n_mels < 1:
            raise SettingsError(f"n_mels must be at least 1, got {self.n_mels}")
        if not 1 <= self.n_mfcc <= self.n_mels:
            raise SettingsError(
                f"n_mfcc must be between 1 and n_mels ({self.n_mels}), got {self.n_mfcc}"
            )
        if self.normalization not in NORMALIZATIONS:
            raise SettingsError(
                f"normalization must be one of {', '.join(NORMALIZATIONS)}, "
                f"got {self.normalization!r}"
            )

    def analysis(self, sample_rate: int) -> tuple[int, int, int]:
        """(hop_length, win_length, n_fft) in samples at `sample_rate`."""
        self.validate()
        hop_length = int(round(sample_rate / self.frame_rate))
        if hop_length < 1:
            raise SettingsError(
                f"frame_rate {self.frame_rate} Hz is above the sample rate {sample_rate} Hz"
            )
        win_length = max(1, int(round(self.window_seconds * sample_rate)))
        n_fft = 1 << (win_length - 1).bit_length()
        return hop_length, win_length, n_fft


# Arrays inside: compared and hashed by identity.
@dataclass(frozen=True, eq=False)
class Features:
    """The MFCC matrix of one signal and everything needed to read its frames as time."""

    mfcc: NDArray[np.float32] = field(repr=False)
    """(n_mfcc, frames), C-contiguous float32: velk's layout (velk's entries
    convert it to float64, velkalign's alignment reads it as it is)."""
    sample_rate: int
    hop_length: int
    win_length: int
    n_fft: int
    n_mels: int
    duration: float
    """Length of the analysed audio in seconds."""
    source: str = "<samples>"
    replaced_frames: int = 0
    """Frames with a zero norm that were replaced by `REPLACEMENT_FRAME`."""
    normalization: str = "raw"
    """How the coefficients were normalised (`FeatureSettings.normalization`)."""
    level: NDArray[np.float32] | None = field(default=None, repr=False)
    """Each frame's mean mel level in dB before any normalisation (what
    tells sound from silence once the 0th coefficient is normalised);
    None for frames given as coefficients only."""

    @property
    def frames(self) -> int:
        return int(self.mfcc.shape[1])

    @property
    def n_mfcc(self) -> int:
        return int(self.mfcc.shape[0])

    @property
    def frame_rate(self) -> float:
        """Effective frames per second (sample_rate / hop_length)."""
        return self.sample_rate / self.hop_length

    def times(self) -> NDArray[np.float64]:
        """Time in seconds of every frame's centre."""
        return frames_to_seconds(np.arange(self.frames), self.sample_rate, self.hop_length)

    def layout(self) -> dict[str, int | str]:
        """The settings two feature sets must share to be aligned."""
        return {
            "sample_rate": self.sample_rate,
            "hop_length": self.hop_length,
            "win_length": self.win_length,
            "n_fft": self.n_fft,
            "n_mels": self.n_mels,
            "n_mfcc": self.n_mfcc,
            "normalization": self.normalization,
        }


def _mapped_array(shape: tuple[int, int]) -> NDArray[np.float32]:
    """A float32 array in an anonymous memory mapping of its own: unlike the
    heap, whose freed blocks the process keeps, it is returned when dropped."""
    size = int(np.prod(shape)) * 4
    return np.frombuffer(mmap.mmap(-1, size), dtype=np.float32).reshape(shape)


def frames_to_seconds(
    frames: ArrayLike, sample_rate: int, hop_length: int
) -> NDArray[np.float64]:
    """Time of frame centres: frame * hop_length / sample_rate (frames may be fractional)."""
    return np.asarray(frames, dtype=np.float64) * hop_length / sample_rate


def seconds_to_frames(seconds: ArrayLike, sample_rate: int, hop_length: int) -> NDArray[np.float64]:
    """The inverse of `frames_to_seconds`, as fractional frames."""
    return np.asarray(seconds, dtype=np.float64) * sample_rate / hop_length


def replacement_frame(n_mfcc: int) -> NDArray[np.float64]:
    """The vector that stands in for a frame without direction.

    A negative 0th coefficient and nothing else is the direction librosa
    gives a flat, quiet spectrum, so a replaced frame costs nothing against
    real silence and about as much as silence against sound.
    """
    frame = np.zeros(n_mfcc)
    frame[0] = -1.0
    return frame


def _check_analysis_rate(rate: float) -> None:
    # Only from above: the window and its filters grow with the rate, while
    # a low rate chosen on purpose (far below the files' own) costs nothing.
    if rate > MAX_SAMPLE_RATE:
        raise SettingsError(
            f"sample_rate must be at most {MAX_SAMPLE_RATE} Hz (what audio can have), got {rate}"
        )


def mel_filters(sample_rate: int, n_fft: int, n_mels: int) -> NDArray[np.float32]:
    """The (n_mels, 1 + n_fft // 2) Slaney mel filter bank, area-normalised, in float32.

    Triangles spaced evenly on the Slaney mel scale (linear below 1 kHz,
    logarithmic above) from 0 Hz to half the sample rate, each scaled to
    unit area; librosa's default bank, value for value.
    """
    fft_freqs = np.fft.rfftfreq(n=n_fft, d=1.0 / sample_rate)
    mel_f = _mel_to_hz(
        np.linspace(_hz_to_mel(0.0), _hz_to_mel(float(sample_rate) / 2), n_mels + 2)
    )
    fdiff = np.diff(mel_f)
    ramps = np.subtract.outer(mel_f, fft_freqs)
    weights = np.zeros((n_mels, 1 + n_fft // 2), dtype=np.float32)
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, np.newaxis]
    return weights


_MEL_STEP = 200.0 / 3
_LOG_START_HZ = 1000.0
_LOG_START_MEL = _LOG_START_HZ / _MEL_STEP
_LOG_STEP = np.log(6.4) / 27.0


def _hz_to_mel(hz: float) -> float:
    if hz >= _LOG_START_HZ:
        return float(_LOG_START_MEL + np.log(hz / _LOG_START_HZ) / _LOG_STEP)
    return hz / _MEL_STEP


def _mel_to_hz(mels: NDArray[np.float64]) -> NDArray[np.float64]:
    hz = _MEL_STEP * mels
    log = mels >= _LOG_START_MEL
    hz[log] = _LOG_START_HZ * np.exp(_LOG_STEP * (mels[log] - _LOG_START_MEL))
    return hz


def hann_window(win_length: int, n_fft: int) -> NDArray[np.float64]:
    """The periodic Hann window of `win_length` samples, centred in `n_fft` with zeros."""
    window = np.zeros(n_fft)
    start = (n_fft - win_length) // 2
    if win_length == 1:  # a one-sample window is that sample
        window[start] = 1.0
        return window
    phase = np.linspace(-np.pi, np.pi, win_length + 1)
    window[start:start + win_length] = (0.5 + 0.5 * np.cos(phase))[:-1]
    return window


def dct_matrix(n_mfcc: int, n_mels: int) -> NDArray[np.float64]:
    """The first n_mfcc rows of the orthonormal DCT-II of length n_mels."""
    k = np.arange(n_mfcc)[:, np.newaxis]
    n = np.arange(n_mels)[np.newaxis, :]
    basis: NDArray[np.float64] = np.cos(np.pi * k * (2 * n + 1) / (2 * n_mels))
    basis *= np.sqrt(2.0 / n_mels)
    basis[0] /= np.sqrt(2.0)
    return basis


class _MelFrames:
    """Turns a stream of mono float32 samples into mel decibel frames.

    Frames are those of a centred STFT: the signal is preceded and followed
    by n_fft // 2 zeros and frame f starts at sample f * hop of that padded
    signal. Samples not yet covered by a whole frame wait in `_pending`.
    The decibels are kept in chunks of `DCT_FRAMES` frames, each in memory
    of its own (an anonymous mapping, which goes back to the system when the
    chunk is dropped), so that turning them into MFCCs frees each chunk as
    its coefficients are written.
    """

    def __init__(self, sample_rate: int, hop: int, win: int, n_fft: int, n_mels: int) -> None:
        self.hop, self.n_fft, self.n_mels = hop, n_fft, n_mels
        self.window = hann_window(win, n_fft).astype(np.float32)
        self.filters = mel_filters(sample_rate, n_fft, n_mels)
        self.empty_bands = int(np.count_nonzero(self.filters.max(axis=1) <= 0))
        self.chunks: list[NDArray[np.float32]] = []
        self.done = 0
        self.loudest = -np.inf
        self._pending = np.zeros(n_fft // 2, dtype=np.float32)

    def feed(self, samples: NDArray[np.float32], last: bool = False) -> None:
        buffer = np.concatenate([self._pending, samples]).astype(np.float32, copy=False)
        if last:
            buffer = np.concatenate([buffer, np.zeros(self.n_fft // 2, dtype=np.float32)])
        count = (buffer.size - self.n_fft) // self.hop + 1 if buffer.size >= self.n_fft else 0
        start = 0
        while start < count:
            at = self.done % DCT_FRAMES
            if at == 0:
                self.chunks.append(_mapped_array((DCT_FRAMES, self.n_mels)))
            # A block ends at the chunk's end, so the decibels are written
            # straight into the chunk.
            take = min(count - start, BLOCK_FRAMES, DCT_FRAMES - at)
            self._analyse(buffer[start * self.hop:], self.chunks[-1][at:at + take])
            self.done += take
            start += take
        self._pending = buffer[count * self.hop:]

    def _analyse(self, signal: NDArray[np.float32], out: NDArray[np.float32]) -> None:
        """The mel decibels of the out.shape[0] frames from the start of signal, into out."""
        _spectra.mel_power(signal, self.hop, out.shape[0], self.window, self.filters, out)
        np.maximum(out, np.float32(AMIN), out=out)
        np.log10(out, out=out)
        out *= np.float32(10.0)
        self.loudest = max(self.loudest, float(out.max()))

    def mfcc(self, n_mfcc: int, rows: int | None = None) -> NDArray[np.float32]:
        """The (rows, frames) float32 matrix with the coefficients in its first
        n_mfcc rows (the others left for their slopes); consumes the decibels."""
        floor = np.float32(self.loudest) - np.float32(TOP_DB)
        basis_t = dct_matrix(n_mfcc, self.n_mels).T
        whole = np.empty((rows or n_mfcc, self.done), dtype=np.float32)
        out = whole[:n_mfcc]
        chunks, self.chunks = self.chunks, []
        chunks.reverse()  # popped from the end, first chunk first
        start = 0
        while chunks:
            stored = chunks.pop()
            chunk = stored[:min(DCT_FRAMES, self.done - start)].astype(np.float64)
            del stored  # the last reference: its memory goes back now
            np.maximum(chunk, floor, out=chunk)
            out[:, start:start + chunk.shape[0]] = (chunk @ basis_t).T
            start += chunk.shape[0]
        return whole


def _warn_empty_bands(count: int, n_mels: int, sample_rate: int, n_fft: int) -> None:
    if count:
        warnings.warn(
            f"{count} of the {n_mels} mel bands get no frequency bin at {sample_rate} Hz "
            f"with a {n_fft}-point FFT; they add nothing to the coefficients "
            "(a higher sample rate or a longer window gives every band a bin)",
            VelkAlignWarning,
            stacklevel=3,
        )


def _features_from_blocks(
    blocks: Iterable[NDArray[np.float32]],
    samples: int,
    sample_rate: int,
    settings: FeatureSettings,
    source: str,
    progress: ProgressCallback | None = None,
    rows: int | None = None,
) -> Features:
    """Features of a stream of mono float32 blocks at `sample_rate`.

    `samples` is the expected count (from a file's header); the frames and
    the duration follow the samples that actually arrive. `rows` (raw only)
    makes room below the coefficients: they are the top rows of a matrix
    of that many rows, for `normalize_in_place`.
    """
    hop_length, win_length, n_fft = settings.analysis(sample_rate)
    analysis = _MelFrames(sample_rate, hop_length, win_length, n_fft, settings.n_mels)
    _warn_empty_bands(analysis.empty_bands, settings.n_mels, sample_rate, n_fft)
    total = samples / sample_rate
    seen = 0
    with _one_blas_thread():
        for block in blocks:
            analysis.feed(block)
            seen += block.size
            if progress is not None:
                progress(source, min(seen, samples) / sample_rate, total)
        if seen == 0:
            raise EmptyAudioError(f"{source}: holds no audio samples")
        analysis.feed(np.zeros(0, dtype=np.float32), last=True)
        # With slopes, the coefficients fill the top half of the final
        # matrix and are normalised where they lie: no second matrix of them.
        if rows is None or settings.normalization != "raw":
            rows = settings.n_mfcc * (2 if settings.normalization.endswith("+deltas") else 1)
        matrix = analysis.mfcc(settings.n_mfcc, rows)
        if settings.normalization == "raw" and rows != settings.n_mfcc:
            matrix = matrix[:settings.n_mfcc]
    level = (matrix[0] / np.float32(math.sqrt(settings.n_mels))).astype(np.float32)
    if settings.normalization != "raw":
        _normalize_rows(matrix[:settings.n_mfcc], matrix, settings.normalization,
                        settings.n_mels)
    replaced = _replace_directionless_in_place(matrix)
    return Features(
        mfcc=matrix,
        sample_rate=int(sample_rate),
        hop_length=hop_length,
        win_length=win_length,
        n_fft=n_fft,
        n_mels=settings.n_mels,
        duration=seen / sample_rate,
        source=source,
        replaced_frames=replaced,
        normalization=settings.normalization,
        level=level,
    )


def features_from_samples(
    samples: ArrayLike,
    sample_rate: int,
    settings: FeatureSettings | None = None,
    source: str = "<samples>",
) -> Features:
    """MFCC matrix of mono samples already in memory.

    When `settings.sample_rate` is set and differs from `sample_rate`, the
    samples are resampled to it first.
    """
    settings = settings or FeatureSettings()
    settings.validate()
    _check_analysis_rate(sample_rate)
    y = np.asarray(samples)
    if y.ndim != 1:
        raise SettingsError(f"samples must be one-dimensional (mono), got shape {y.shape}")
    if y.size == 0:
        raise EmptyAudioError(f"{source}: holds no audio samples")
    if settings.sample_rate is not None and settings.sample_rate != sample_rate:
        y = resample(y, sample_rate, settings.sample_rate)
        sample_rate = settings.sample_rate
    step = BLOCK_FRAMES * max(1, int(round(sample_rate / settings.frame_rate)))
    blocks = (y[start:start + step].astype(np.float32) for start in range(0, y.size, step))
    return _features_from_blocks(blocks, y.size, int(sample_rate), settings, source)


NORMALIZATIONS = ("meanvar+deltas", "raw", "mean", "mean+deltas", "meanvar", "mean+floor")
"""The choices of `FeatureSettings.normalization`, the default first."""

# "mean+floor": levels below this many dB under the file's loud frames count
# as the same silence, so that digital silence and a noise floor look alike.
LEVEL_FLOOR_DB = 50.0

# "meanvar+deltas": the spread the slopes are normalised to (the coefficients
# get 1). At the same weight as the coefficients, an onset out of digital
# silence in one file was paired early with the other file's noise, or with
# the murmur a neural voice makes before its first phoneme: on
# benchmarks/trust.py's neural voice under pink noise at 10 dB, 20.2-22.9 ms
# mean at the sentence starts over four renderings, against 16.9-20.0 ms at
# 0.5. Weights 0.4-0.8 put every case of the set on target, 1.0 all but that
# one; 0.5 did best over the renderings (and scales exactly).
SLOPE_WEIGHT = 0.5

# "meanvar+deltas": the spread the 0th coefficient (the level) is normalised
# to, the others' being 1 (its slope keeps `SLOPE_WEIGHT`). Across a noise
# floor, one file's digital silence against the other's noise cost as much
# as speech against that noise, so the path took up the pause's difference
# in length inside the next sentence and paired its onset with the noise
# before it, early. A heavier level makes silence against noise the cheaper
# pair: on benchmarks/trust.py's neural voice under pink noise at 10 dB,
# 11.7-19.3 ms mean at the sentence starts over sixteen renderings, against
# 14.9-22.4 ms (over 20 on nine) at 1.0; 2.0 and 2.5 went over 20 ms on one
# of them, and the espeak-ng cases under noise move later as it grows (up to
# 2.1 ms at 1.75).
LEVEL_WEIGHT = 1.75


def normalize(mfcc: NDArray[np.float32], how: str, n_mels: int) -> NDArray[np.float32]:
    """The coefficients as the alignment compares them (float32, C-ordered).

    raw: as computed. mean: each coefficient less its mean over the file
    (a constant gain or channel adds a constant to every frame's
    coefficients, which this takes away). meanvar: also divided by its
    standard deviation over the file. +deltas: each normalised coefficient's
    slope over five frames appended below it (twice the rows), so onsets
    weigh beside the spectra; with meanvar the slopes are normalised too, to
    a spread of `SLOPE_WEIGHT`, and the 0th coefficient to `LEVEL_WEIGHT`. mean+floor: the 0th coefficient (the level)
    floored `LEVEL_FLOOR_DB` under the file's loud frames before the means
    are taken.
    """
    if how == "raw":
        return mfcc
    rows, frames = mfcc.shape
    out = np.empty((2 * rows if how.endswith("+deltas") else rows, frames), dtype=np.float32)
    _normalize_rows(mfcc, out, how, n_mels)
    return out


def _normalize_rows(mfcc: NDArray[np.float32], out: NDArray[np.float32], how: str,
                    n_mels: int) -> None:
    """`normalize` of mfcc into out (its rows, then their slopes below them
    for +deltas); out may begin with mfcc's own rows, each is read before
    it is written."""
    # A row at a time in float64: the whole matrix in float64 (and its
    # slopes and their padding) would take several times the result.
    rows = mfcc.shape[0]
    slopes = how.endswith("+deltas")
    for r in range(rows):
        values = mfcc[r:r + 1].astype(np.float64)
        if how == "mean+floor" and r == 0:
            # The 0th row is sqrt(n_mels) times the mean mel level in dB.
            top = np.percentile(values[0], 99)
            values[0] = np.maximum(values[0], top - LEVEL_FLOOR_DB * math.sqrt(n_mels))
        values -= values.mean(axis=1, keepdims=True)
        if how.startswith("meanvar"):
            spread = values.std(axis=1, keepdims=True)
            values /= np.where(spread > 0, spread, 1.0)
        if slopes:
            slope = _deltas(values)
            if how.startswith("meanvar"):
                spread = slope.std(axis=1, keepdims=True)
                slope /= np.where(spread > 0, spread, 1.0)
                slope *= SLOPE_WEIGHT
            out[rows + r] = slope[0]
        if how == "meanvar+deltas" and r == 0:
            values *= LEVEL_WEIGHT
        out[r] = values[0]


def normalized(features: Features, how: str) -> Features:
    """Features extracted "raw", normalised afterwards as extraction with
    `how` would have (for a caller that reads the raw coefficients first).

    Frames without a direction are replaced after the normalisation, as in
    extraction; only a raw frame of zero norm, which extraction replaced
    before normalising, can differ.
    """
    if features.normalization != "raw":
        raise SettingsError(
            f"features normalised {features.normalization!r} cannot be normalised again"
        )
    if how not in NORMALIZATIONS:
        raise SettingsError(f"normalization must be one of {', '.join(NORMALIZATIONS)}, "
                            f"got {how!r}")
    matrix = normalize(features.mfcc, how, features.n_mels)
    replaced = _replace_directionless_in_place(matrix) if how != "raw" else 0
    return replace(features, mfcc=matrix, normalization=how,
                   replaced_frames=features.replaced_frames + replaced)


def normalize_in_place(features: Features, how: str) -> Features:
    """`normalized`, written over the raw coefficients where they lie when
    they are the top rows of a matrix with room for the result (raw
    extraction with `rows`), so that no second matrix of them is made; the
    raw features are used up. Otherwise the same as `normalized`."""
    raw = features.mfcc
    base = raw.base
    rows = raw.shape[0] * (2 if how.endswith("+deltas") else 1)
    if (how == "raw" or features.normalization != "raw" or not isinstance(base, np.ndarray)
            or base.dtype != np.float32 or base.shape != (rows, raw.shape[1])
            or not base.flags.c_contiguous
            or base.__array_interface__["data"][0] != raw.__array_interface__["data"][0]):
        return normalized(features, how)
    if how not in NORMALIZATIONS:
        raise SettingsError(f"normalization must be one of {', '.join(NORMALIZATIONS)}, "
                            f"got {how!r}")
    _normalize_rows(raw, base, how, features.n_mels)
    replaced = _replace_directionless_in_place(base)
    return replace(features, mfcc=base, normalization=how,
                   replaced_frames=features.replaced_frames + replaced)


def _deltas(values: NDArray[np.float64], reach: int = 2) -> NDArray[np.float64]:
    """The regression slope of each row over 2 * reach + 1 frames (edges repeated)."""
    # Edges repeated by hand: np.pad's module costs some 20 ms to import.
    padded = np.concatenate([np.repeat(values[:, :1], reach, axis=1), values,
                             np.repeat(values[:, -1:], reach, axis=1)], axis=1)
    n = values.shape[1]
    out = padded[:, reach + 1:reach + 1 + n] - padded[:, reach - 1:reach - 1 + n]
    for k in range(2, reach + 1):
        out += k * (padded[:, reach + k:reach + k + n] - padded[:, reach - k:reach - k + n])
    out /= 2 * sum(k * k for k in range(1, reach + 1))
    return out


def replace_directionless_frames(mfcc: NDArray[Any]) -> tuple[NDArray[Any], int]:
    """Swap frames of (near) zero norm for `replacement_frame`; returns the count.

    The caller's matrix is left alone: a copy is made when a frame is replaced.
    """
    empty = _directionless(mfcc)
    count = int(np.count_nonzero(empty))
    if count:
        mfcc = mfcc.copy()
        mfcc[:, empty] = replacement_frame(mfcc.shape[0])[:, None]
    return mfcc, count


def _replace_directionless_in_place(mfcc: NDArray[Any]) -> int:
    empty = _directionless(mfcc)
    count = int(np.count_nonzero(empty))
    if count:
        mfcc[:, empty] = replacement_frame(mfcc.shape[0])[:, None]
    return count


def _directionless(mfcc: NDArray[Any]) -> NDArray[np.bool_]:
    """Which frames have a norm too small to give a direction.

    Scaling by the largest coefficient first keeps the norm itself from
    underflowing for tiny but non-zero frames; done in float64 a slice of
    frames at a time, so the temporaries stay small.
    """
    empty = np.zeros(mfcc.shape[1], dtype=bool)
    for start in range(0, mfcc.shape[1], DCT_FRAMES):
        part = mfcc[:, start:start + DCT_FRAMES].astype(np.float64)
        scale = np.max(np.abs(part), axis=0)
        safe = np.where(scale > 0, scale, 1.0)
        norms = scale * np.sqrt(np.sum((part / safe) ** 2, axis=0))
        empty[start:start + part.shape[1]] = ~(norms > ZERO_NORM)
    return empty


def extract_features(
    path: PathLike,
    settings: FeatureSettings | None = None,
    progress: ProgressCallback | None = None,
    *,
    rows: int | None = None,
) -> Features:
    """Read an audio file and return its MFCC matrix in velk's layout.

    The file is decoded block by block, mixed to mono and, when
    `settings.sample_rate` is set, resampled to that rate on the way, so
    memory stays bounded by the result, not the audio. `progress`, if given,
    is called after every block with the file's name, the seconds of audio
    done and the seconds in all. `rows`, for raw features only, leaves room
    for `normalize_in_place` below the coefficients.
    """
    settings = settings or FeatureSettings()
    settings.validate()
    info = audio_info(path)
    rate = settings.sample_rate or info.sample_rate
    settings.analysis(rate)  # refuse a frame rate above the sample rate before decoding
    levels = [0.0, 0.0]
    blocks: Iterable[NDArray[np.float32]] = decoded_blocks(info, levels)
    samples = info.samples
    if rate != info.sample_rate:
        blocks = resampled_blocks(blocks, info.sample_rate, rate)
        samples = resampled_length(info.samples, info.sample_rate, rate)
    features = _features_from_blocks(blocks, samples, rate, replace(settings, sample_rate=rate),
                                     info.path, progress, rows)
    check_peak(info.path, levels[0], levels[1])
    return features
