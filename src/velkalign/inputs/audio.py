"""Recordings read as samples: the first stage of every alignment.

A file is read with soundfile (WAV, FLAC, OGG, MP3 and whatever else
libsndfile decodes) block by block and mixed to mono; its header is checked
before any decoding (a sample rate no audio has, a WAV cut short, no
samples), its levels as the blocks arrive (samples that are not numbers,
digital silence, channels that cancel), and a pipe is read once into a
temporary copy that every later look reads. Resampling is soxr's, as
librosa's default resampler, over a whole signal or a stream of blocks.
`mp3_encoder_delay` tells whether an MP3 file states the delay its encoder
put before the audio.
"""
from __future__ import annotations

import atexit
import importlib
import math
import os
import shutil
import stat
import tempfile
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any, Union

import numpy as np
from numpy.typing import NDArray

from ..errors import AudioFileError, EmptyAudioError, MissingDependencyError


PathLike = Union[str, "os.PathLike[str]"]

# The sample rates audio can have, in Hz. A header outside them is damaged
# or not audio, and would size the analysis by its claim (a 2 GHz header:
# a 2**27-point FFT and 21 GiB of mel filters; 1 Hz: upsampled thousands-fold
# in one block).
MIN_SAMPLE_RATE = 1000
MAX_SAMPLE_RATE = 768000

# A sample below one step of 24-bit audio is taken as digital silence.
SILENCE_PEAK = 2.0**-24

# A mono mix this far below its loudest channel (60 dB) has lost what the
# channels hold: they cancel (one is the other inverted, give or take the
# rounding of the format), and the mix is not the recording.
CANCELLED_MIX = 1e-3


def _audio_module(name: str) -> Any:
    """Imports one of the audio extra's libraries only when audio is read,
    so that velkalign imports without them."""
    try:
        return importlib.import_module(name)
    except ImportError as error:  # pragma: no cover - depends on the install
        raise MissingDependencyError(
            "reading audio needs the audio extra: pip install 'velk[audio]'"
        ) from error


def _soundfile() -> Any:
    return _audio_module("soundfile")


def _soxr() -> Any:
    return _audio_module("soxr")


# Samples decoded per read from a file.
READ_SAMPLES = 1 << 17


@dataclass(frozen=True)
class AudioInfo:
    """What a file's header says, read without decoding the audio."""

    path: str
    sample_rate: int
    channels: int
    samples: int
    """Samples per channel."""
    format: str
    """libsndfile's name of the container, e.g. "WAV", "FLAC", "MP3"."""
    subtype: str = ""
    """libsndfile's name of the encoding, e.g. "PCM_16", "FLOAT", "VORBIS"."""

    @property
    def duration(self) -> float:
        return self.samples / self.sample_rate


# Copies of the pipes read so far (FIFOs, process substitution): a pipe
# gives its bytes once, and a file is looked at several times (its header
# first, then its samples), so the first look copies it whole into a
# temporary file that every later look reads. Keyed by the pipe's device
# and inode; a copy is dropped once its samples are decoded, and whatever
# is left at exit is removed.
_PIPE_COPIES: dict[tuple[int, int], str] = {}


def _remove_copy(copy: str) -> None:
    try:
        os.unlink(copy)
    except OSError:
        pass


def _pipe_copy(name: str, key: tuple[int, int]) -> str:
    copy = _PIPE_COPIES.get(key)
    if copy is not None:
        return copy
    fd, copy = tempfile.mkstemp(prefix="velkalign-pipe-", suffix=os.path.splitext(name)[1])
    atexit.register(_remove_copy, copy)
    try:
        with os.fdopen(fd, "wb") as target, open(name, "rb") as source:
            shutil.copyfileobj(source, target, 1 << 20)
    except OSError as error:
        _remove_copy(copy)
        if isinstance(error, FileNotFoundError):
            raise AudioFileError(f"{name}: no such file") from error
        raise AudioFileError(f"{name}: cannot be read ({error.strerror or error})") from error
    except BaseException:
        _remove_copy(copy)
        raise
    _PIPE_COPIES[key] = copy
    return copy


def _readable(name: str) -> str:
    """The path to read `name`'s bytes from: itself, or the copy of a pipe.

    Raises AudioFileError for what is not there or cannot hold a file's
    bytes once: a directory, a device (a terminal, /dev/zero), a socket.
    """
    try:
        status = os.stat(name)
    except FileNotFoundError as error:
        raise AudioFileError(f"{name}: no such file") from error
    except OSError as error:
        raise AudioFileError(f"{name}: cannot be read ({error.strerror or error})") from error
    if stat.S_ISDIR(status.st_mode):
        raise AudioFileError(f"{name}: is a directory, not an audio file")
    if stat.S_ISFIFO(status.st_mode):
        # Read now, whole: opening it waits for a writer (as any reader of
        # a named pipe does; Ctrl-C stops the wait).
        return _pipe_copy(name, (status.st_dev, status.st_ino))
    if not stat.S_ISREG(status.st_mode):
        raise AudioFileError(f"{name}: is a device or socket, not an audio file")
    return name


def _drop_pipe_copy(name: str) -> None:
    """Forget the copy of a pipe once its samples are decoded: the next look
    at the same pipe reads what its next writer sends."""
    try:
        status = os.stat(name)
    except OSError:
        return
    copy = _PIPE_COPIES.pop((status.st_dev, status.st_ino), None)
    if copy is not None:
        _remove_copy(copy)


# A WAV data chunk's size that a writer which could not seek back left in
# place of the length it did not know (espeak-ng --stdout writes 0x7ffff000,
# others 0xffffffff): at or above it a size is no claim.
_OPEN_WAV_SIZE = 0x7FFF0000


def _wav_shortfall(readable: str) -> tuple[int, int] | None:
    """(bytes the data chunk claims, bytes the file holds after its start)
    for a RIFF WAV cut short, else None."""
    with open(readable, "rb") as stream:
        head = stream.read(12)
        if len(head) < 12 or head[:4] not in (b"RIFF", b"RIFX") or head[8:12] != b"WAVE":
            return None
        order = "little" if head[:4] == b"RIFF" else "big"
        size = os.fstat(stream.fileno()).st_size
        at = 12
        while at + 8 <= size:
            stream.seek(at)
            chunk = stream.read(8)
            length = int.from_bytes(chunk[4:8], order)
            if chunk[:4] == b"data":
                held = size - (at + 8)
                if 0 < length < _OPEN_WAV_SIZE and length > held:
                    return length, held
                return None
            at += 8 + length + (length & 1)
    return None


def audio_info(path: PathLike) -> AudioInfo:
    """Check that a file exists, can be read and holds samples, from its header alone.

    Raises AudioFileError for a missing, unreadable, empty, undecodable or
    truncated file and for a header whose sample rate no audio has
    (`MIN_SAMPLE_RATE` to `MAX_SAMPLE_RATE`), EmptyAudioError for one
    without samples. A pipe (a FIFO, process substitution) is read whole at
    the first look, into a temporary copy that the later ones read.
    """
    name = os.fspath(path)
    readable = _readable(name)
    try:
        with open(readable, "rb") as stream:
            first = stream.read(1)
    except OSError as error:
        raise AudioFileError(f"{name}: cannot be read ({error.strerror})") from error
    if not first:
        raise AudioFileError(f"{name}: is empty (0 bytes), cannot be read as audio")
    soundfile = _soundfile()
    try:
        info = soundfile.info(readable)
    except (soundfile.SoundFileError, RuntimeError, OSError) as error:
        raise AudioFileError(f"{name}: cannot be read as audio ({error})") from error
    if not MIN_SAMPLE_RATE <= info.samplerate <= MAX_SAMPLE_RATE:
        raise AudioFileError(
            f"{name}: its header gives a sample rate of {info.samplerate} Hz, which no audio "
            f"has ({MIN_SAMPLE_RATE} to {MAX_SAMPLE_RATE} Hz): the file is damaged or not audio"
        )
    shortfall = _wav_shortfall(readable)
    if shortfall is not None:
        claimed, held = shortfall
        raise AudioFileError(
            f"{name}: is truncated: its header promises {claimed} bytes of audio, the file "
            f"holds {held} ({100 * held / claimed:.0f}%); it was cut short (an interrupted "
            "copy, download or recording?)"
        )
    if info.frames <= 0:
        raise EmptyAudioError(f"{name}: holds no audio samples")
    return AudioInfo(name, int(info.samplerate), int(info.channels), int(info.frames),
                     str(info.format), str(info.subtype))


def mp3_encoder_delay(path: PathLike) -> int | None:
    """The encoder delay an MP3 file states in its gapless header, or None without one.

    An MP3 encoder puts some hundreds of samples of its own before the
    audio (plus the decoder's 529), which shifts every time in the file by a
    constant. Encoders that write a Xing/Info frame with an encoder tag
    record that delay there, and libsndfile's decoder then drops it (and the
    header frame); without such a frame nothing tells how long the delay is
    and it stays in the decoded samples.
    """
    try:
        with open(_readable(os.fspath(path)), "rb") as stream:
            head = stream.read(1 << 16)
    except (OSError, AudioFileError):
        return None
    start = 0
    if head[:3] == b"ID3" and len(head) >= 10:
        size = 0
        for byte in head[6:10]:
            size = (size << 7) | (byte & 0x7F)
        start = 10 + size + (10 if head[5] & 0x10 else 0)
    while start + 4 <= len(head) and not (head[start] == 0xFF and head[start + 1] & 0xE0 == 0xE0):
        start += 1
    frame = head[start:start + 2048]
    for tag in (b"Xing", b"Info"):
        at = frame.find(tag, 4, 64)
        if at < 0 or at + 8 > len(frame):
            continue
        flags = int.from_bytes(frame[at + 4:at + 8], "big")
        lame = at + 8 + 4 * (flags & 1) + 4 * (flags >> 1 & 1) + 100 * (flags >> 2 & 1)
        lame += 4 * (flags >> 3 & 1)
        name = frame[lame:lame + 4]
        if len(frame) < lame + 24 or not name.isalpha():
            return None  # a Xing frame without an encoder tag: no delay stated
        return (frame[lame + 21] << 4) | (frame[lame + 22] >> 4)
    return None


def read_audio(path: PathLike, sample_rate: int | None = None) -> tuple[NDArray[np.float64], int]:
    """Read a whole file as mono float64 samples, resampled to `sample_rate` if given.

    Raises AudioFileError when the file is missing or cannot be decoded, and
    EmptyAudioError when it holds no samples or only digital silence.
    """
    name = os.fspath(path)
    audio_info(name)  # the header's checks (sample rate, truncation), before decoding
    soundfile = _soundfile()
    try:
        data, rate = soundfile.read(_readable(name), dtype="float64", always_2d=True)
    except (soundfile.SoundFileError, RuntimeError, OSError) as error:
        raise AudioFileError(f"{name}: cannot be read as audio ({error})") from error
    finally:
        _drop_pipe_copy(name)
    samples = np.ascontiguousarray(np.mean(data, axis=1)) if data.shape[1] > 1 else data[:, 0]
    if samples.size == 0:
        raise EmptyAudioError(f"{name}: holds no audio samples")
    _check_levels(name, samples, float(np.max(np.abs(data))))
    rate = int(rate)
    if sample_rate is not None and sample_rate != rate:
        samples = resample(samples, rate, sample_rate)
        rate = sample_rate
    return np.ascontiguousarray(samples, dtype=np.float64), rate


def _check_levels(name: str, mono: NDArray[Any], channel_peak: float) -> None:
    if not np.all(np.isfinite(mono)):
        raise AudioFileError(f"{name}: holds samples that are not finite numbers")
    check_peak(name, float(np.max(np.abs(mono))), channel_peak)


def check_peak(name: str, mono_peak: float, channel_peak: float) -> None:
    if channel_peak >= SILENCE_PEAK and mono_peak < channel_peak * CANCELLED_MIX:
        below = _decibels(mono_peak, channel_peak)
        raise EmptyAudioError(
            f"{name}: its channels cancel out: the mono mix is {below} below the channels "
            "(one channel is the other inverted?), nothing to align"
        )
    if mono_peak < SILENCE_PEAK:
        raise EmptyAudioError(f"{name}: is silent (every sample is zero), nothing to align")


def _decibels(level: float, reference: float) -> str:
    if level <= 0:
        return "silent, far"
    return f"{20 * math.log10(reference / level):.0f} dB"


def resampled_length(samples: int, from_rate: int, to_rate: int) -> int:
    """Samples after resampling: the input's duration at the new rate, rounded up."""
    return int(math.ceil(samples * (to_rate / from_rate)))


def resample(samples: NDArray[Any], from_rate: int, to_rate: int) -> NDArray[np.float64]:
    """Band-limited resampling with soxr's high-quality setting (librosa's default)."""
    if from_rate == to_rate:
        return np.asarray(samples, dtype=np.float64)
    y = np.ascontiguousarray(samples, dtype=np.float64)
    out = _soxr().resample(y, from_rate, to_rate, quality="soxr_hq")
    length = resampled_length(y.size, from_rate, to_rate)
    return _fix_length(np.asarray(out, dtype=np.float64), length)


def _fix_length(y: NDArray[Any], length: int) -> NDArray[Any]:
    if y.size >= length:
        return y[:length]
    return np.concatenate([y, np.zeros(length - y.size, dtype=y.dtype)])


def resampled_blocks(
    blocks: Iterable[NDArray[np.float32]], from_rate: int, to_rate: int
) -> Iterator[NDArray[np.float32]]:
    """The blocks resampled as one stream, cut or padded at the end to the
    `resampled_length` of all the samples that came in (as `resample` does)."""
    stream = _soxr().ResampleStream(from_rate, to_rate, 1, dtype="float32", quality="HQ")
    # Each block goes in by pieces whose output is about READ_SAMPLES
    # samples, so that upsampling (up to MAX_SAMPLE_RATE / MIN_SAMPLE_RATE
    # times) never makes one large array.
    piece = max(64, READ_SAMPLES * from_rate // to_rate)
    taken = given = 0
    for block in blocks:
        taken += block.size
        for start in range(0, block.size, piece):
            out = stream.resample_chunk(block[start:start + piece])
            if out.size:
                given += out.size
                yield out
    last = stream.resample_chunk(np.zeros(0, dtype=np.float32), last=True)
    missing = resampled_length(taken, from_rate, to_rate) - given
    if missing < last.size:
        last = last[:max(missing, 0)]
    elif missing > last.size:
        last = np.concatenate([last, np.zeros(missing - last.size, dtype=np.float32)])
    if last.size:
        yield last


# Integer subtypes whose samples libsndfile scales to floats by a power of
# two: read as integers and scaled here, the same floats come out faster.
_INTEGER_READS = {
    "PCM_16": ("int16", 2.0**-15), "PCM_24": ("int32", 2.0**-31), "PCM_32": ("int32", 2.0**-31),
}


def decoded_blocks(info: AudioInfo, levels: list[float]) -> Iterator[NDArray[np.float32]]:
    """The file's samples as mono float32 blocks; checks every block's values.

    levels receives [peak of the mono mix, peak of any channel] as it goes.
    """
    soundfile = _soundfile()
    name = info.path
    integer = _INTEGER_READS.get(info.subtype)
    # READ_SAMPLES samples of all the channels together at a time.
    frames = max(1024, READ_SAMPLES // max(1, info.channels))
    try:
        with soundfile.SoundFile(_readable(name)) as stream:
            while True:
                if integer is not None:
                    raw = stream.read(frames, dtype=integer[0], always_2d=True)
                    data = raw.astype(np.float32)
                    data *= np.float32(integer[1])
                else:
                    data = stream.read(frames, dtype="float32", always_2d=True)
                if data.shape[0] == 0:
                    break
                mono = data[:, 0] if data.shape[1] == 1 else data.mean(axis=1, dtype=np.float32)
                high, low = float(mono.max()), float(mono.min())
                if integer is None and not (math.isfinite(high) and math.isfinite(low)):
                    raise AudioFileError(f"{name}: holds samples that are not finite numbers")
                levels[0] = max(levels[0], high, -low)
                if data.shape[1] > 1:
                    levels[1] = max(levels[1], float(data.max()), -float(data.min()))
                yield mono
    except (soundfile.SoundFileError, RuntimeError) as error:
        raise AudioFileError(f"{name}: cannot be read as audio ({error})") from error
    except OSError as error:
        raise AudioFileError(f"{name}: cannot be read ({error.strerror or error})") from error
    finally:
        _drop_pipe_copy(name)
