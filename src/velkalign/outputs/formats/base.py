"""What every output format of a text alignment is."""
from __future__ import annotations

import math
from abc import ABC, abstractmethod
from typing import IO, TYPE_CHECKING

if TYPE_CHECKING:
    from ...alignment.text import Fragment, TextAlignment


class TextFormat(ABC):
    name: str = ""
    extensions: tuple[str, ...] = ()
    description: str = ""

    @abstractmethod
    def write(self, result: TextAlignment, stream: IO[str], output: str | None = None) -> None:
        """Write the result; `output` is the file's path (None for standard
        output), for formats that refer to the recording relative to it."""


def clock(seconds: float, separator: str) -> str:
    """HH:MM:SS<separator>mmm, rounded to the millisecond."""
    total = max(0, int(math.floor(seconds * 1000 + 0.5)))
    hours, rest = divmod(total, 3_600_000)
    minutes, rest = divmod(rest, 60_000)
    return f"{hours:02d}:{minutes:02d}:{rest // 1000:02d}{separator}{rest % 1000:03d}"


def ordered_spans(fragments: tuple[Fragment, ...]) -> list[tuple[float, float]]:
    """Each fragment's (begin, end), made to follow one another: a begin never
    before the previous end, an end never before its begin. Formats whose
    readers expect cues in order and not overlapping use these."""
    out = []
    last = 0.0
    for fragment in fragments:
        begin = max(fragment.begin, last)
        end = max(fragment.end, begin)
        out.append((begin, end))
        last = end
    return out
