"""Every output format on one result made by hand, the registry, and the page's script."""
from __future__ import annotations

import csv
import io
import json
import re
import shutil
import subprocess

import pytest

from velkalign import FeatureSettings, Fragment, SettingsError, TextAlignment, Word
from velkalign.outputs.formats import EXTENSIONS, FORMATS, format_for
from velkalign.outputs.formats.html import SCRIPT
from velkalign.outputs.formats.textgrid import tiled


def result(kind="lines", words=True, warnings=()):
    fragments = (
        Fragment(0, "Hello <world> & all", 0.5004, 1.25, 0.9,
                 (Word("Hello", 0.5004, 0.8), Word("world", 0.85, 1.25)) if words else ()),
        # Overlaps the one before: ordered formats start it where that one ends.
        Fragment(1, "Second\nline", 1.2, 2.0, 0.8,
                 (Word("Second", 1.2, 1.5), Word("line", 1.6, 2.0)) if words else (), "7"),
        Fragment(2, "", 2.0, 2.0, 1.0, ()),
    )
    return TextAlignment(fragments=fragments, recording="audio/talk one.wav",
                         transcript="talk.txt", kind=kind, language="en",
                         synthesizer="espeak-ng 1.52.0", voice="en",
                         settings=FeatureSettings(sample_rate=22050), duration=3.0,
                         warnings=warnings, alignment=None)  # type: ignore[arg-type]


def written(name, value, output=None):
    stream = io.StringIO()
    FORMATS[name].write(value, stream, output)
    return stream.getvalue()


def test_registry_by_extension_and_name():
    assert EXTENSIONS[".srt"] == "srt" and EXTENSIONS[".textgrid"] == "textgrid"
    assert format_for(None, "a/b.TextGrid").name == "textgrid"
    assert format_for(None, "page.htm").name == "html"
    assert format_for("csv", "x.srt").name == "csv"
    assert format_for(None, None).name == "json" and format_for(None, "-").name == "json"
    with pytest.raises(SettingsError, match="no format has the extension '.doc'"):
        format_for(None, "x.doc")


def test_srt_and_vtt():
    srt = written("srt", result())
    assert srt.startswith("1\n00:00:00,500 --> 00:00:01,250\nHello <world> & all\n\n"
                          "2\n00:00:01,250 --> 00:00:02,000\nSecond\nline\n\n")
    assert written("srt", result(kind="srt")).split("\n\n")[1].startswith("7\n")
    vtt = written("vtt", result())
    assert vtt.startswith("WEBVTT\n\n00:00:00.500 --> 00:00:01.250\nHello &lt;world&gt; &amp; all")
    own = written("vtt", result(kind="vtt"))
    assert "7\n00:00:01.250 --> 00:00:02.000\nSecond\nline" in own and "<world>" in own


def test_json_and_csv():
    record = json.loads(written("json", result(warnings=("odd",))))
    assert [f["text"] for f in record["fragments"]] == ["Hello <world> & all", "Second\nline",
                                                         ""]
    assert record["fragments"][0]["begin"] == 0.5 and record["fragments"][1]["id"] == "7"
    assert record["fragments"][0]["words"][1] == {"text": "world", "begin": 0.85, "end": 1.25}
    assert record["language"] == "en" and record["voice"] == "en"
    assert record["synthesizer"].startswith("espeak-ng")
    assert record["feature_settings"]["sample_rate"] == 22050 and record["warnings"] == ["odd"]
    assert "words" not in json.loads(written("json", result(words=False)))["fragments"][0]
    rows = list(csv.reader(io.StringIO(written("csv", result()))))
    assert rows[0] == ["level", "index", "begin", "end", "score", "text"]
    assert rows[1] == ["fragment", "0", "0.500", "1.250", "0.900", "Hello <world> & all"]
    assert rows[2][:2] == ["word", "0.0"] and rows[4][0] == "fragment"


def test_textgrid_tiers_cover_the_recording_without_gaps():
    text = written("textgrid", result())
    assert "size = 2" in text and 'name = "words"' in text
    for tier in text.split('class = "IntervalTier"')[1:]:
        bounds = [(float(a), float(b)) for a, b in
                  re.findall(r"xmin = ([\d.]+)\n\s+xmax = ([\d.]+)\n\s+text", tier)]
        assert bounds[0][0] == 0 and bounds[-1][1] == 3.0
        assert all(a[1] == b[0] and b[1] > b[0] for a, b in zip(bounds, bounds[1:]))
    assert '"Second line"' in text


@pytest.mark.parametrize("spans, end, expected", [
    ([], 2.0, [(0.0, 2.0, "")]),
    ([(0.0, 1.0, "a")], 1.0, [(0.0, 1.0, "a")]),
    ([(0.5, 1.0, "a"), (0.8, 1.5, "b")], 2.0,
     [(0.0, 0.5, ""), (0.5, 1.0, "a"), (1.0, 1.5, "b"), (1.5, 2.0, "")]),
    ([(0.5, 0.5, "point"), (0.50001, 0.5004, "tiny")], 1.0, [(0.0, 1.0, "")]),
])
def test_tiling(spans, end, expected):
    assert tiled(spans, end) == expected


def test_page_holds_everything_but_the_recording(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the recording's path is relative to the working folder
    page = written("html", result(warnings=("check this",)), str(tmp_path / "audio" / "p.html"))
    assert 'src="talk%20one.wav"' in page
    assert written("html", result(), str(tmp_path / "p.html")).count('src="audio/talk%20one.wav"')
    assert "<script src" not in page and "<link" not in page
    times = json.loads(re.search(r'id="velkalign-times">(.*?)</script>', page, re.S)[1])
    assert times["fragments"] == [[0.5, 1.25], [1.2, 2.0], [2.0, 2.0]]
    assert times["words"] == [[0.5, 0.8], [0.85, 1.25], [1.2, 1.5], [1.6, 2.0]]
    assert page.count('class="word"') == 4 and page.count('class="fragment"') == 3
    assert "Hello</span> &lt;<span" in page and "check this" in page


@pytest.mark.skipif(shutil.which("node") is None, reason="needs node")
def test_page_script_finds_the_current_item():
    """The page's bisection, run by a JavaScript engine, against the plain rule."""
    begins = [0.5, 1.0, 1.0, 2.5, 4.0]
    probes = [0.0, 0.49, 0.5, 0.99, 1.0, 2.0, 2.5, 3.9, 4.0, 100.0]
    program = ("var window = {}, document = {getElementById: function () {"
               "return {textContent: '{\"fragments\": [], \"words\": []}', "
               "addEventListener: function () {}}; }, querySelectorAll: function () "
               "{ return []; }, addEventListener: function () {}};\n" + SCRIPT +
               f"\nconsole.log(JSON.stringify({probes}.map(function (t) {{ return "
               f"window.velkalignCurrent({begins}, t); }})));")
    done = subprocess.run(["node", "-e", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    expected = [max([k for k, b in enumerate(begins) if b <= t], default=-1) for t in probes]
    assert json.loads(done.stdout) == expected
