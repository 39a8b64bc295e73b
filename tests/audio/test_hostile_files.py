"""What a file's header can make velkalign do: sample rates no audio has,
a WAV cut short, pipes that give their bytes once, devices. Each is refused
as a fault of the file (exit 3, one line naming it) or read as what it
really holds, before anything is sized by what the header claims."""
from __future__ import annotations

import os
import shutil
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

soundfile = pytest.importorskip("soundfile")

from helpers.audio import chirps  # noqa: E402
from helpers.command import run  # noqa: E402
from velkalign import AudioFileError, FeatureSettings, SettingsError  # noqa: E402
from velkalign.features import mfcc as features  # noqa: E402
from velkalign.inputs import audio  # noqa: E402
from velkalign.cli import EXIT_INPUT, EXIT_OK  # noqa: E402

RATE = 8000


def wav_bytes(samples, rate=RATE):
    """A 16-bit mono WAV: the 44-byte header, then the data."""
    data = (np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes()
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
            + b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16)
            + b"data" + struct.pack("<I", len(data)) + data)


def with_rate(wav, rate):
    """The same bytes with another sample rate in the header."""
    return wav[:24] + struct.pack("<II", rate, 2 * rate) + wav[32:]


def with_data_size(wav, size):
    return wav[:40] + struct.pack("<I", size) + wav[44:]


@pytest.fixture
def good(tmp_path):
    path = tmp_path / "good.wav"
    path.write_bytes(wav_bytes(chirps(1.0, RATE, seed=1)))
    return path


@pytest.mark.parametrize("rate", [1, 999, 768001, 2_000_000_000])
@pytest.mark.parametrize("first", [True, False])
def test_a_sample_rate_no_audio_has_is_a_fault_of_the_file(tmp_path, good, capsys, rate, first,
                                                           monkeypatch):
    # 20 KB claiming 2 GHz made a 2**27-point FFT and 21 GiB of filters; 1 Hz
    # as the second file was resampled 8000-fold in one block, and as the
    # first file it was a usage error (exit 2).
    bad = tmp_path / "bad.wav"
    bad.write_bytes(with_rate(wav_bytes(chirps(1.0, RATE, seed=2))[:20_000], rate))
    monkeypatch.setattr(features, "_MelFrames", None)  # nothing may be analysed
    code, _, err = run([bad, good] if first else [good, bad], capsys)
    assert code == EXIT_INPUT
    assert err == (f"velkalign: error: {bad}: its header gives a sample rate of {rate} Hz, which "
                   "no audio has (1000 to 768000 Hz): the file is damaged or not audio\n")
    with pytest.raises(AudioFileError, match="which no audio has"):
        features.extract_features(bad)


@pytest.mark.parametrize("rate", [1000, 768000])
def test_the_extreme_rates_audio_has_are_read(tmp_path, rate):
    path = tmp_path / "edge.wav"
    path.write_bytes(wav_bytes(chirps(0.3, rate, seed=3), rate))
    found = features.extract_features(path)
    assert found.sample_rate == rate and found.frames == 31


@pytest.mark.parametrize("settings_rate", [768001, 10**9])
def test_an_analysis_rate_above_any_audio_is_refused_as_a_setting(settings_rate):
    # It sizes the window and its filters; a low rate chosen on purpose is
    # no such risk and stays allowed.
    message = "sample_rate must be at most 768000 Hz"
    with pytest.raises(SettingsError, match=message):
        FeatureSettings(sample_rate=settings_rate).validate()
    with pytest.raises(SettingsError, match=message):
        features.features_from_samples(np.ones(100), settings_rate)
    FeatureSettings(sample_rate=100).validate()


def test_upsampling_goes_by_pieces_of_the_same_bits():
    # From the lowest rate to a high one each decoded block would grow
    # 768-fold in one array; by pieces, each output stays near READ_SAMPLES.
    rng = np.random.default_rng(4)
    blocks = [rng.standard_normal(audio.READ_SAMPLES).astype(np.float32) for _ in range(2)]
    pieces = list(audio.resampled_blocks(iter(blocks), 1000, 96000))
    assert max(p.size for p in pieces) <= 2 * audio.READ_SAMPLES
    import soxr
    stream = soxr.ResampleStream(1000, 96000, 1, dtype="float32", quality="HQ")
    whole = np.concatenate([stream.resample_chunk(b) for b in blocks]
                           + [stream.resample_chunk(np.zeros(0, np.float32), last=True)])
    got = np.concatenate(pieces)
    assert got.size == audio.resampled_length(2 * audio.READ_SAMPLES, 1000, 96000)
    assert np.array_equal(got, whole[:got.size])


@pytest.mark.parametrize("keep", [44, 45, 1000, 9000])
def test_a_wav_cut_short_is_refused_naming_the_file(tmp_path, good, capsys, keep):
    whole = good.read_bytes()
    cut = tmp_path / "cut.wav"
    cut.write_bytes(whole[:keep])
    code, _, err = run([good, cut], capsys)
    assert code == EXIT_INPUT
    held = keep - 44
    assert err.startswith(f"velkalign: error: {cut}: is truncated: its header promises "
                          f"{len(whole) - 44} bytes of audio, the file holds {held} (")
    with pytest.raises(AudioFileError, match="is truncated"):
        audio.read_audio(cut)


@pytest.mark.parametrize("size", [0x7FFFF000, 0xFFFFFFFF])
def test_a_wav_whose_writer_could_not_give_its_length_is_read_whole(tmp_path, good, size):
    # Written to a pipe (espeak-ng --stdout gives 0x7ffff000): no claim to hold to.
    streamed = tmp_path / "streamed.wav"
    streamed.write_bytes(with_data_size(good.read_bytes(), size))
    assert (features.extract_features(streamed).mfcc == features.extract_features(good).mfcc).all()


def test_a_wav_longer_than_its_data_chunk_is_read_as_before(tmp_path, good):
    # Another chunk after the data is no truncation.
    longer = tmp_path / "longer.wav"
    longer.write_bytes(good.read_bytes() + b"LIST" + struct.pack("<I", 4) + b"INFO")
    assert audio.audio_info(longer).samples == audio.audio_info(good).samples


def expected_map(good, other, tmp_path, capsys):
    target = tmp_path / "expected.csv"
    assert run([good, other, "-o", target], capsys)[0] == EXIT_OK
    return target.read_bytes()


def test_a_pipe_is_read_once_and_whole(tmp_path, good, capsys):
    # The header probe read one byte of it and the decoder found the rest
    # unrecognisable; now the pipe is copied at the first look.
    other = tmp_path / "other.wav"
    other.write_bytes(wav_bytes(chirps(1.2, RATE, seed=1)))
    expected = expected_map(good, other, tmp_path, capsys)
    read, write = os.pipe()
    data = good.read_bytes()

    def writer():
        with os.fdopen(write, "wb") as stream:
            stream.write(data)

    thread = threading.Thread(target=writer)
    thread.start()
    target = tmp_path / "map.csv"
    try:
        code, _, err = run([f"/dev/fd/{read}", other, "-o", target], capsys)
    finally:
        thread.join()
        os.close(read)
    assert (code, err) == (EXIT_OK, "")
    assert target.read_bytes() == expected
    assert not audio._PIPE_COPIES  # each copy goes once its samples are read


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash's process substitution")
def test_process_substitution_as_the_command_line_gives_it(tmp_path, good, capsys):
    other = tmp_path / "other.wav"
    other.write_bytes(wav_bytes(chirps(1.2, RATE, seed=1)))
    expected = expected_map(good, other, tmp_path, capsys)
    target = tmp_path / "map.csv"
    command = (f'"{sys.executable}" -m velkalign <(cat "{good}") <(cat "{other}") '
               f'-o "{target}"')
    child = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=300)
    assert (child.returncode, child.stderr) == (EXIT_OK, "")
    assert target.read_bytes() == expected


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_named_pipe_waits_for_its_writer_and_is_read_whole(tmp_path, good, capsys):
    # In a child with a time limit: reading such a pipe twice waited for
    # a second writer that never came.
    other = tmp_path / "other.wav"
    other.write_bytes(wav_bytes(chirps(1.2, RATE, seed=1)))
    expected = expected_map(good, other, tmp_path, capsys)
    fifo = tmp_path / "fifo.wav"
    os.mkfifo(fifo)
    target = tmp_path / "map.csv"
    writer = subprocess.Popen(["sh", "-c", f'cat "{other}" > "{fifo}"'])
    try:
        child = subprocess.run([sys.executable, "-m", "velkalign", str(good), str(fifo), "-o",
                                str(target)], capture_output=True, text=True, timeout=300)
    finally:
        writer.kill()
        writer.wait()
    assert (child.returncode, child.stderr) == (EXIT_OK, "")
    assert target.read_bytes() == expected


def test_a_device_is_refused_without_reading_it(good, capsys):
    code, _, err = run([good, "/dev/zero"], capsys)
    assert code == EXIT_INPUT
    assert err == "velkalign: error: /dev/zero: is a device or socket, not an audio file\n"
