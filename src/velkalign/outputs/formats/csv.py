"""CSV: one row per fragment, and after it one per word with --words."""
from __future__ import annotations

import csv
from typing import IO, TYPE_CHECKING

from .base import TextFormat

if TYPE_CHECKING:
    from ...alignment.text import TextAlignment

COLUMNS = ("level", "index", "begin", "end", "score", "text")


class CSV(TextFormat):
    name = "csv"
    extensions = (".csv",)
    description = "a row per fragment (and per word): level, index, begin, end, score, text"

    def write(self, result: TextAlignment, stream: IO[str], output: str | None = None) -> None:
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(COLUMNS)
        for fragment in result.fragments:
            writer.writerow(["fragment", fragment.index, f"{fragment.begin:.3f}",
                             f"{fragment.end:.3f}", f"{fragment.score:.3f}", fragment.text])
            for number, word in enumerate(fragment.words):
                writer.writerow(["word", f"{fragment.index}.{number}", f"{word.begin:.3f}",
                                 f"{word.end:.3f}", "", word.text])


FORMAT = CSV()
