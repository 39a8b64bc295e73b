"""JSON: the fragments in order with their times, and how they were found."""
from __future__ import annotations

import json
from dataclasses import asdict
from typing import IO, TYPE_CHECKING, Any

from .base import TextFormat

if TYPE_CHECKING:
    from ...alignment.text import TextAlignment


def record(result: TextAlignment) -> dict[str, Any]:
    """The result as plain JSON values (seconds rounded to the millisecond)."""
    fragments = []
    for fragment in result.fragments:
        item: dict[str, Any] = {
            "index": fragment.index, "text": fragment.text,
            "begin": round(fragment.begin, 3), "end": round(fragment.end, 3),
            "score": round(fragment.score, 3),
        }
        if fragment.identifier is not None:
            item["id"] = fragment.identifier
        if result.words:
            item["words"] = [{"text": w.text, "begin": round(w.begin, 3),
                              "end": round(w.end, 3)} for w in fragment.words]
        fragments.append(item)
    return {
        "recording": result.recording,
        "transcript": result.transcript,
        "split": result.kind,
        "language": result.language,
        "synthesizer": result.synthesizer,
        "voice": result.voice,
        "feature_settings": asdict(result.settings),
        "duration": round(result.duration, 3),
        "warnings": list(result.warnings),
        "fragments": fragments,
    }


class JSON(TextFormat):
    name = "json"
    extensions = (".json",)
    description = "the fragments with text, begin, end, score (and words), the settings, warnings"

    def write(self, result: TextAlignment, stream: IO[str], output: str | None = None) -> None:
        json.dump(record(result), stream, ensure_ascii=False, indent=1)
        stream.write("\n")


FORMAT = JSON()
