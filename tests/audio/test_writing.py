"""The JSON time map: its numbers spelled as json spells Python's round(v, 6)."""
from __future__ import annotations

import io
import json

import numpy as np
import pytest

from velkalign.alignment.align import Alignment
from velkalign.outputs.writing import write_time_map


def _alignment(time_map: np.ndarray) -> Alignment:
    n = time_map.shape[0]
    path = np.stack([np.arange(n), np.arange(n)], axis=1).astype(np.int64)
    return Alignment(path=path, time_map=time_map, frames_a=n, frames_b=n, delta=n,
                     margin_seconds=None, sample_rate=16000, hop_length=160, seconds=0.0)


def _reference(alignment: Alignment) -> str:
    """The plain way: every value through round() and every pair through json."""
    out = io.StringIO()
    write_time_map(alignment, out, "json")  # the head, whatever it holds
    head = out.getvalue().split('"time_map"')[0]
    pairs = [[round(float(a), 6), round(float(b), 6)] for a, b in alignment.time_map]
    body = ",\n  ".join(json.dumps(pair) for pair in pairs)
    return f'{head}"time_map": [\n  {body}\n ]\n}}\n'


def _values(kind: str, n: int, rng: np.random.Generator) -> np.ndarray:
    if kind == "seconds":
        return rng.uniform(0, 11000, n)
    if kind == "ties":  # multiples of 1/128 s: exact halves at the sixth decimal
        return rng.integers(0, 2**24, n) / 128.0
    if kind == "near-ties":
        return (rng.integers(0, 10**9, n) + 0.5) / 1e6 + rng.integers(-3, 4, n) * 2.0**-40
    if kind == "tiny-and-negative":
        return rng.choice([0.0, -0.0, 1e-7, 5e-7, -5e-7, 2.5e-6, 4e-5, -3.3, 1e-300], n)
    if kind == "huge":
        return rng.choice([2.0**52 / 1e6, 2.0**53 / 1e6 + 0.5, 1e20, -1e17], n)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["seconds", "ties", "near-ties", "tiny-and-negative", "huge"])
@pytest.mark.parametrize("pairs", [1, 4096, 4097, 10000])
def test_json_numbers_are_those_of_round_and_json(kind, pairs):
    rng = np.random.default_rng(pairs)
    alignment = _alignment(_values(kind, 2 * pairs, rng).reshape(-1, 2))
    out = io.StringIO()
    write_time_map(alignment, out, "json")
    assert out.getvalue() == _reference(alignment)
    assert np.array_equal(np.array(json.loads(out.getvalue())["time_map"]).ravel(),
                          [round(float(v), 6) for v in alignment.time_map.ravel()])


def test_json_spells_what_is_not_a_number_as_json_does():
    alignment = _alignment(np.array([[0.0, np.nan], [1.0, np.inf], [2.0000004, -np.inf]]))
    out = io.StringIO()
    write_time_map(alignment, out, "json")
    assert out.getvalue() == _reference(alignment)
    assert "[1.0, Infinity]" in out.getvalue()
