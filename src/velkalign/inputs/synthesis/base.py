"""What a synthesizer gives: speech in a file, and where each fragment and word lies in it.

The alignment reads the synthetic speech's features from the file with the
same code and settings as the recording's, so a synthesizer only writes
mono 16-bit PCM WAV and reports its spans; it never holds the whole speech
in memory.
"""
from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Callable, Sequence
from dataclasses import dataclass


@dataclass(frozen=True)
class WordSpan:
    text: str
    """The word as written in the fragment."""
    begin: float
    end: float
    """Seconds in the synthetic speech: its first and last sound."""


@dataclass(frozen=True)
class SpeechSpan:
    """Where one fragment lies in the synthetic speech (seconds)."""

    begin: float
    end: float
    """The fragment's first and last sound; begin == end for a fragment with nothing to say."""
    words: tuple[WordSpan, ...] = ()


@dataclass(frozen=True)
class SyntheticSpeech:
    path: str
    """The WAV file the speech was written to (the caller removes it)."""
    sample_rate: int
    duration: float
    fragments: tuple[SpeechSpan, ...]
    synthesizer: str
    voice: str
    language: str


# Called as (fragments done, fragments in all) while speech is made.
SynthesisProgress = Callable[[int, int], None]


class Synthesizer(ABC):
    name: str = ""

    @abstractmethod
    def languages(self) -> list[tuple[str, str]]:
        """(code, description) of every language the synthesizer speaks, sorted by code."""

    @abstractmethod
    def check_language(self, language: str, voice: str | None = None) -> None:
        """Raise SettingsError, saying how to list the known ones, for an unknown
        language or voice; before any work is done."""

    @abstractmethod
    def synthesize(
        self,
        fragments: Sequence[str],
        path: str,
        *,
        language: str,
        voice: str | None = None,
        progress: SynthesisProgress | None = None,
    ) -> SyntheticSpeech:
        """Speak the fragments one after another into a WAV file at `path`."""
