"""Transcripts as people have them, cut into the fragments that get times.

A transcript is read as UTF-8 (with or without a byte order mark) and cut
into fragments in one of these ways:

- "lines" (the default): every non-empty line is a fragment, as in a
  script or a language course;
- "sentences": running prose, cut into sentences by sentencex (a
  maintained rule-based splitter for some 300 languages that keeps the
  abbreviations and numbers of each language in one sentence); a blank line
  always ends a sentence, and the line breaks inside a paragraph are spaces;
- "paragraphs": the blocks between blank lines, their lines joined by spaces;
- SRT and WebVTT subtitles (by the extension .srt / .vtt, or a file that
  begins with "WEBVTT"): every cue is a fragment that keeps its text, line
  breaks included, and gets new times.

Each fragment keeps the text as written (what the outputs show) beside the
text the synthesizer reads: line breaks as spaces, and for subtitles
without their markup (<i>, <v Speaker>, {\\an8} and the like).
"""
from __future__ import annotations

import os
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Union

from ..errors import MissingDependencyError, SettingsError, TranscriptError

PathLike = Union[str, "os.PathLike[str]"]

SPLITS = ("lines", "sentences", "paragraphs")
"""The ways plain text is cut into fragments; subtitles keep their cues."""

SUBTITLE_KINDS = ("srt", "vtt")


@dataclass(frozen=True)
class TranscriptFragment:
    text: str
    """As written in the transcript (a cue's text keeps its line breaks)."""
    spoken: str
    """What the synthesizer reads: one line, without markup."""
    identifier: str | None = None
    """A subtitle cue's number or identifier, kept for writing it back."""


@dataclass(frozen=True)
class Transcript:
    fragments: tuple[TranscriptFragment, ...]
    kind: str
    """"lines", "sentences", "paragraphs", "srt" or "vtt"."""
    source: str = "<text>"

    @property
    def texts(self) -> tuple[str, ...]:
        return tuple(fragment.text for fragment in self.fragments)

    @classmethod
    def from_text(cls, text: str, split: str = "lines", language: str = "en",
                  source: str = "<text>") -> Transcript:
        """Fragments of plain text (see the module's description for `split`)."""
        return cls(split_text(text, split, language), split, source)

    @classmethod
    def from_fragments(cls, fragments: Iterable[str], source: str = "<fragments>") -> Transcript:
        """The given strings, one fragment each (their line breaks read as spaces)."""
        return cls(tuple(TranscriptFragment(text, _one_line(text)) for text in fragments),
                   "fragments", source)


def decode_text(data: bytes, source: str) -> str:
    """UTF-8 text without its byte order mark; a clear error for anything else."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        hint = ""
        if data.startswith((b"\xff\xfe", b"\xfe\xff")):
            hint = " (it looks like UTF-16: save it as UTF-8)"
        raise TranscriptError(
            f"{source}: is not UTF-8 text: byte {error.start} (line {line}) is "
            f"0x{data[error.start]:02x}{hint}; convert it to UTF-8, e.g. with iconv"
        ) from None
    return text.replace("\r\n", "\n").replace("\r", "\n")


def read_transcript(path: PathLike, split: str | None = None, language: str = "en"
                    ) -> Transcript:
    """Read and cut a transcript file; subtitles are recognised by extension or header.

    `split` cuts plain text (default "lines"); it cannot be given for subtitles,
    whose cues are the fragments.
    """
    name = os.fspath(path)
    if split is not None and split not in SPLITS:
        raise SettingsError(f"unknown split {split!r}, expected one of {', '.join(SPLITS)}")
    if not os.path.exists(name):
        raise TranscriptError(f"{name}: no such file")
    if os.path.isdir(name):
        raise TranscriptError(f"{name}: is a directory, not a transcript")
    try:
        with open(name, "rb") as stream:
            data = stream.read()
    except OSError as error:
        raise TranscriptError(f"{name}: cannot be read ({error.strerror})") from error
    text = decode_text(data, name)
    kind = subtitle_kind(name, text)
    if kind is not None:
        if split is not None:
            raise SettingsError(f"{name}: subtitles keep their cues as fragments; leave out "
                                f"--split {split}")
        fragments = parse_srt(text, name) if kind == "srt" else parse_vtt(text, name)
        transcript = Transcript(fragments, kind, name)
    else:
        transcript = Transcript(split_text(text, split or "lines", language), split or "lines",
                                name)
    if not any(fragment.spoken for fragment in transcript.fragments):
        raise TranscriptError(f"{name}: holds no text to speak")
    return transcript


def subtitle_kind(name: str, text: str) -> str | None:
    extension = os.path.splitext(name)[1].lower()
    if extension == ".vtt" or re.match(r"WEBVTT(?:[ \t]|$)", text):
        return "vtt"
    if extension == ".srt":
        return "srt"
    return None


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _paragraphs(text: str) -> list[str]:
    return [_one_line(block) for block in re.split(r"\n[ \t]*\n", text) if block.strip()]


def split_text(text: str, split: str, language: str = "en") -> tuple[TranscriptFragment, ...]:
    if split == "lines":
        pieces = [line.strip() for line in text.split("\n") if line.strip()]
    elif split == "paragraphs":
        pieces = _paragraphs(text)
    elif split == "sentences":
        pieces = [sentence for paragraph in _paragraphs(text)
                  for sentence in split_sentences(paragraph, language)]
    else:
        raise SettingsError(f"unknown split {split!r}, expected one of {', '.join(SPLITS)}")
    return tuple(TranscriptFragment(piece, _one_line(piece)) for piece in pieces)


def split_sentences(paragraph: str, language: str) -> list[str]:
    """The sentences of one paragraph, by sentencex's rules for the language.

    espeak-ng's codes carry a region ("en-gb", "pt-br"); sentencex takes the
    language part and falls back to its generic rules for one it lacks.
    """
    try:
        from sentencex import segment  # type: ignore[import-untyped]
    except ImportError as error:  # pragma: no cover - depends on the install
        raise MissingDependencyError(
            "--split sentences needs the text extra: pip install 'velk[text]'") from error
    base = language.split("-")[0].split("_")[0].lower() or "en"
    return [sentence.strip() for sentence in segment(base, paragraph) if sentence.strip()]


# Subtitles -----------------------------------------------------------------

_SRT_TIME = r"\d+:\d{1,2}:\d{1,2}[,.]\d{1,3}"
_SRT_TIMING = re.compile(rf"^\s*({_SRT_TIME})\s*-->\s*({_SRT_TIME})")
_VTT_TIME = r"(?:\d+:)?\d{1,2}:\d{1,2}\.\d{1,3}"
_VTT_TIMING = re.compile(rf"^\s*({_VTT_TIME})\s*-->\s*({_VTT_TIME})")
# <i>, </b>, <v Speaker>, <c.class>, <00:01.000>, and the {\an8} of SRT files.
_MARKUP = re.compile(r"<[^>\n]*>|\{\\[^}\n]*\}")
_ENTITIES = {"&amp;": "&", "&lt;": "<", "&gt;": ">", "&nbsp;": " ", "&lrm;": "", "&rlm;": ""}


def _spoken_cue(text: str, kind: str) -> str:
    spoken = _MARKUP.sub("", text)
    if kind == "vtt":
        for entity, value in _ENTITIES.items():
            spoken = spoken.replace(entity, value)
    return _one_line(spoken)


def _blocks(text: str) -> list[list[str]]:
    return [block.split("\n") for block in re.split(r"\n[ \t]*\n", text.strip("\n"))
            if block.strip()]


def _cue(block: list[str], timing_line: re.Pattern[str], layout: str, kind: str,
         source: str) -> TranscriptFragment:
    """One cue of a subtitle file: an optional identifier line, its timing line
    (of the given layout, which the error names), then its text lines."""
    timing = next((k for k, line in enumerate(block[:2]) if timing_line.match(line)), None)
    if timing is None:
        raise TranscriptError(f"{source}: a cue without a timing line "
                              f"({layout}): {block[0]!r}")
    identifier = block[0].strip() if timing == 1 else None
    body = "\n".join(line.rstrip() for line in block[timing + 1:])
    return TranscriptFragment(body, _spoken_cue(body, kind), identifier)


def parse_srt(text: str, source: str = "<srt>") -> tuple[TranscriptFragment, ...]:
    """The cues of an SRT file: number, timing line, text lines; times are dropped."""
    return tuple(_cue(block, _SRT_TIMING, "HH:MM:SS,mmm --> HH:MM:SS,mmm", "srt", source)
                 for block in _blocks(text))


def parse_vtt(text: str, source: str = "<vtt>") -> tuple[TranscriptFragment, ...]:
    """The cues of a WebVTT file; the header, NOTE, STYLE and REGION blocks are skipped."""
    blocks = _blocks(text)
    if not blocks or not re.match(r"WEBVTT(?:[ \t]|$)", blocks[0][0]):
        raise TranscriptError(f"{source}: a WebVTT file must begin with the line WEBVTT")
    return tuple(_cue(block, _VTT_TIMING, "MM:SS.mmm --> MM:SS.mmm", "vtt", source)
                 for block in blocks[1:]
                 if not re.match(r"(?:NOTE|STYLE|REGION)(?:[ \t]|$)", block[0]))


def as_transcript(text: PathLike | Transcript | Sequence[str], split: str | None,
                  language: str) -> Transcript:
    """What `align_text` accepts as its text: a transcript file's path, a
    Transcript, or a sequence of fragment strings."""
    if isinstance(text, Transcript):
        return text
    if isinstance(text, (str, os.PathLike)):
        return read_transcript(text, split, language)
    if isinstance(text, Sequence) and all(isinstance(item, str) for item in text):
        transcript = Transcript.from_fragments(text)
        if not any(fragment.spoken for fragment in transcript.fragments):
            raise TranscriptError("the fragments hold no text to speak")
        return transcript
    raise SettingsError("text must be a transcript file's path, a Transcript or a sequence of "
                        f"strings, got {type(text).__name__}")
