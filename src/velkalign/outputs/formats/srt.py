"""SubRip subtitles: a number, the times, the text, a blank line."""
from __future__ import annotations

from typing import IO, TYPE_CHECKING

from .base import TextFormat, clock, ordered_spans

if TYPE_CHECKING:
    from ...alignment.text import TextAlignment


class SRT(TextFormat):
    name = "srt"
    extensions = (".srt",)
    description = "SubRip subtitles, one cue per fragment"

    def write(self, result: TextAlignment, stream: IO[str], output: str | None = None) -> None:
        for number, (fragment, (begin, end)) in enumerate(
                zip(result.fragments, ordered_spans(result.fragments)), start=1):
            identifier = fragment.identifier if result.kind == "srt" else None
            stream.write(f"{identifier or number}\n{clock(begin, ',')} --> {clock(end, ',')}\n"
                         f"{fragment.text}\n\n")


FORMAT = SRT()
