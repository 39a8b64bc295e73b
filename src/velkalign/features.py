"""From an audio file to an MFCC matrix in velk's layout.

velk compares frames by the cosine of their MFCC vectors and wants the
matrix as coefficients x frames, C-contiguous float64. This module reads a
file with soundfile (WAV, FLAC, OGG and whatever else libsndfile decodes),
mixes it to mono, resamples it when asked, and hands it to librosa's MFCC.

Frame f of a matrix is centred on sample f * hop_length (librosa pads half a
window at both ends), so its time is f * hop_length / sample_rate seconds.
"""
from __future__ import annotations

import importlib
import os
from dataclasses import dataclass, field, replace
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .errors import AudioFileError, EmptyAudioError, MissingDependencyError, SettingsError

PathLike = Union[str, "os.PathLike[str]"]

# A sample below one step of 24-bit audio is taken as digital silence.
SILENCE_PEAK = 2.0**-24

# Frames whose norm is this small have no usable direction: their cosine
# costs would be 0/0 = NaN (or rounding noise), and a single NaN steers the
# whole traceback. They are replaced by REPLACEMENT_FRAME before aligning.
ZERO_NORM = 1e-100


def _audio_module(name: str) -> Any:
    """Imports one of the audio extra's libraries only when audio is read,
    so that velkalign imports without them."""
    try:
        return importlib.import_module(name)
    except ImportError as error:  # pragma: no cover - depends on the install
        raise MissingDependencyError(
            "reading audio needs the audio extra: pip install 'velk[audio]'"
        ) from error


def _librosa() -> Any:
    return _audio_module("librosa")


def _soundfile() -> Any:
    return _audio_module("soundfile")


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
    """

    sample_rate: int | None = None
    frame_rate: float = 100.0
    n_mfcc: int = 13
    n_mels: int = 40
    window_seconds: float = 0.04

    def validate(self) -> None:
        if self.sample_rate is not None and not self.sample_rate > 0:
            raise SettingsError(f"sample_rate must be positive, got {self.sample_rate}")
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

    mfcc: NDArray[np.float64] = field(repr=False)
    """(n_mfcc, frames), C-contiguous float64: velk's layout."""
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

    def layout(self) -> dict[str, int]:
        """The settings two feature sets must share to be aligned."""
        return {
            "sample_rate": self.sample_rate,
            "hop_length": self.hop_length,
            "win_length": self.win_length,
            "n_fft": self.n_fft,
            "n_mels": self.n_mels,
            "n_mfcc": self.n_mfcc,
        }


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


def read_audio(path: PathLike, sample_rate: int | None = None) -> tuple[NDArray[np.float64], int]:
    """Read a file as mono float64 samples, resampled to `sample_rate` if given.

    Raises AudioFileError when the file is missing or cannot be decoded, and
    EmptyAudioError when it holds no samples or only digital silence.
    """
    name = os.fspath(path)
    if not os.path.exists(name):
        raise AudioFileError(f"{name}: no such file")
    if os.path.isdir(name):
        raise AudioFileError(f"{name}: is a directory, not an audio file")
    soundfile = _soundfile()
    try:
        data, rate = soundfile.read(name, dtype="float64", always_2d=True)
    except (soundfile.SoundFileError, RuntimeError, OSError) as error:
        raise AudioFileError(f"{name}: cannot be read as audio ({error})") from error
    samples = np.ascontiguousarray(np.mean(data, axis=1)) if data.shape[1] > 1 else data[:, 0]
    if samples.size == 0:
        raise EmptyAudioError(f"{name}: holds no audio samples")
    if not np.all(np.isfinite(samples)):
        raise AudioFileError(f"{name}: holds samples that are not finite numbers")
    if float(np.max(np.abs(samples))) < SILENCE_PEAK:
        raise EmptyAudioError(f"{name}: is silent (every sample is zero), nothing to align")
    rate = int(rate)
    if sample_rate is not None and sample_rate != rate:
        samples = resample(samples, rate, sample_rate)
        rate = sample_rate
    return np.ascontiguousarray(samples, dtype=np.float64), rate


def resample(samples: NDArray[np.float64], from_rate: int, to_rate: int) -> NDArray[np.float64]:
    """Band-limited resampling (librosa's default high-quality resampler)."""
    if from_rate == to_rate:
        return samples
    librosa = _librosa()
    out = librosa.resample(samples, orig_sr=from_rate, target_sr=to_rate)
    return np.ascontiguousarray(out, dtype=np.float64)


def features_from_samples(
    samples: ArrayLike,
    sample_rate: int,
    settings: FeatureSettings | None = None,
    source: str = "<samples>",
) -> Features:
    """MFCC matrix of mono samples already at the analysis rate.

    When `settings.sample_rate` is set and differs from `sample_rate`, the
    samples are resampled to it first.
    """
    settings = settings or FeatureSettings()
    settings.validate()
    y = np.ascontiguousarray(samples, dtype=np.float64)
    if y.ndim != 1:
        raise SettingsError(f"samples must be one-dimensional (mono), got shape {y.shape}")
    if y.size == 0:
        raise EmptyAudioError(f"{source}: holds no audio samples")
    if settings.sample_rate is not None and settings.sample_rate != sample_rate:
        y = resample(y, sample_rate, settings.sample_rate)
        sample_rate = settings.sample_rate
    hop_length, win_length, n_fft = settings.analysis(sample_rate)
    librosa = _librosa()
    mfcc = librosa.feature.mfcc(
        y=y,
        sr=sample_rate,
        n_mfcc=settings.n_mfcc,
        n_fft=n_fft,
        win_length=win_length,
        hop_length=hop_length,
        n_mels=settings.n_mels,
    )
    matrix = np.ascontiguousarray(mfcc, dtype=np.float64)
    matrix, replaced = replace_directionless_frames(matrix)
    return Features(
        mfcc=matrix,
        sample_rate=int(sample_rate),
        hop_length=hop_length,
        win_length=win_length,
        n_fft=n_fft,
        n_mels=settings.n_mels,
        duration=y.size / sample_rate,
        source=source,
        replaced_frames=replaced,
    )


def replace_directionless_frames(mfcc: NDArray[np.float64]) -> tuple[NDArray[np.float64], int]:
    """Swap frames of (near) zero norm for `replacement_frame`; returns the count.

    Scaling by the largest coefficient first keeps the norm itself from
    underflowing for tiny but non-zero frames.
    """
    if mfcc.shape[1] == 0:
        return mfcc, 0
    scale = np.max(np.abs(mfcc), axis=0)
    safe = np.where(scale > 0, scale, 1.0)
    norms = scale * np.sqrt(np.sum((mfcc / safe) ** 2, axis=0))
    empty = ~(norms > ZERO_NORM)
    count = int(np.count_nonzero(empty))
    if count:
        mfcc = mfcc.copy()
        mfcc[:, empty] = replacement_frame(mfcc.shape[0])[:, None]
    return mfcc, count


def extract_features(path: PathLike, settings: FeatureSettings | None = None) -> Features:
    """Read an audio file and return its MFCC matrix in velk's layout.

    The file is mixed to mono and, when `settings.sample_rate` is set,
    resampled to that rate before analysis.
    """
    settings = settings or FeatureSettings()
    settings.validate()
    samples, rate = read_audio(path, settings.sample_rate)
    return features_from_samples(samples, rate, replace(settings, sample_rate=rate), os.fspath(path))
