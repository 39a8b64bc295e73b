"""`velkalign --text`: the command over align_text, its checks and its exit codes."""
from __future__ import annotations

import json

import pytest
from conftest import SENTENCES

from velkalign.cli import main


@pytest.mark.parametrize("output, format, head", [
    ("out.srt", None, "1\n00:00:0"),
    ("out.vtt", None, "WEBVTT\n\n"),
    ("out.TextGrid", None, 'File type = "ooTextFile"'),
    ("out.txt", "csv", "level,index,begin,end,score,text\nfragment,0,"),
])
def test_the_format_follows_the_extension_or_format(recording, tmp_path, output, format, head):
    path, transcript, _ = recording
    args = ["--text", transcript, path, "-o", str(tmp_path / output), "-q"]
    assert main(args + (["--format", format] if format else [])) == 0
    assert (tmp_path / output).read_text(encoding="utf-8").startswith(head)


def test_json_on_standard_output_with_words(recording, capsys):
    path, transcript, truth = recording
    assert main(["--text", transcript, path, "--words", "-q"]) == 0
    record = json.loads(capsys.readouterr().out)
    assert [f["text"] for f in record["fragments"]] == SENTENCES
    assert all(len(f["words"]) == len(t[2]) for f, t in zip(record["fragments"], truth))
    assert record["language"] == "en" and record["warnings"] == []


@pytest.mark.parametrize("extra, normalization", [([], "mean+deltas"),
                                                  (["--normalization", "mean"], "mean")])
def test_the_command_aligns_on_the_features_the_api_does(recording, capsys, extra,
                                                         normalization):
    from velkalign.alignment.text import TEXT_FEATURES

    path, transcript, _ = recording
    assert main(["--text", transcript, path, "-q"] + extra) == 0
    settings = json.loads(capsys.readouterr().out)["feature_settings"]
    assert settings["normalization"] == normalization
    if not extra:
        assert normalization == TEXT_FEATURES.normalization


@pytest.mark.parametrize("extra, code, message", [
    (["--language", "xx"], 2, "velkalign --list-languages lists the known ones"),
    (["-o", "out.doc"], 2, "no format has the extension '.doc'"),
    (["--margin", "2"], 2, "--margin is not used with --text"),
    (["SECOND"], 2, "give one recording with --text"),
])
def test_usage_errors(recording, capsys, extra, code, message):
    path, transcript, _ = recording
    with pytest.raises(SystemExit) as stopped:
        main(["--text", transcript, path] + extra)
    assert stopped.value.code == code
    assert message in capsys.readouterr().err


def test_text_options_need_text_and_time_maps_keep_their_formats(recording, capsys):
    path, _, _ = recording
    for args in (["--words", path, path], [path, path, "--format", "srt"]):
        with pytest.raises(SystemExit) as stopped:
            main(args)
        assert stopped.value.code == 2
    assert "--words is only used with --text" in capsys.readouterr().err


def test_list_languages(capsys):
    assert main(["--list-languages"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert any(line.split()[0] == "de" for line in lines) and len(lines) > 50


def test_undecodable_transcript_is_an_input_error(recording, tmp_path, capsys):
    path, _, _ = recording
    bad = tmp_path / "bad.txt"
    bad.write_bytes("Ärger".encode("latin-1"))
    assert main(["--text", str(bad), path, "-q"]) == 3
    assert "is not UTF-8 text" in capsys.readouterr().err


def test_strict_exits_5_when_text_and_recording_disagree(recording, tmp_path, capsys):
    path, _, _ = recording
    other = tmp_path / "other.txt"
    other.write_text("\n".join(reversed(SENTENCES)) + "\n", encoding="utf-8")
    out = tmp_path / "other.srt"
    assert main(["--text", str(other), path, "--strict", "-o", str(out), "-q"]) == 5
    assert "velkalign: warning: " in capsys.readouterr().err
    assert out.read_text(encoding="utf-8").count("-->") == 4  # written all the same
