"""What the command's modes share: exit codes, one invocation's run, and the
checks made before any audio is decoded. The modes (`cli` for two recordings,
`textcommand` for a text) are thin shells over the Python API; this is the
little they have in common beyond it."""
from __future__ import annotations

import argparse
import importlib.util
import os
from collections.abc import Sequence
from typing import Any

from .errors import MissingDependencyError, OutputError
from .inputs.audio import AudioInfo, mp3_encoder_delay
from .outputs.writing import OutputFile
from .progress import Progress

# Exit codes, stable for scripts. This table is the one place they are
# defined; the help text is made from it.
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INPUT = 3
EXIT_PARTIAL = 4
EXIT_UNTRUSTED = 5
EXIT_INTERRUPTED = 130  # 128 + SIGINT, what a shell reports for Ctrl-C
EXIT_BROKEN_PIPE = 141  # 128 + SIGPIPE, what a shell reports for a tool whose pipe closed
EXIT_CODES: tuple[tuple[int, str], ...] = (
    (EXIT_OK, "success"),
    (EXIT_FAILED, "the alignment or processing failed, or an optional dependency that "
                  "the options need is missing"),
    (EXIT_USAGE, "usage error (bad options or values)"),
    (EXIT_INPUT, "an input file is missing, unreadable, empty, silent, truncated or "
                 "with a sample rate no audio has, a batch manifest lists no pairs, or "
                 "an output file cannot be written or would overwrite an input"),
    (EXIT_PARTIAL, "batch finished, but at least one pair failed"),
    (EXIT_UNTRUSTED, "--strict: the alignment finished with a warning (the time map is "
                     "still written; its JSON form carries the diagnostics); with --batch, "
                     "a pair did and none failed"),
    (EXIT_INTERRUPTED, "interrupted (Ctrl-C); no output file was written"),
    (EXIT_BROKEN_PIPE, "standard output was closed early (e.g. piped into head); "
                       "stopped quietly"),
)


class Run:
    """What one invocation shares: its progress display, warnings and outputs."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.progress = Progress.for_terminal(args.quiet)
        self.outputs: list[OutputFile] = []
        self._warned: set[str] = set()

    def output(self, name: str | None, binary: bool = False) -> OutputFile:
        target = OutputFile(name, binary)
        self.outputs.append(target)
        return target

    def warn(self, message: str) -> None:
        """Every warning of the command goes to standard error through here, once."""
        if message not in self._warned:
            self._warned.add(message)
            self.progress.note(f"velkalign: warning: {message}")

    def status(self, message: str) -> None:
        """A line about the work in progress, shown only beside the progress bars."""
        if self.progress.enabled:
            self.progress.note(f"velkalign: {message}")

    def commit(self) -> None:
        for target in self.outputs:
            target.commit()

    def close(self) -> None:
        self.progress.close()
        for target in self.outputs:
            target.discard()


def same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_distinct(outputs: Sequence[str], inputs: Sequence[str]) -> None:
    """Refuse an output that would overwrite an input or another output."""
    for k, out in enumerate(outputs):
        for name in inputs:
            if same_file(out, name):
                raise OutputError(f"{out}: is also an input ({name}); refusing to overwrite it")
        for other in outputs[:k]:
            if same_file(out, other):
                raise OutputError(f"{out}: is given as two outputs ({other})")


def check_module(name: str, what: str, extra: str) -> None:
    if importlib.util.find_spec(name) is None:
        raise MissingDependencyError(f"{what} needs the {name} package: pip install {extra}")


def check_audio_libraries(resampling: bool) -> None:
    check_module("soundfile", "reading audio", "'velk[audio]'")
    if resampling:
        check_module("soxr", "resampling", "'velk[audio]'")


def warn_about_inputs(run: Run, infos: Sequence[AudioInfo]) -> None:
    for info in infos:
        if info.format == "MP3" and mp3_encoder_delay(info.path) is None:
            run.warn(
                f"{info.path}: this MP3 states no encoder delay (it has no gapless header), "
                "so the decoder keeps the delay at its start and every time in it comes out "
                "late by that constant, typically 25 to 70 ms; a lossless copy (WAV, FLAC) "
                "or an encoder that writes the header avoids it"
            )


def feature_progress(run: Run) -> Any:
    def report(source: str, done: float, total: float) -> None:
        run.progress.seconds(f"features of {os.path.basename(source)}", done, total)

    return report if run.progress.enabled else None
