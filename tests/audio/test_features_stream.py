"""MFCCs computed block by block: the same as librosa's whole-file run within
the stated tolerance, whatever the block sizes, in memory that does not
grow with the audio."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

soundfile = pytest.importorskip("soundfile")
librosa = pytest.importorskip("librosa")
scipy_signal = pytest.importorskip("scipy.signal")

import velkalign.features.mfcc as features  # noqa: E402
from velkalign.inputs import audio  # noqa: E402
from velkalign import FeatureSettings, extract_features, features_from_samples  # noqa: E402
from velkalign.features.mfcc import MFCC_TOLERANCE, hann_window, mel_filters  # noqa: E402


def speech_like(seconds, sample_rate, seed=0):
    """Voiced stretches (a buzz through moving formants), noise bursts and
    pauses of true silence: the dynamic range speech puts through the clip."""
    rng = np.random.default_rng(seed)
    out = np.zeros(int(round(seconds * sample_rate)))
    pos = 0
    while pos < out.size:
        length = min(int(rng.uniform(0.05, 0.3) * sample_rate), out.size - pos)
        t = np.arange(length) / sample_rate
        kind = rng.integers(3)
        if kind == 0:
            pitch = rng.uniform(90, 250)
            buzz = np.sign(np.sin(2 * np.pi * pitch * t)) * 0.3
            for formant in rng.uniform(300, min(3500, sample_rate / 2.5), 3):
                buzz += np.sin(2 * np.pi * formant * t * (1 + 0.1 * t))
            out[pos:pos + length] = buzz * np.hanning(length) * rng.uniform(0.05, 1.0)
        elif kind == 1:
            out[pos:pos + length] = rng.standard_normal(length) * rng.uniform(1e-3, 0.2)
        pos += length
    return 0.8 * out / np.max(np.abs(out))


def librosa_mfcc(samples, sample_rate, settings):
    hop, win, n_fft = settings.analysis(sample_rate)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return librosa.feature.mfcc(y=np.asarray(samples, dtype=np.float64), sr=sample_rate,
                                    n_mfcc=settings.n_mfcc, n_fft=n_fft, win_length=win,
                                    hop_length=hop, n_mels=settings.n_mels)


def assert_within_tolerance(mine, reference):
    assert mine.shape == reference.shape
    scale = np.max(np.abs(reference), axis=0)
    worst = np.max(np.abs(mine - reference), axis=0) / scale
    assert worst.max() <= MFCC_TOLERANCE, f"frame {worst.argmax()}: {worst.max():.2e}"


@pytest.mark.parametrize("sample_rate, settings, seconds", [
    (16000, FeatureSettings(normalization="raw"), 4.0),
    (22050, FeatureSettings(normalization="raw"), 3.0),
    (8000, FeatureSettings(normalization="raw", frame_rate=50, n_mfcc=20), 3.0),
    (44100, FeatureSettings(normalization="raw", frame_rate=30, window_seconds=0.1), 2.0),
    (48000, FeatureSettings(normalization="raw", n_mels=64, n_mfcc=30), 1.5),
    pytest.param(16000, FeatureSettings(normalization="raw", frame_rate=16000,
                                        window_seconds=1 / 16000), 0.05,
                 marks=pytest.mark.filterwarnings("ignore:40 of the 40 mel bands"),
                 id="one-sample-window"),
    (16000, FeatureSettings(normalization="raw"), 0.01),    # shorter than the window
    (16000, FeatureSettings(normalization="raw"), 1 / 16000),   # one sample
])
def test_mfcc_of_samples_matches_librosa_within_tolerance(sample_rate, settings, seconds):
    samples = speech_like(max(seconds, 1 / sample_rate), sample_rate, seed=sample_rate)
    mine = features_from_samples(samples, sample_rate, settings)
    assert mine.mfcc.dtype == np.float32 and mine.mfcc.flags.c_contiguous
    assert_within_tolerance(mine.mfcc, librosa_mfcc(samples, sample_rate, settings))


@pytest.mark.parametrize("name, subtype, channels", [
    ("speech.wav", "PCM_16", 1),
    ("speech.flac", "PCM_24", 2),
    ("speech.ogg", "VORBIS", 1),
    ("speech.aiff", "FLOAT", 2),
])
def test_mfcc_of_files_matches_librosa_on_the_decoded_samples(tmp_path, name, subtype, channels):
    rate = 16000
    samples = speech_like(3.0, rate, seed=5)
    data = samples if channels == 1 else np.stack([samples, 0.5 * samples[::-1]], axis=1)
    path = tmp_path / name
    soundfile.write(str(path), data, rate, subtype=subtype)
    decoded, _ = soundfile.read(str(path), dtype="float64", always_2d=True)
    mine = extract_features(path, FeatureSettings(normalization="raw"))
    assert mine.duration == decoded.shape[0] / rate
    assert_within_tolerance(mine.mfcc, librosa_mfcc(decoded.mean(axis=1), rate, FeatureSettings(normalization="raw")))


def test_resampled_file_matches_librosa_resample_then_mfcc(tmp_path):
    samples = speech_like(3.0, 22050, seed=6)
    path = tmp_path / "fast.wav"
    soundfile.write(str(path), samples, 22050, subtype="FLOAT")
    mine = extract_features(path, FeatureSettings(normalization="raw", sample_rate=16000))
    resampled = librosa.resample(samples, orig_sr=22050, target_sr=16000)
    assert mine.duration == resampled.size / 16000
    assert_within_tolerance(mine.mfcc, librosa_mfcc(resampled, 16000, FeatureSettings(normalization="raw")))


@pytest.mark.parametrize("read_samples, block_frames, dct_frames", [
    (997, 7, 5), (160, 1, 1), (1 << 20, 4096, 64), (4000, 33, 1 << 20),
])
def test_block_sizes_do_not_change_the_result(tmp_path, monkeypatch, read_samples, block_frames,
                                              dct_frames):
    path = tmp_path / "speech.wav"
    soundfile.write(str(path), speech_like(2.0, 16000, seed=7), 16000)
    for settings in (FeatureSettings(normalization="raw"), FeatureSettings(normalization="raw", sample_rate=11025)):
        usual = extract_features(path, settings).mfcc
        monkeypatch.setattr(audio, "READ_SAMPLES", read_samples)
        monkeypatch.setattr(features, "BLOCK_FRAMES", block_frames)
        monkeypatch.setattr(features, "DCT_FRAMES", dct_frames)
        other = extract_features(path, settings).mfcc
        monkeypatch.undo()
        assert other.shape == usual.shape
        # The transforms run on other batches of frames: rounding may differ.
        np.testing.assert_allclose(other, usual, rtol=0, atol=1e-5 * np.abs(usual).max())


@pytest.mark.parametrize("sample_rate, n_fft, n_mels", [
    (16000, 1024, 40), (22050, 1024, 40), (8000, 256, 40), (44100, 4096, 128), (100, 4, 40),
])
def test_mel_filters_are_librosas_value_for_value(sample_rate, n_fft, n_mels):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # librosa warns of the empty bands at 100 Hz
        expected = librosa.filters.mel(sr=sample_rate, n_fft=n_fft, n_mels=n_mels)
    mine = mel_filters(sample_rate, n_fft, n_mels)
    assert mine.dtype == expected.dtype == np.float32
    np.testing.assert_array_equal(mine, expected)


@pytest.mark.parametrize("win_length, n_fft", [(640, 1024), (882, 1024), (4, 4), (1, 1), (5, 8)])
def test_window_is_the_periodic_hann_centred_in_the_fft(win_length, n_fft):
    expected = librosa.util.pad_center(
        scipy_signal.get_window("hann", win_length, fftbins=True), size=n_fft)
    np.testing.assert_array_equal(hann_window(win_length, n_fft), expected)


MEMORY_PROBE = r"""
import json, resource, sys
from velkalign import FeatureSettings, extract_features
features = extract_features(sys.argv[1], FeatureSettings(normalization="raw", frame_rate=25))
print(json.dumps({"peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  "frames": features.frames}))
"""


def peak_of_features(path):
    done = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(path)], capture_output=True,
                          text=True, timeout=300, check=True)
    return json.loads(done.stdout)


def write_long(path, seconds, rate):
    """A long file written a minute at a time, so the test itself stays small."""
    minute = (0.3 * speech_like(60.0, rate, seed=9) * 32767).astype(np.int16)
    with soundfile.SoundFile(str(path), "w", rate, 1, "PCM_16") as out:
        for _ in range(int(seconds // 60)):
            out.write(minute)


def test_peak_memory_does_not_follow_the_length_of_the_audio(tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's allocator holds freed memory in quarantine")
    # Eight minutes at 32 kHz are 15.4 million samples: 123 MB as float64,
    # and a whole-file STFT of them far more. Streamed, only the 12,000
    # frames' decibels and coefficients (under 4 MB) remain.
    rate = 32000
    short, long = tmp_path / "short.wav", tmp_path / "long.wav"
    write_long(short, 60, rate)
    write_long(long, 480, rate)
    small, large = peak_of_features(short), peak_of_features(long)
    assert (small["frames"], large["frames"]) == (1501, 12001)
    growth = large["peak"] - small["peak"]
    assert growth < 30 * 2**20, f"peak grew by {growth / 2**20:.0f} MB"


@pytest.mark.parametrize("subtype", ["PCM_16", "PCM_24", "PCM_32", "FLOAT", "PCM_U8"])
@pytest.mark.parametrize("channels", [1, 2])
def test_decoded_blocks_are_libsndfiles_floats(tmp_path, subtype, channels):
    # Integer formats are read as integers and scaled here: same floats.
    rng = np.random.default_rng(11)
    data = np.clip(rng.standard_normal((30000, channels)) * 0.3, -1, 1)
    data[5, 0] = -1.0  # the most negative code of each format
    path = tmp_path / "noise.wav"
    soundfile.write(str(path), data, 16000, subtype=subtype)
    levels = [0.0, 0.0]
    mine = np.concatenate(list(audio.decoded_blocks(audio.audio_info(path), levels)))
    decoded = soundfile.read(str(path), dtype="float32", always_2d=True)[0]
    expected = decoded.mean(axis=1, dtype=np.float32) if channels > 1 else decoded[:, 0]
    np.testing.assert_array_equal(mine, expected)
    assert levels[0] == np.max(np.abs(expected))
    assert levels[1] == (np.max(np.abs(decoded)) if channels > 1 else 0.0)


def test_blas_runs_on_one_thread_while_features_are_computed(monkeypatch):
    # A pool of BLAS threads spinning over small products slowed whole runs
    # several times on a busy machine.
    threadpoolctl = pytest.importorskip("threadpoolctl")
    seen = []
    mfcc = features._MelFrames.mfcc

    def watched(self, *args):
        seen.extend(pool["num_threads"] for pool in threadpoolctl.threadpool_info()
                    if pool["user_api"] == "blas")
        return mfcc(self, *args)

    monkeypatch.setattr(features._MelFrames, "mfcc", watched)
    with threadpoolctl.threadpool_limits(limits=2, user_api="blas"):
        features_from_samples(speech_like(0.5, 16000), 16000)
        after = [pool["num_threads"] for pool in threadpoolctl.threadpool_info()
                 if pool["user_api"] == "blas"]
    assert seen and set(seen) == {1}
    assert set(after) == {2}  # the caller's setting is back


LIGHT_PROBE = r"""
import sys
import numpy as np
from velkalign import features_from_samples
features_from_samples(np.random.default_rng(3).standard_normal(8000), 16000)
print([name for name in ("scipy", "librosa", "numba") if name in sys.modules])
"""


def test_features_import_neither_scipy_nor_librosa():
    # Each costs from half a second to seconds at start-up.
    done = subprocess.run([sys.executable, "-c", LIGHT_PROBE], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
