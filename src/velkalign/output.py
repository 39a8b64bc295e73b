"""Writing a time map as CSV or JSON.

CSV: a header line `time_a,time_b`, then one line per frame of the first
file, seconds with six decimals (microseconds).
JSON: one object with the two sources, the frame rate, the band and margin
(method "multiscale" with margin_seconds null, or "fixed"), the
diagnostics (see velkalign.diagnostics, "warnings" a list of sentences),
and "time_map": a list of [time_a, time_b] pairs, seconds rounded to six
decimals.
"""
from __future__ import annotations

import json
from typing import Any, TextIO

from .align import Alignment

FORMATS = ("csv", "json")


def alignment_record(alignment: Alignment) -> dict[str, Any]:
    return {
        "first": alignment.source_a,
        "second": alignment.source_b,
        "sample_rate": alignment.sample_rate,
        "hop_length": alignment.hop_length,
        "frame_rate": alignment.frame_rate,
        "method": alignment.method,
        "margin_seconds": alignment.margin_seconds,
        "delta": alignment.delta,
        "frames_a": alignment.frames_a,
        "frames_b": alignment.frames_b,
        "path_length": int(alignment.path.shape[0]),
        "diagnostics": (alignment.diagnostics.record()
                        if alignment.diagnostics is not None else None),
        "time_map": [[round(float(a), 6), round(float(b), 6)] for a, b in alignment.time_map],
    }


def write_time_map(alignment: Alignment, stream: TextIO, format: str = "csv") -> None:
    if format == "csv":
        stream.write("time_a,time_b\n")
        for a, b in alignment.time_map:
            stream.write(f"{a:.6f},{b:.6f}\n")
    elif format == "json":
        record = alignment_record(alignment)
        pairs = record.pop("time_map")
        # One [time_a, time_b] pair per line: readable, and still small.
        head = json.dumps(record, indent=1)[:-2]
        body = ",\n  ".join(json.dumps(pair) for pair in pairs)
        stream.write(f'{head},\n "time_map": [\n  {body}\n ]\n}}\n')
    else:
        raise ValueError(f"unknown format {format!r}, expected one of {', '.join(FORMATS)}")
