"""Progress bars on standard error for the long steps of the command.

Shown only where a person watches: when standard error is a terminal and
the user did not ask for quiet, and only if tqdm is installed (it comes
with the audio extra). Everywhere else every call is a no-op, so scripts
and logs see nothing of it.
"""
from __future__ import annotations

import sys
from typing import Any


def _tqdm() -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:  # pragma: no cover - depends on the install
        return None
    return tqdm


class Progress:
    """One bar per task (a file's features, a batch), keyed by its label."""

    def __init__(self, enabled: bool) -> None:
        self._tqdm = _tqdm() if enabled else None
        self._bars: dict[str, Any] = {}
        self._finished: set[str] = set()

    @classmethod
    def for_terminal(cls, quiet: bool) -> Progress:
        stream = sys.stderr
        return cls(not quiet and stream is not None and stream.isatty())

    @property
    def enabled(self) -> bool:
        return self._tqdm is not None

    def seconds(self, label: str, done: float, total: float) -> None:
        """Move the bar of `label` (seconds of audio) to `done` of `total`."""
        self._advance(label, done, total, "s")

    def count(self, label: str, done: int, total: int) -> None:
        """Move the bar of `label` (items, e.g. pairs) to `done` of `total`."""
        self._advance(label, done, total, "")

    def _advance(self, label: str, done: float, total: float, unit: str) -> None:
        if self._tqdm is None:
            return
        if label in self._finished:
            if done >= total:  # the rest of a task that already filled its bar
                return
            self._finished.discard(label)  # the same label again: a new task
        bar = self._bars.get(label)
        if bar is None:
            bar = self._tqdm(
                total=round(total, 1), desc=label, unit=unit, file=sys.stderr, leave=False,
                dynamic_ncols=True, bar_format="{desc}: {percentage:3.0f}%|{bar}| "
                "{n:.0f}/{total:.0f}{unit} [{elapsed}<{remaining}]",
            )
            self._bars[label] = bar
        bar.update(round(min(done, total), 1) - bar.n)
        if done >= total:  # a file longer than its header said stops here
            bar.close()
            del self._bars[label]
            self._finished.add(label)

    def note(self, line: str) -> None:
        """A line on standard error that does not tear an open bar."""
        if self._tqdm is not None:
            self._tqdm.write(line, file=sys.stderr)
        else:
            print(line, file=sys.stderr, flush=True)

    def close(self) -> None:
        for bar in self._bars.values():
            bar.close()
        self._bars.clear()
