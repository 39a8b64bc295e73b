"""Speech synthesizers, chosen by name.

A synthesizer reads the fragments of a transcript aloud into a WAV file and
says where every fragment and every word lies in that speech (see
`velkalign.inputs.synthesis.base`). Adding one is one new module with a class that
implements `Synthesizer` and one line in `SYNTHESIZERS`; the modules are
imported only when their synthesizer is asked for.
"""
from __future__ import annotations

import importlib

from ...errors import SettingsError
from .base import SpeechSpan, Synthesizer, SyntheticSpeech, WordSpan

SYNTHESIZERS: dict[str, str] = {
    "espeak-ng": "espeak:EspeakNG",
}
"""Name -> "module:class" of every synthesizer, the module one of this package's."""

DEFAULT_SYNTHESIZER = "espeak-ng"


def get_synthesizer(name: str = DEFAULT_SYNTHESIZER) -> Synthesizer:
    """A new instance of the synthesizer registered under `name`."""
    try:
        where = SYNTHESIZERS[name]
    except KeyError:
        raise SettingsError(f"unknown synthesizer {name!r}, expected one of "
                            f"{', '.join(sorted(SYNTHESIZERS))}") from None
    module, _, cls = where.partition(":")
    made: Synthesizer = getattr(importlib.import_module(f"{__name__}.{module}"), cls)()
    return made


__all__ = ["DEFAULT_SYNTHESIZER", "SYNTHESIZERS", "SpeechSpan", "Synthesizer",
           "SyntheticSpeech", "WordSpan", "get_synthesizer"]
