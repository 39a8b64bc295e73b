"""Praat TextGrid (long text form): a tier of fragments, and one of words with --words.

A tier's intervals must cover it from start to end without gaps or
overlaps: the stretches between fragments (or words) are empty intervals.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import IO, TYPE_CHECKING

from .base import TextFormat

if TYPE_CHECKING:
    from ...alignment.text import TextAlignment


def _quoted(text: str) -> str:
    return '"' + " ".join(text.split()).replace('"', '""') + '"'


def tiled(spans: Sequence[tuple[float, float, str]], end: float) -> list[tuple[float, float, str]]:
    """Intervals from 0 to `end` holding the spans in order, with empty ones between."""
    out: list[tuple[float, float, str]] = []
    # In whole milliseconds, as written: no interval shrinks to nothing in print.
    end = round(end, 3)
    last = 0.0
    for begin, finish, text in spans:
        begin = min(max(round(begin, 3), last), end)
        finish = min(max(round(finish, 3), begin), end)
        if finish <= begin:
            continue  # nothing left of it once ordered: a point has no interval
        if begin > last:
            out.append((last, begin, ""))
        out.append((begin, finish, text))
        last = finish
    if last < end or not out:
        out.append((last, max(end, last), ""))
    return out


class TextGrid(TextFormat):
    name = "textgrid"
    extensions = (".textgrid",)
    description = "Praat TextGrid with a fragments tier (and a words tier)"

    def write(self, result: TextAlignment, stream: IO[str], output: str | None = None) -> None:
        end = max([result.duration] + [f.end for f in result.fragments])
        tiers = [("fragments", [(f.begin, f.end, f.text) for f in result.fragments])]
        if result.words:
            tiers.append(("words", [(w.begin, w.end, w.text) for f in result.fragments
                                    for w in f.words]))
        stream.write('File type = "ooTextFile"\nObject class = "TextGrid"\n\n'
                     f"xmin = 0\nxmax = {end:.3f}\ntiers? <exists>\nsize = {len(tiers)}\n"
                     "item []:\n")
        for number, (name, spans) in enumerate(tiers, start=1):
            intervals = tiled(spans, end)
            stream.write(f"    item [{number}]:\n        class = \"IntervalTier\"\n"
                         f"        name = \"{name}\"\n        xmin = 0\n"
                         f"        xmax = {end:.3f}\n"
                         f"        intervals: size = {len(intervals)}\n")
            for k, (begin, finish, text) in enumerate(intervals, start=1):
                stream.write(f"        intervals [{k}]:\n            xmin = {begin:.3f}\n"
                             f"            xmax = {finish:.3f}\n"
                             f"            text = {_quoted(text)}\n")


FORMAT = TextGrid()
