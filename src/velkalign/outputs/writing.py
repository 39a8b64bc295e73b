"""Writing a time map as CSV or JSON, and output files that appear only when complete.

CSV: a header line `time_a,time_b`, then one line per frame of the first
file, seconds with six decimals (microseconds).
JSON: one object with the two sources, the frame rate, the features'
normalisation ("features": {"normalization": ...}), the band and margin
(method "multiscale" with margin_seconds null, or "fixed"), the
diagnostics (see velkalign.trust.diagnostics, "warnings" a list of sentences,
"unmatched_a" and "unmatched_b" the stretches of each file without
counterpart as [start, end] seconds),
and "time_map": a list of [time_a, time_b] pairs, seconds rounded to six
decimals.
"""
from __future__ import annotations

import json
import math
import os
import stat
import sys
import tempfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import replace
from typing import IO, Any

import numpy as np
from numpy.typing import NDArray

from ..alignment.align import Alignment
from ..errors import OutputError

# Lines of CSV (or pairs of JSON) formatted by one string operation.
_CSV_CHUNK = 4096


def _rounded(values: NDArray[np.float64]) -> list[float]:
    """`round(v, 6)` of every value, flattened, for a fraction of its cost.

    Python's round is the double nearest to k / 10**6, k the exact product
    v * 10**6 rounded half to even; `np.rint(v * 1e6) / 1e6` is the same
    wherever the product in floating point lies on the same side of a half
    as the exact one, that is, farther than its rounding error from a half
    and small enough to hold whole numbers exactly. The rest (ties such as
    1/128 s among them) are rounded by Python itself.
    """
    flat = np.ascontiguousarray(values, dtype=np.float64).ravel()
    product = flat * 1e6
    out = np.rint(product) / 1e6
    with np.errstate(invalid="ignore"):
        doubtful = ~(np.abs(product - np.floor(product) - 0.5) > 2 * np.spacing(np.abs(product))) | ~(
            np.abs(product) < 2.0**52)
    for k in np.flatnonzero(doubtful).tolist():
        out[k] = round(float(flat[k]), 6)
    return out.tolist()


def alignment_record(alignment: Alignment) -> dict[str, Any]:
    return {
        "first": alignment.source_a,
        "second": alignment.source_b,
        "sample_rate": alignment.sample_rate,
        "hop_length": alignment.hop_length,
        "frame_rate": alignment.frame_rate,
        "features": {"normalization": alignment.normalization},
        "method": alignment.method,
        "margin_seconds": alignment.margin_seconds,
        "delta": alignment.delta,
        "frames_a": alignment.frames_a,
        "frames_b": alignment.frames_b,
        "path_length": int(alignment.path.shape[0]),
        "diagnostics": (alignment.diagnostics.record()
                        if alignment.diagnostics is not None else None),
        "time_map": _pairs(_rounded(alignment.time_map)),
    }


def _pairs(flat: list[float]) -> list[list[float]]:
    return [flat[k:k + 2] for k in range(0, len(flat), 2)]


def _write_csv(alignment: Alignment, stream: IO[str]) -> None:
    stream.write("time_a,time_b\n")
    values = alignment.time_map
    for start in range(0, values.shape[0], _CSV_CHUNK):
        chunk = values[start:start + _CSV_CHUNK]
        stream.write(("%.6f,%.6f\n" * chunk.shape[0]) % tuple(chunk.ravel().tolist()))


def _write_json(alignment: Alignment, stream: IO[str]) -> None:
    record = alignment_record(replace(alignment, time_map=alignment.time_map[:0]))
    del record["time_map"]
    values = _rounded(alignment.time_map)
    # One [time_a, time_b] pair per line: readable, and still small.
    head = json.dumps(record, indent=1)[:-2]
    stream.write(f'{head},\n "time_map": [\n  ')
    if not all(map(math.isfinite, values)):
        # json's own spelling of what is not a number (NaN, Infinity).
        stream.write(",\n  ".join(json.dumps(pair) for pair in _pairs(values)))
    else:
        # %r is the spelling json gives a finite float, a chunk of pairs
        # formatted by one string operation.
        step = 2 * _CSV_CHUNK
        for start in range(0, len(values), step):
            chunk = values[start:start + step]
            text = ("[%r, %r],\n  " * (len(chunk) // 2)) % tuple(chunk)
            stream.write(text if start + step < len(values) else text[:-4])
    stream.write('\n ]\n}\n')


WRITERS: dict[str, Callable[[Alignment, IO[str]], None]] = {
    "csv": _write_csv,
    "json": _write_json,
}
"""A time map's formats, the default first: adding one is its writer and one line."""

FORMATS = tuple(WRITERS)


def write_time_map(alignment: Alignment, stream: IO[str], format: str = "csv") -> None:
    try:
        writer = WRITERS[format]
    except KeyError:
        raise ValueError(
            f"unknown format {format!r}, expected one of {', '.join(FORMATS)}") from None
    writer(alignment, stream)


class StdoutClosed(Exception):
    """The reader of standard output went away (a closed pipe)."""


def _new_file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


class OutputFile:
    """One output of a run: a file, or standard output for None or "-".

    `prepare` checks that the output can be written, before any work, by
    creating a temporary file beside the target; the content goes there and
    `commit` renames it into place once complete, so a failed or interrupted
    run leaves no partial file and an existing file untouched (`discard`).
    An existing target that is not a regular file (a device such as
    /dev/null, a named pipe) is written directly: it cannot be replaced.
    """

    def __init__(self, name: str | None, binary: bool = False) -> None:
        self.name = name
        self.binary = binary
        self.is_stdout = name is None or name == "-"
        self.label = "standard output" if self.is_stdout else str(name)
        self._stream: IO[Any] | None = None
        self._temporary: str | None = None
        self._path = ""
        self._mode = 0

    def _error(self, error: OSError) -> OutputError:
        return OutputError(f"{self.label}: cannot write ({error.strerror or error})")

    def prepare(self) -> None:
        if self.is_stdout or self._stream is not None:
            return
        # Through a symbolic link to the file it names: that file is the one
        # replaced, and the link stays a link.
        path = os.path.realpath(os.fspath(str(self.name)))
        self._path = path
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:
            mode = None
        except OSError as error:
            raise self._error(error) from error
        if mode is not None and stat.S_ISDIR(mode):
            raise OutputError(f"{self.label}: is a directory")
        try:
            if mode is not None and not stat.S_ISREG(mode):
                self._stream = (open(path, "wb") if self.binary
                                else open(path, "w", encoding="utf-8", newline=""))
                return
            if mode is not None and not os.access(path, os.W_OK):
                raise OutputError(f"{self.label}: cannot write (Permission denied)")
        except OSError as error:
            raise self._error(error) from error
        folder = os.path.dirname(os.path.abspath(path))
        try:
            handle, self._temporary = tempfile.mkstemp(
                prefix=f".{os.path.basename(path)}.", suffix=".part", dir=folder)
        except OSError as error:
            raise OutputError(f"{self.label}: cannot write (no new file can be made in "
                              f"{folder}: {error.strerror or error})") from error
        self._mode = stat.S_IMODE(mode) if mode is not None else _new_file_mode()
        self._stream = (os.fdopen(handle, "wb") if self.binary
                        else os.fdopen(handle, "w", encoding="utf-8", newline=""))

    @contextmanager
    def writing(self) -> Iterator[IO[Any]]:
        """The stream to write to; write errors become OutputError (StdoutClosed for a pipe)."""
        self.prepare()
        try:
            if self.is_stdout:
                yield sys.stdout.buffer if self.binary else sys.stdout
            else:
                assert self._stream is not None
                yield self._stream
        except BrokenPipeError as error:
            if self.is_stdout:
                raise StdoutClosed() from error
            raise self._error(error) from error
        except OSError as error:
            raise self._error(error) from error

    def commit(self) -> None:
        """Make the written content the output's (flushed, synced, renamed)."""
        with self.writing() as stream:
            stream.flush()
            if self._temporary is not None:
                os.fsync(stream.fileno())
        if self._stream is not None:
            try:
                self._stream.close()
                if self._temporary is not None:
                    os.chmod(self._temporary, self._mode)
                    os.replace(self._temporary, self._path)
            except OSError as error:
                self.discard()
                raise self._error(error) from error
            self._stream = None
            self._temporary = None

    def discard(self) -> None:
        """Drop whatever was written; the target stays as it was."""
        if self._stream is not None:
            try:
                self._stream.close()
            except OSError:
                pass
            self._stream = None
        if self._temporary is not None:
            try:
                os.unlink(self._temporary)
            except OSError:
                pass
            self._temporary = None
