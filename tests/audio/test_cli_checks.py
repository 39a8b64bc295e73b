"""The velkalign command in scripts: checks before work, outputs that appear
only when complete, one line per failure and the documented exit codes."""
from __future__ import annotations

import errno
import io
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

soundfile = pytest.importorskip("soundfile")

import velkalign.cli  # noqa: E402
import velkalign.command  # noqa: E402
import velkalign.features.mfcc  # noqa: E402
import velkalign.inputs.audio  # noqa: E402
import velkalign.outputs.plot  # noqa: E402
import velkalign.pipeline  # noqa: E402
from velkalign.cli import EXIT_CODES, main  # noqa: E402
from helpers.audio import chirps  # noqa: E402
from helpers.command import run  # noqa: E402

RATE = 8000


@pytest.fixture
def pair(tmp_path):
    first, second = tmp_path / "first.wav", tmp_path / "second.wav"
    soundfile.write(str(first), chirps(1.0, RATE, seed=1), RATE)
    soundfile.write(str(second), chirps(1.1, RATE, seed=1), RATE)
    return first, second


@pytest.fixture
def long_pair(tmp_path):
    """Ten minutes: a time map of 60,000 lines, far more than a pipe holds."""
    first, second = tmp_path / "long-a.wav", tmp_path / "long-b.wav"
    signal_ = chirps(600.0, RATE, seed=2)
    soundfile.write(str(first), signal_, RATE)
    soundfile.write(str(second), signal_[::-1], RATE)
    return first, second


@pytest.fixture
def no_features(monkeypatch):
    """Records every attempt to decode audio or compute features."""
    calls = []

    def refuse(*args, **kwargs):
        calls.append(args)
        raise AssertionError("features computed before the checks")

    monkeypatch.setattr(velkalign.pipeline, "extract_features", refuse)
    monkeypatch.setattr(velkalign.features.mfcc, "decoded_blocks", refuse)
    return calls


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part"))


def _missing(tmp_path, pair):
    return [pair[0], tmp_path / "missing.wav"], "missing.wav: no such file"


def _directory(tmp_path, pair):
    (tmp_path / "folder.wav").mkdir()
    return [pair[0], tmp_path / "folder.wav"], "is a directory"


def _zero_bytes(tmp_path, pair):
    (tmp_path / "empty.wav").write_bytes(b"")
    return [pair[0], tmp_path / "empty.wav"], "empty.wav: is empty"


def _garbage(tmp_path, pair):
    (tmp_path / "noise.wav").write_bytes(b"RIFF but not really" * 10)
    return [pair[0], tmp_path / "noise.wav"], "noise.wav: cannot be read as audio"


def _no_samples(tmp_path, pair):
    soundfile.write(str(tmp_path / "none.wav"), np.zeros(0), RATE)
    return [pair[0], tmp_path / "none.wav"], "none.wav: holds no audio samples"


def _no_folder(tmp_path, pair):
    return [*pair, "-o", tmp_path / "no" / "map.csv"], "map.csv: cannot write"


def _output_is_input(tmp_path, pair):
    return [*pair, "-o", tmp_path / "." / "first.wav"], "is also an input"


def _output_is_linked_input(tmp_path, pair):
    os.symlink(pair[1], tmp_path / "link.csv")
    return [*pair, "-o", tmp_path / "link.csv"], "is also an input"


def _output_is_hard_linked_input(tmp_path, pair):
    os.link(pair[1], tmp_path / "hard.csv")
    return [*pair, "-o", tmp_path / "hard.csv"], "is also an input"


def _plot_is_input(tmp_path, pair):
    os.symlink(pair[1], tmp_path / "figure.png")
    return [*pair, "--plot", tmp_path / "figure.png"], "is also an input"


def _two_outputs_alike(tmp_path, pair):
    return [*pair, "-o", tmp_path / "x.png", "--plot", tmp_path / "x.png"], "two outputs"


def _output_is_folder(tmp_path, pair):
    return [*pair, "-o", tmp_path], "is a directory"


@pytest.mark.parametrize("make", [
    _missing, _directory, _zero_bytes, _garbage, _no_samples, _no_folder, _output_is_input,
    _output_is_linked_input, _output_is_hard_linked_input, _plot_is_input,
    _two_outputs_alike, _output_is_folder,
])
def test_refused_with_exit_3_before_any_feature_is_computed(tmp_path, pair, make, no_features,
                                                             capsys):
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    argv, words = make(tmp_path, pair)
    code, out, err = run(argv, capsys)
    assert (code, out) == (3, "")
    assert words in err and err.count("\n") == 1 and err.startswith("velkalign: error: ")
    assert no_features == []
    # Nothing written, nothing left behind, every input as it was.
    assert leftovers(tmp_path) == []
    for name, content in before.items():
        assert (tmp_path / name).read_bytes() == content


@pytest.mark.parametrize("module, argv_extra, code", [
    ("matplotlib", ["--plot", "path.png"], 1),
    ("soxr", ["--sample-rate", "16000"], 1),
])
def test_missing_library_for_the_options_refused_before_work(tmp_path, pair, no_features,
                                                             monkeypatch, capsys, module,
                                                             argv_extra, code):
    real = velkalign.command.importlib.util.find_spec
    monkeypatch.setattr(velkalign.command.importlib.util, "find_spec",
                        lambda name, *a: None if name == module else real(name, *a))
    monkeypatch.setattr(velkalign.outputs.plot.importlib.util, "find_spec",
                        lambda name, *a: None if name == module else real(name, *a))
    argv = [*pair, "-o", tmp_path / "map.csv"]
    argv += [tmp_path / a if a.endswith(".png") else a for a in argv_extra]
    result, out, err = run(argv, capsys)
    assert result == code and out == ""
    assert f"{module}" in err and "pip install" in err
    assert no_features == [] and not (tmp_path / "map.csv").exists()


def test_unknown_plot_format_is_a_usage_error(pair, tmp_path, no_features, capsys):
    with pytest.raises(SystemExit) as done:
        main([*map(str, pair), "--plot", str(tmp_path / "path.jpgx")])
    assert done.value.code == 2
    assert "'.jpgx' is not an image format" in capsys.readouterr().err
    assert no_features == []


@pytest.mark.parametrize("name, magic", [
    ("path.png", b"\x89PNG"),
    ("path.jpg", b"\xff\xd8\xff"),
    ("path.PDF", b"%PDF"),
    ("path.svg", b"<?xml"),
])
def test_plot_format_follows_the_extension(pair, tmp_path, capsys, name, magic):
    pytest.importorskip("matplotlib")
    code, out, err = run([*pair, "-o", tmp_path / "map.csv", "--plot", tmp_path / name], capsys)
    assert (code, out, err) == (0, "", "")
    assert (tmp_path / name).read_bytes().startswith(magic)


@pytest.mark.parametrize("failure, code, words", [
    (OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)), 3, "No space left on device"),
    (OSError(errno.EIO, os.strerror(errno.EIO)), 3, "Input/output error"),
    (KeyboardInterrupt(), 130, "velkalign: interrupted"),
])
@pytest.mark.parametrize("existing", [True, False])
def test_failed_write_leaves_no_partial_file_and_the_old_one_intact(
        pair, tmp_path, monkeypatch, capsys, failure, code, words, existing):
    target = tmp_path / "map.csv"
    if existing:
        target.write_text("the previous map\n")

    def write_half(alignment, stream, format="csv"):
        stream.write("time_a,time_b\n0.000000,0.000000\n")
        stream.flush()
        raise failure

    monkeypatch.setattr(velkalign.cli, "write_time_map", write_half)
    result, out, err = run([*pair, "-o", target], capsys)
    assert result == code and out == ""
    assert words in err and err.count("\n") == 1 and "Traceback" not in err
    if existing:
        assert target.read_text() == "the previous map\n"
    else:
        assert not target.exists()
    assert leftovers(tmp_path) == []


def test_a_failing_plot_keeps_the_map_from_being_written(pair, tmp_path, monkeypatch, capsys):
    pytest.importorskip("matplotlib")
    target = tmp_path / "map.csv"
    target.write_text("old\n")

    def broken_plot(*args, **kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr("velkalign.outputs.plot.plot_alignment", broken_plot)
    code, out, err = run([*pair, "-o", target, "--plot", tmp_path / "p.png"], capsys)
    assert code == 3 and "p.png: cannot write (No space left on device)" in err
    assert target.read_text() == "old\n"
    assert not (tmp_path / "p.png").exists() and leftovers(tmp_path) == []


def test_replaced_output_keeps_its_permissions(pair, tmp_path, capsys):
    target = tmp_path / "map.csv"
    target.write_text("old\n")
    os.chmod(target, 0o640)
    code, _, _ = run([*pair, "-o", target], capsys)
    assert code == 0 and target.read_text().startswith("time_a,time_b\n")
    assert (os.stat(target).st_mode & 0o777) == 0o640


def test_output_through_a_link_replaces_the_linked_file(pair, tmp_path, capsys):
    (tmp_path / "maps").mkdir()
    real = tmp_path / "maps" / "real.csv"
    real.write_text("old\n")
    os.symlink(real, tmp_path / "link.csv")
    code, _, _ = run([*pair, "-o", tmp_path / "link.csv"], capsys)
    assert code == 0 and os.path.islink(tmp_path / "link.csv")
    assert real.read_text().startswith("time_a,time_b\n")
    assert leftovers(tmp_path) == leftovers(tmp_path / "maps") == []


def test_debug_shows_the_traceback(pair, tmp_path, capsys):
    argv = [pair[0], tmp_path / "missing.wav"]
    code, _, err = run(argv, capsys)
    assert code == 3 and "Traceback" not in err
    code, _, err = run([*argv, "--debug"], capsys)
    assert code == 3 and "Traceback" in err and err.rstrip().endswith("no such file")


def test_library_warnings_become_velkalign_words(pair, tmp_path, capsys):
    # At 100 Hz the 4-point FFT has 3 bins for 40 mel bands.
    code, out, err = run([*pair, "-o", tmp_path / "map.csv", "--sample-rate", "100",
                          "--frame-rate", "10"], capsys)
    assert code == 0 and out == ""
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("velkalign: warning: 38 of the 40 mel bands")
    assert "UserWarning" not in err


@pytest.mark.parametrize("subtype", ["PCM_16", "FLOAT"])
def test_cancelling_channels_are_named_as_such(pair, tmp_path, capsys, subtype):
    # In 16 bits the inverted channel rounds apart: the mix keeps 1-step noise.
    stereo = tmp_path / "stereo.wav"
    wave = chirps(0.5, RATE, seed=3)
    soundfile.write(str(stereo), np.stack([wave, -wave], axis=1), RATE, subtype=subtype)
    code, _, err = run([pair[0], stereo], capsys)
    assert code == 3 and "stereo.wav: its channels cancel out" in err


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bars_only_on_a_terminal_and_not_when_quiet(pair, tmp_path, monkeypatch,
                                                             quiet):
    pytest.importorskip("tqdm")
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    argv = [*map(str, pair), "-o", str(tmp_path / "map.csv")] + (["-q"] if quiet else [])
    assert main(argv) == 0
    shown = terminal.getvalue()
    if quiet:
        assert shown == ""
    else:
        assert "features of first.wav" in shown and "features of second.wav" in shown
        assert "aligning 101 x 111 frames" in shown


def test_progress_of_a_file_aligned_with_itself_and_past_its_header(monkeypatch):
    pytest.importorskip("tqdm")
    from velkalign.progress import Progress

    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    progress = Progress.for_terminal(quiet=False)
    for done in (2.0, 10.0, 12.0, 3.0, 10.0):  # 12 s in a file whose header said 10
        progress.seconds("features of same.wav", done, 10.0)
    progress.close()
    assert terminal.getvalue().count("features of same.wav:   0%") == 2


def test_every_documented_exit_code_has_a_meaning_in_the_help(capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    text = capsys.readouterr().out
    for code, meaning in EXIT_CODES:
        assert re.search(rf"^\s+{code}  {re.escape(meaning.split()[0])}", text, re.M), code
    assert [code for code, _ in EXIT_CODES] == [0, 1, 2, 3, 4, 5, 130, 141]


# Real processes: signals, pipes and devices behave as in a shell.

def command(*argv):
    return [sys.executable, "-m", "velkalign", *map(str, argv)]


def test_no_space_on_the_output_device_or_standard_output(pair):
    done = subprocess.run(command(*pair, "-o", "/dev/full"), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 3
    assert done.stderr == "velkalign: error: /dev/full: cannot write (No space left on device)\n"
    with open("/dev/full", "w") as full:
        done = subprocess.run(command(*pair), stdout=full, stderr=subprocess.PIPE, text=True,
                              timeout=120)
    assert done.returncode == 3
    assert done.stderr == ("velkalign: error: standard output: cannot write "
                           "(No space left on device)\n")


def test_closed_pipe_on_standard_output_stops_quietly(long_pair):
    child = subprocess.Popen(command(*long_pair, "--margin", "0.3"), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    assert child.stdout.readline() == b"time_a,time_b\n"
    child.stdout.close()  # as `| head -1` does
    assert child.wait(timeout=120) == 141
    assert child.stderr.read() == b""


def _interruptible():
    # A test runner may have set Ctrl-C aside; the command must see it as a shell gives it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_interrupt_gives_one_line_and_exit_130(long_pair):
    child = subprocess.Popen(command(*long_pair, "--margin", "0.3"), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=_interruptible)
    # Once output flows, the run is past its imports and checks; the rest of
    # the map cannot fit in the pipe, so the child is still writing.
    assert child.stdout.read(1) == b"t"
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=120)
    assert child.returncode == 130
    assert err == b"velkalign: interrupted\n"


def test_a_pair_run_never_imports_librosa_or_numba(pair, tmp_path):
    argv = [str(pair[0]), str(pair[1]), "-o", str(tmp_path / "m.csv")]
    probe = ("import sys\nfrom velkalign.cli import main\n"
             f"code = main({argv!r})\n"
             "print(code, 'librosa' in sys.modules, 'numba' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                          timeout=120)
    assert done.stdout.split() == ["0", "False", "False"], done.stderr


def offset_of(decoded, original):
    """Samples by which `decoded` lags `original` (cross-correlation peak)."""
    lags = np.correlate(decoded[:original.size + 4000], original[2000:6000], mode="valid")
    return int(np.argmax(lags)) - 2000


def test_mp3_encoder_delay_removed_where_stated_and_warned_of_where_not(pair, tmp_path,
                                                                         capsys):
    if "MP3" not in soundfile.available_formats():
        pytest.skip("this libsndfile cannot write MP3")
    original = chirps(1.5, RATE, seed=4)
    stated = tmp_path / "stated.mp3"
    soundfile.write(str(stated), original, RATE, format="MP3")
    data = stated.read_bytes()
    tag = b"Xing" if b"Xing" in data[:4096] else b"Info"
    assert tag in data[:4096]
    unstated = tmp_path / "unstated.mp3"
    unstated.write_bytes(data.replace(tag, b"Junk", 1))
    assert velkalign.inputs.audio.mp3_encoder_delay(stated) > 0
    assert velkalign.inputs.audio.mp3_encoder_delay(unstated) is None

    assert abs(offset_of(soundfile.read(str(stated))[0], original)) <= 1
    assert offset_of(soundfile.read(str(unstated))[0], original) > 500

    # Against the same chirps as a WAV: an unrelated first file would be
    # warned of as such.
    same = tmp_path / "original.wav"
    soundfile.write(str(same), original, RATE)
    code, _, err = run([same, stated, "-o", tmp_path / "a.csv"], capsys)
    assert (code, err) == (0, "")
    code, _, err = run([same, unstated, "-o", tmp_path / "b.csv"], capsys)
    assert code == 0 and err.count("\n") == 1
    assert err.startswith(f"velkalign: warning: {unstated}: this MP3 states no encoder delay")
