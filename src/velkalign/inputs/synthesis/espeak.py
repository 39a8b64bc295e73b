"""espeak-ng through its library, as the espeakng-loader package ships it.

The library runs in synchronous mode: `espeak_Synth` calls back with each
piece of speech as it is made, together with events that carry the sample
where each word and sentence begins and the character where its text is.
So where a word begins in the synthetic speech is read from the
synthesizer, not guessed from the sound; the sound only moves each begin
forward to the word's first sound (past the pause before it) and gives each
end: the last sound before the next word's event.

Words are kept apart by espeak-ng's word-gap parameter (a short pause after
every word, `WORD_GAP_MS`), so that each word's edges are edges of sound
in the synthetic speech, and fragments by `FRAGMENT_PAUSE` seconds of
silence. Every piece is written to the WAV file as it arrives; what is kept
is one flag per `BIN` samples (is there sound), for the fragment being
spoken, so memory does not grow with the length of the text.

The library keeps one global state per process: calls are serialised by a
lock, and a batch runs its pairs in processes of their own.
"""
from __future__ import annotations

import ctypes
import os
import threading
import unicodedata
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ...errors import MissingDependencyError, SettingsError, VelkAlignError
from .base import SpeechSpan, SynthesisProgress, Synthesizer, SyntheticSpeech, WordSpan

WORD_GAP_MS = 30
"""The pause espeak-ng puts after every word (its word-gap parameter, in 10 ms units)."""
FRAGMENT_PAUSE = 0.25
"""Seconds of silence before the first fragment, between fragments and after the last."""
BIN = 32
"""Samples per flag of sound (1.45 ms at espeak-ng's 22,050 Hz)."""
SOUND_LEVEL = 64
"""A sample beyond this (of 32,768) is sound: espeak-ng's pauses are below it."""
BUFFER_MS = 200

# From espeak-ng's speak_lib.h.
_AUDIO_OUTPUT_SYNCHRONOUS = 2
_INITIALIZE_DONT_EXIT = 0x8000
_CHARS_UTF8 = 1
_EVENT_LIST_TERMINATED = 0
_EVENT_WORD = 1
_PARAMETER_RATE = 1
_PARAMETER_WORDGAP = 7
_DEFAULT_RATE = 175
_ERRORS = {-1: "internal error", 1: "buffer full", 2: "not found"}


class _Event(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("unique_identifier", ctypes.c_uint),
        ("text_position", ctypes.c_int),
        ("length", ctypes.c_int),
        ("audio_position", ctypes.c_int),
        ("sample", ctypes.c_int),
        ("user_data", ctypes.c_void_p),
        ("id", ctypes.c_void_p),
    ]


class _Voice(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("languages", ctypes.c_void_p),
        ("identifier", ctypes.c_char_p),
        ("gender", ctypes.c_ubyte),
        ("age", ctypes.c_ubyte),
        ("variant", ctypes.c_ubyte),
        ("xx1", ctypes.c_ubyte),
        ("score", ctypes.c_int),
        ("spare", ctypes.c_void_p),
    ]


_Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                             ctypes.POINTER(_Event))


class _Sink:
    """Where the callback puts the speech of the fragment being spoken."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.written = 0
        self.fragment_start = 0
        self.flags: list[NDArray[np.bool_]] = []
        self.carry = np.zeros(0, dtype=np.int16)
        self.words: list[tuple[int, int, int]] = []
        """(sample from the fragment's start, text position, length) of each word event."""
        self.error: BaseException | None = None

    def begin_fragment(self) -> None:
        self.fragment_start = self.written
        self.flags = []
        self.carry = np.zeros(0, dtype=np.int16)
        self.words = []
        self.dropped = 0
        self.silence: list[NDArray[np.int16]] = []

    def speech(self, samples: NDArray[np.int16]) -> None:
        """A piece of the fragment's speech, without the silence before its first
        sound and after its last: the library's pauses at the edges of a text vary
        from call to call, the fragment pause put between fragments does not."""
        loud = np.flatnonzero(np.abs(samples.astype(np.int32)) > SOUND_LEVEL)
        if loud.size == 0:
            if self.written > self.fragment_start:
                self.silence.append(samples)
            else:
                self.dropped += samples.size
            return
        if self.written == self.fragment_start:
            self.dropped += int(loud[0])
            samples = samples[int(loud[0]):]
            loud = loud - loud[0]
        for held in self.silence:
            self.take(held)
        self.silence = []
        self.take(samples[:int(loud[-1]) + 1])
        if loud[-1] + 1 < samples.size:
            self.silence.append(samples[int(loud[-1]) + 1:])

    def take(self, samples: NDArray[np.int16]) -> None:
        self.stream.write(samples)
        self.written += samples.size
        joined = np.concatenate([self.carry, samples]) if self.carry.size else samples
        whole = joined.size // BIN * BIN
        if whole:
            peaks = np.abs(joined[:whole].reshape(-1, BIN).astype(np.int32)).max(axis=1)
            self.flags.append(peaks > SOUND_LEVEL)
        self.carry = joined[whole:].copy()

    def sound(self) -> NDArray[np.bool_]:
        flags = list(self.flags)
        if self.carry.size:
            flags.append(np.array([np.abs(self.carry.astype(np.int32)).max() > SOUND_LEVEL]))
        return np.concatenate(flags) if flags else np.zeros(0, dtype=bool)


class _Library:
    """The loaded library, initialised once per process."""

    lock = threading.RLock()
    instance: _Library | None = None

    def __init__(self) -> None:
        try:
            import espeakng_loader  # type: ignore[import-untyped]
        except ImportError as error:
            raise MissingDependencyError(
                "speaking a transcript needs the text extra: pip install 'velk[text]'"
            ) from error
        self.data_path = str(espeakng_loader.get_data_path())
        lib = ctypes.CDLL(str(espeakng_loader.get_library_path()))
        lib.espeak_Initialize.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                          ctypes.c_int]
        lib.espeak_SetSynthCallback.argtypes = [_Callback]
        lib.espeak_SetVoiceByName.argtypes = [ctypes.c_char_p]
        lib.espeak_SetParameter.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.espeak_Synth.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint,
                                     ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p,
                                     ctypes.c_void_p]
        lib.espeak_ListVoices.argtypes = [ctypes.c_void_p]
        lib.espeak_ListVoices.restype = ctypes.POINTER(ctypes.POINTER(_Voice))
        lib.espeak_Info.argtypes = [ctypes.c_void_p]
        lib.espeak_Info.restype = ctypes.c_char_p
        rate = lib.espeak_Initialize(_AUDIO_OUTPUT_SYNCHRONOUS, BUFFER_MS,
                                     self.data_path.encode(), _INITIALIZE_DONT_EXIT)
        if rate <= 0:
            raise VelkAlignError(f"espeak-ng could not start (its data in {self.data_path})")
        self.lib = lib
        self.sample_rate = int(rate)
        self.version = (lib.espeak_Info(None) or b"").decode()
        self.sink: _Sink | None = None
        # Kept referenced for as long as the library may call it.
        self.callback = _Callback(self._receive)
        lib.espeak_SetSynthCallback(self.callback)

    @classmethod
    def get(cls) -> _Library:
        with cls.lock:
            if cls.instance is None:
                cls.instance = cls()
            return cls.instance

    def _receive(self, wav: Any, count: int, events: Any) -> int:
        sink = self.sink
        if sink is None:
            return 0
        try:
            if count > 0:
                # Copied, not viewed through a ctypes array type: NumPy caches
                # one type per length for good, some 6 KB each, and a long
                # text's callbacks bring hundreds of lengths.
                samples = np.empty(count, dtype=np.int16)
                ctypes.memmove(samples.ctypes.data, wav, count * samples.itemsize)
                sink.speech(samples)
            k = 0
            while events[k].type != _EVENT_LIST_TERMINATED:
                event = events[k]
                if event.type == _EVENT_WORD:
                    sink.words.append((max(event.sample - sink.dropped, 0), event.text_position,
                                       event.length))
                k += 1
        except BaseException as error:  # ends the synthesis; raised again after it
            sink.error = error
            return 1
        return 0

    def voices(self) -> list[tuple[str, str, str]]:
        """(language, voice name, identifier) for every language of every voice."""
        with self.lock:
            return self._voices()

    def _voices(self) -> list[tuple[str, str, str]]:
        listed = self.lib.espeak_ListVoices(None)
        out = []
        k = 0
        while listed[k]:
            voice = listed[k].contents
            raw = ctypes.string_at(voice.languages, 256)
            at = 0
            while at < len(raw) and raw[at] != 0:  # (priority byte, name, NUL) pairs
                end = raw.index(b"\0", at + 1)
                out.append((raw[at + 1:end].decode(errors="replace"),
                            (voice.name or b"").decode(errors="replace"),
                            (voice.identifier or b"").decode(errors="replace")))
                at = end + 1
            k += 1
        return out

    def variants(self) -> list[str]:
        folder = os.path.join(self.data_path, "voices", "!v")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


LIST_HINT = "velkalign --list-languages lists the known ones"


class EspeakNG(Synthesizer):
    name = "espeak-ng"

    def __init__(self, *, word_gap_ms: int = WORD_GAP_MS, fragment_pause: float = FRAGMENT_PAUSE,
                 rate: int | None = None) -> None:
        """`rate` in words per minute (espeak-ng's own default, 175, when None)."""
        self._library = _Library.get()
        self.word_gap_ms = word_gap_ms
        self.fragment_pause = fragment_pause
        self.rate = rate

    @property
    def sample_rate(self) -> int:
        return self._library.sample_rate

    @property
    def version(self) -> str:
        return self._library.version

    def languages(self) -> list[tuple[str, str]]:
        seen: dict[str, str] = {}
        for language, name, _ in self._library.voices():
            seen.setdefault(language.lower(), name)
        return sorted(seen.items())

    def _voice_name(self, language: str, voice: str | None) -> str:
        """The voice file to speak with: the given voice (a name or a file, or a
        variant of the language's voice), else the language's own voice."""
        voices = self._library.voices()
        base = _voice_file(voices, language)
        if voice is None:
            return base
        if voice in self._library.variants():
            return f"{base}+{voice}"
        for _, name, identifier in voices:
            if voice == name:
                return identifier
        return voice

    def _set_voice(self, name: str) -> None:
        """The voice and its parameters, set anew before every fragment: the
        library carries state from one text to the next, and a fragment's
        speech then depends on the fragments spoken before it."""
        lib = self._library.lib
        status = lib.espeak_SetVoiceByName(name.encode())
        if status != 0:
            raise SettingsError(f"espeak-ng cannot set the voice {name!r} "
                                f"({_ERRORS.get(status, status)}): {LIST_HINT}")
        lib.espeak_SetParameter(_PARAMETER_WORDGAP, max(0, round(self.word_gap_ms / 10)), 0)
        lib.espeak_SetParameter(_PARAMETER_RATE, self.rate or _DEFAULT_RATE, 0)

    def check_language(self, language: str, voice: str | None = None) -> None:
        known = {code for code, _ in self.languages()}
        if language.lower() not in known:
            raise SettingsError(f"espeak-ng does not know the language {language!r}: "
                                f"{LIST_HINT}")
        if voice is not None:
            voices = {item for _, name, ident in self._library.voices() for item in (name, ident)}
            if voice not in voices and voice not in self._library.variants():
                raise SettingsError(f"espeak-ng has no voice {voice!r}: {LIST_HINT} and "
                                    "their voices, and the variants (such as f3, m2)")

    def synthesize(
        self,
        fragments: Sequence[str],
        path: str,
        *,
        language: str,
        voice: str | None = None,
        progress: SynthesisProgress | None = None,
    ) -> SyntheticSpeech:
        import soundfile  # type: ignore[import-untyped]

        self.check_language(language, voice)
        library = self._library
        rate = library.sample_rate
        name = self._voice_name(language, voice)
        pause = np.zeros(int(round(self.fragment_pause * rate)), dtype=np.int16)
        spans = []
        with _Library.lock, soundfile.SoundFile(path, "w", samplerate=rate, channels=1,
                                                subtype="PCM_16", format="WAV") as stream:
            sink = _Sink(stream)
            library.sink = sink
            try:
                sink.take(pause)
                for number, text in enumerate(fragments):
                    sink.begin_fragment()
                    self._set_voice(name)
                    if text.strip():
                        data = text.encode("utf-8")
                        status = library.lib.espeak_Synth(data, len(data) + 1, 0, 0, 0,
                                                          _CHARS_UTF8, None, None)
                        if sink.error is not None:
                            raise sink.error
                        if status != 0:
                            raise VelkAlignError(f"espeak-ng could not speak fragment "
                                                 f"{number + 1} ({_ERRORS.get(status, status)})")
                    spans.append(_fragment_span(sink, text, rate))
                    sink.take(pause)
                    if progress is not None:
                        progress(number + 1, len(fragments))
            finally:
                library.sink = None
            written = sink.written
        return SyntheticSpeech(path=path, sample_rate=rate, duration=written / rate,
                               fragments=tuple(spans), synthesizer=f"espeak-ng {library.version}",
                               voice=name, language=language)


def _fragment_span(sink: _Sink, text: str, rate: int) -> SpeechSpan:
    """The fragment's sound and its words' (seconds in the whole speech)."""
    start = sink.fragment_start
    sound = sink.sound()
    where = np.flatnonzero(sound)
    if where.size == 0:
        at = start / rate
        return SpeechSpan(at, at, ())
    total = sound.size
    words = _merged_words(sink.words, len(text))
    spans = []
    for k, (sample, position, length) in enumerate(words):
        first = min(sample // BIN, total)
        last = min(words[k + 1][0] // BIN, total) if k + 1 < len(words) else total
        inside = np.flatnonzero(sound[first:last])
        if inside.size:
            begin, end = first + int(inside[0]), first + int(inside[-1]) + 1
        else:
            begin = end = first
        limit = words[k + 1][1] - 1 if k + 1 < len(words) else len(text)
        word = _written_word(text, position - 1, length, limit)
        spans.append(WordSpan(word, (start + begin * BIN) / rate, (start + end * BIN) / rate))
    return SpeechSpan((start + int(where[0]) * BIN) / rate,
                      (start + (int(where[-1]) + 1) * BIN) / rate, tuple(spans))


def _written_word(text: str, start: int, length: int, limit: int) -> str:
    """The word at `start` as written, up to the next word's event: espeak-ng's
    length covers what it reads as the word ("o" of "o'clock"), and some
    languages read a group of words as one ("tout le monde" in French), which
    then is timed as one. Punctuation at its end is not the word's."""
    word = " ".join(text[start:max(limit, start + length)].split())
    while len(word) > length and unicodedata.category(word[-1])[0] in "PSZ":
        word = word[:-1]
    return word or text[start:start + length]


def _voice_file(voices: list[tuple[str, str, str]], language: str) -> str:
    """The voice file of a language code: the one named after it ("en-us" is
    gmw/en-US), else the first voice that lists the language."""
    code = language.lower()
    for _, _, identifier in voices:
        if identifier.rsplit("/", 1)[-1].lower() == code:
            return identifier
    for listed, _, identifier in voices:
        if listed.lower() == code:
            return identifier
    return language


def _merged_words(events: list[tuple[int, int, int]], size: int) -> list[tuple[int, int, int]]:
    """One entry per word of the text: a number or an abbreviation that is read as
    several words gives several events at one text position, which become one."""
    out: list[tuple[int, int, int]] = []
    for sample, position, length in events:
        if not 0 < position <= size or length <= 0:
            continue
        if out and position < out[-1][1] + out[-1][2]:
            continue
        out.append((sample, position, length))
    return out
