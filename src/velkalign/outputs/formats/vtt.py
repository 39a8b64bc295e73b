"""WebVTT subtitles; the cues of a WebVTT transcript keep their identifiers and markup."""
from __future__ import annotations

from typing import IO, TYPE_CHECKING

from .base import TextFormat, clock, ordered_spans

if TYPE_CHECKING:
    from ...alignment.text import TextAlignment


def escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class WebVTT(TextFormat):
    name = "vtt"
    extensions = (".vtt",)
    description = "WebVTT subtitles, one cue per fragment"

    def write(self, result: TextAlignment, stream: IO[str], output: str | None = None) -> None:
        stream.write("WEBVTT\n\n")
        own = result.kind == "vtt"
        for fragment, (begin, end) in zip(result.fragments, ordered_spans(result.fragments)):
            if own and fragment.identifier:
                stream.write(f"{fragment.identifier}\n")
            text = fragment.text if own else escape(fragment.text)
            stream.write(f"{clock(begin, '.')} --> {clock(end, '.')}\n{text}\n\n")


FORMAT = WebVTT()
