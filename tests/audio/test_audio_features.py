"""Reading audio files and turning them into MFCC matrices in velk's layout."""
from __future__ import annotations

import numpy as np
import pytest

from helpers.audio import AUDIO_RATE, chirps

librosa = pytest.importorskip("librosa")
soundfile = pytest.importorskip("soundfile")

import velk  # noqa: E402
from velkalign import (  # noqa: E402
    AudioFileError,
    EmptyAudioError,
    FeatureSettings,
    SettingsError,
    extract_features,
    features_from_samples,
    frames_to_seconds,
    read_audio,
    seconds_to_frames,
)
from velkalign.features.mfcc import (  # noqa: E402
    MFCC_TOLERANCE,
    replace_directionless_frames,
    replacement_frame,
)


def reference_mfcc(samples, sample_rate, hop, win, n_fft, n_mfcc=13, n_mels=40):
    return librosa.feature.mfcc(
        y=samples, sr=sample_rate, n_mfcc=n_mfcc, hop_length=hop,
        win_length=win, n_fft=n_fft, n_mels=n_mels)


@pytest.mark.parametrize("name, subtype", [
    ("tone.wav", "DOUBLE"),
    ("tone.flac", "PCM_24"),
    ("tone.ogg", "VORBIS"),
])
def test_file_formats_give_librosa_mfcc_in_velk_layout(write_audio, name, subtype):
    samples = chirps(1.0, seed=3)
    path = write_audio(name, samples, subtype=subtype)
    features = extract_features(path, FeatureSettings(normalization="raw"))
    decoded, rate = soundfile.read(str(path), dtype="float64")
    assert rate == AUDIO_RATE == features.sample_rate
    # 100 frames per second at 16 kHz: hop 160, 40 ms window (640) in a 1024 FFT.
    assert (features.hop_length, features.win_length, features.n_fft) == (160, 640, 1024)
    expected = reference_mfcc(decoded, rate, 160, 640, 1024)
    assert features.mfcc.shape == (13, 1 + decoded.size // 160) == expected.shape
    assert features.mfcc.dtype == np.float32 and features.mfcc.flags.c_contiguous
    # float32 analysis: rounding apart, frame by frame.
    scale = np.max(np.abs(expected), axis=0)
    assert np.all(np.abs(features.mfcc - expected) <= MFCC_TOLERANCE * scale)
    assert features.duration == pytest.approx(decoded.size / rate)
    if subtype == "DOUBLE":
        np.testing.assert_array_equal(decoded, samples)


def test_frame_times_are_window_centres():
    # Frames are centred (librosa pads half a window), so frame f sits at
    # f * hop / rate and a signal of L samples has 1 + L // hop frames.
    samples = chirps(0.73, seed=4)
    features = features_from_samples(samples, AUDIO_RATE, FeatureSettings(frame_rate=50))
    assert features.hop_length == 320 and features.frame_rate == 50
    assert features.frames == 1 + samples.size // 320
    np.testing.assert_array_equal(features.times(), np.arange(features.frames) * 320 / AUDIO_RATE)
    frames = np.array([0, 1.5, 36])
    seconds = frames_to_seconds(frames, AUDIO_RATE, 320)
    np.testing.assert_allclose(seconds, [0, 0.03, 0.72])
    np.testing.assert_allclose(seconds_to_frames(seconds, AUDIO_RATE, 320), frames)


@pytest.mark.parametrize("frame_rate, hop, effective", [
    (100, 160, 100.0),
    (30, 533, AUDIO_RATE / 533),    # 533.33 rounds down
    (75, 213, AUDIO_RATE / 213),    # 213.33
    (16000, 1, 16000.0),
])
def test_hop_is_the_rounded_samples_per_frame(frame_rate, hop, effective):
    features = features_from_samples(chirps(0.5), AUDIO_RATE, FeatureSettings(frame_rate=frame_rate))
    assert features.hop_length == hop
    assert features.frame_rate == pytest.approx(effective)


def test_stereo_is_mixed_to_mono(write_audio):
    left, right = chirps(0.6, seed=5), chirps(0.6, seed=6)
    stereo = write_audio("stereo.wav", np.stack([left, right], axis=1), subtype="DOUBLE")
    samples, rate = read_audio(stereo)
    np.testing.assert_allclose(samples, (left + right) / 2, rtol=0, atol=1e-15)
    assert rate == AUDIO_RATE


def test_resampled_on_request_to_the_analysis_rate(write_audio):
    samples = chirps(1.0, sample_rate=22050, seed=7)
    path = write_audio("fast.wav", samples, sample_rate=22050, subtype="FLOAT")
    native = extract_features(path)
    assert native.sample_rate == 22050 and native.hop_length == 220
    resampled = extract_features(path, FeatureSettings(sample_rate=AUDIO_RATE))
    assert resampled.sample_rate == AUDIO_RATE and resampled.hop_length == 160
    assert resampled.frames == 1 + AUDIO_RATE // 160
    assert resampled.duration == pytest.approx(1.0, abs=1e-3)


def _empty_wav(path):
    soundfile.write(str(path), np.zeros(0), AUDIO_RATE)


@pytest.mark.parametrize("make, error, words", [
    (lambda p: None, AudioFileError, "no such file"),
    (lambda p: p.mkdir(), AudioFileError, "directory"),
    (lambda p: p.write_bytes(b"RIFF....not really a wave file"), AudioFileError, "cannot be read"),
    (lambda p: p.write_bytes(b""), AudioFileError, "cannot be read"),
    (_empty_wav, EmptyAudioError, "no audio samples"),
    (lambda p: soundfile.write(str(p), np.zeros(8000), AUDIO_RATE), EmptyAudioError, "silent"),
    # Below one step of 24-bit audio everywhere: silence too.
    (lambda p: soundfile.write(str(p), np.full(8000, 2.0**-25), AUDIO_RATE, subtype="DOUBLE"),
     EmptyAudioError, "silent"),
    # Opposite channels cancel in the mono mix.
    (lambda p: soundfile.write(str(p), np.stack([chirps(0.3), -chirps(0.3)], 1), AUDIO_RATE,
                               subtype="DOUBLE"), EmptyAudioError, "channels cancel out"),
    (lambda p: soundfile.write(str(p), np.array([0.1, np.nan, 0.2] * 100), AUDIO_RATE,
                               subtype="DOUBLE"), AudioFileError, "not finite"),
], ids=["missing", "directory", "garbage", "zero-bytes", "no-samples", "zeros", "below-24-bit",
        "cancelling-channels", "nan"])
def test_unusable_files_are_refused_clearly(tmp_path, make, error, words):
    path = tmp_path / "input.wav"
    make(path)
    with pytest.raises(error, match=words) as raised:
        extract_features(path)
    assert str(path) in str(raised.value)


def test_faint_but_audible_file_is_not_silent(write_audio):
    path = write_audio("faint.wav", chirps(0.5) * 1e-4, subtype="FLOAT")
    assert extract_features(path).frames == 51


@pytest.mark.parametrize("settings, words", [
    (FeatureSettings(frame_rate=0), "frame_rate"),
    (FeatureSettings(frame_rate=-10), "frame_rate"),
    (FeatureSettings(frame_rate=float("nan")), "frame_rate"),
    (FeatureSettings(frame_rate=40000), "above the sample rate"),
    (FeatureSettings(n_mfcc=0), "n_mfcc"),
    (FeatureSettings(n_mfcc=41), "n_mfcc"),
    (FeatureSettings(n_mels=0), "n_mels"),
    (FeatureSettings(window_seconds=0), "window_seconds"),
    (FeatureSettings(sample_rate=0), "sample_rate"),
])
def test_invalid_settings_are_refused(settings, words):
    with pytest.raises(SettingsError, match=words):
        features_from_samples(chirps(0.2), AUDIO_RATE, settings)


def test_frames_without_direction_are_replaced_so_costs_stay_finite():
    # velk's cosine cost divides by the norms: a zero frame gives 0/0 = NaN,
    # and a frame of 1e-200 squares to a zero norm, giving NaN or infinities.
    mfcc = np.array([
        [-300.0, 0.0, 1e-200, 5e-90, -280.0],
        [10.0, 0.0, 1e-200, 0.0, -3.0],
        [2.0, 0.0, 0.0, 0.0, 1.0],
    ])
    raw_cost, _ = velk.compute_cost_matrix_step(mfcc, mfcc, 5)
    assert not np.isfinite(raw_cost[1:3]).any()

    fixed, replaced = replace_directionless_frames(mfcc)
    assert replaced == 2
    np.testing.assert_array_equal(fixed[:, [0, 3, 4]], mfcc[:, [0, 3, 4]])
    np.testing.assert_array_equal(fixed[:, 1], replacement_frame(3))
    np.testing.assert_array_equal(fixed[:, 2], replacement_frame(3))
    cost, _ = velk.compute_cost_matrix_step(fixed, fixed, 5)
    assert np.isfinite(cost).all()
    assert cost[1, 2] == 0.0  # two replaced frames match each other exactly
    assert mfcc[0, 1] == 0.0  # the caller's matrix is left alone


def test_silent_gap_in_real_audio_keeps_costs_finite():
    samples = chirps(1.0, seed=8)
    samples[4000:9000] = 0.0
    features = features_from_samples(samples, AUDIO_RATE)
    cost, _ = velk.compute_cost_matrix_step(features.mfcc, features.mfcc, 21)
    assert np.isfinite(cost).all()
