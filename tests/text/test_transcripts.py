"""Transcripts cut into fragments: plain text three ways, subtitles by their cues."""
from __future__ import annotations

import pytest

from velkalign import SettingsError, TranscriptError, read_transcript
from velkalign.inputs.transcripts import Transcript, decode_text

PROSE = "Dr. Smith came home at 5 p.m. on Monday.\nHe was tired!\n\n  Was he? Yes.  \n"


@pytest.mark.parametrize("split, expected", [
    (None, ["Dr. Smith came home at 5 p.m. on Monday.", "He was tired!", "Was he? Yes."]),
    ("paragraphs", ["Dr. Smith came home at 5 p.m. on Monday. He was tired!", "Was he? Yes."]),
    ("sentences", ["Dr. Smith came home at 5 p.m. on Monday.", "He was tired!", "Was he?",
                   "Yes."]),
])
def test_plain_text_splits(tmp_path, split, expected):
    path = tmp_path / "t.txt"
    path.write_text(PROSE, encoding="utf-8")
    transcript = read_transcript(path, split)
    assert list(transcript.texts) == expected
    assert transcript.kind == (split or "lines")


def test_a_sentence_never_runs_over_a_blank_line(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("A heading without a full stop\n\nThe text begins here. It goes on.\n",
                    encoding="utf-8")
    assert read_transcript(path, "sentences").texts == (
        "A heading without a full stop", "The text begins here.", "It goes on.")


@pytest.mark.parametrize("data", [
    "Ärger über Öl\r\nzweite Zeile\r\n".encode("utf-8"),
    b"\xef\xbb\xbf" + "Ärger über Öl\nzweite Zeile".encode("utf-8"),
])
def test_utf8_with_or_without_bom_and_any_line_ends(tmp_path, data):
    path = tmp_path / "t.txt"
    path.write_bytes(data)
    assert read_transcript(path).texts == ("Ärger über Öl", "zweite Zeile")


@pytest.mark.parametrize("data, where", [
    ("line one\nÄrger".encode("latin-1"), "line 2"),
    ("hello".encode("utf-16"), "UTF-16"),
])
def test_undecodable_text_is_a_clear_error(tmp_path, data, where):
    path = tmp_path / "t.txt"
    path.write_bytes(data)
    with pytest.raises(TranscriptError, match="is not UTF-8") as caught:
        read_transcript(path)
    assert where in str(caught.value)


def test_nothing_to_speak_and_missing_files(tmp_path):
    empty = tmp_path / "empty.txt"
    empty.write_text("\n  \n", encoding="utf-8")
    with pytest.raises(TranscriptError, match="no text to speak"):
        read_transcript(empty)
    with pytest.raises(TranscriptError, match="no such file"):
        read_transcript(tmp_path / "missing.txt")
    with pytest.raises(SettingsError, match="unknown split"):
        read_transcript(empty, "words")


SRT = """1
00:00:01,000 --> 00:00:02,500
<i>Hello</i> there,
{\\an8}my friend.

2
00:00:03,000 --> 00:00:04,000 X1:10 X2:20
Second cue & more
"""

VTT = """WEBVTT - a film

NOTE this block is not a cue

STYLE
::cue { color: yellow }

intro
00:01.000 --> 00:02.500 align:start
<v Anna>Hello &amp; welcome</v>

00:00:03.000 --> 00:00:04.000
<c.loud>Second</c> <00:03.500>cue
"""


@pytest.mark.parametrize("name, content, kind, texts, spoken, identifiers", [
    ("a.srt", SRT, "srt", ["<i>Hello</i> there,\n{\\an8}my friend.", "Second cue & more"],
     ["Hello there, my friend.", "Second cue & more"], ["1", "2"]),
    ("a.vtt", VTT, "vtt", ["<v Anna>Hello &amp; welcome</v>", "<c.loud>Second</c> <00:03.500>cue"],
     ["Hello & welcome", "Second cue"], ["intro", None]),
    ("a.txt", VTT, "vtt", None, ["Hello & welcome", "Second cue"], None),
])
def test_subtitle_cues_keep_their_text(tmp_path, name, content, kind, texts, spoken,
                                       identifiers):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    transcript = read_transcript(path)
    assert transcript.kind == kind
    assert [f.spoken for f in transcript.fragments] == spoken
    if texts is not None:
        assert list(transcript.texts) == texts
        assert [f.identifier for f in transcript.fragments] == identifiers
    with pytest.raises(SettingsError, match="keep their cues"):
        read_transcript(path, "sentences")


def test_a_cue_without_times_is_refused(tmp_path):
    path = tmp_path / "bad.srt"
    path.write_text("1\nno timing here\ntext\n", encoding="utf-8")
    with pytest.raises(TranscriptError, match="without a timing line"):
        read_transcript(path)


def test_fragments_given_directly():
    transcript = Transcript.from_fragments(["one\ntwo", "three"])
    assert [f.spoken for f in transcript.fragments] == ["one two", "three"]
    assert decode_text(b"\xef\xbb\xbfa\rb", "x") == "a\nb"
