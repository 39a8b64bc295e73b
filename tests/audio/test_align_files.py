"""Aligning feature matrices and audio files: margin, band, time map, errors."""
from __future__ import annotations

import dataclasses

import numpy as np
import pytest
from hypothesis import given, strategies as st

from helpers.audio import AUDIO_RATE, chirps

import velk
from velkalign import (
    AlignmentError,
    AudioFileError,
    EmptyAudioError,
    FeatureSettings,
    Features,
    SettingsError,
    align_features,
    align_files,
    band_starts,
    margin_to_delta,
    time_map_from_path,
)


@pytest.mark.parametrize("margin, frame_rate, delta", [
    (1.0, 100, 201),
    (0.5, 100, 101),
    (0.07, 100, 15),      # 0.07 * 100 is 7.000000000000001 in binary
    (0.015, 100, 5),      # 1.5 frames either side rounds up to 2
    (0.001, 100, 3),      # never less than one frame either side
    (2.0, 16000 / 533, 123),   # 60.04 frames either side round up to 61
    (1e12, 100, 2**32 - 1),
])
def test_margin_becomes_an_odd_band_reaching_the_margin(margin, frame_rate, delta):
    assert margin_to_delta(margin, frame_rate) == delta


@pytest.mark.parametrize("margin", [0.0, -1.0, float("nan"), float("inf")])
def test_margin_must_be_positive_and_finite(margin):
    with pytest.raises(SettingsError, match="margin_seconds"):
        margin_to_delta(margin, 100)


def velk_centers(n, m, delta):
    return velk.compute_cost_matrix_step(np.ones((1, n)), np.ones((1, m)), delta)[1]


@pytest.mark.parametrize("n, m, delta", [
    (22, 22, 1),     # row 15 centres on 14, not 15
    (10, 90, 3),     # row 7 centres on 62, not 63
    (49, 49, 1),
    (2, 100, 10),    # disjoint bands
    (10, 10, 4),     # pinned at 0, pulled back at the end
    (4, 8, 5),
    (5, 3, 3),
    (1, 1, 1),
    (7, 3, 50),      # delta above m is clamped, as velk does
])
def test_band_starts_match_velk(n, m, delta):
    np.testing.assert_array_equal(band_starts(n, m, delta), velk_centers(n, m, delta))


@given(st.integers(1, 400), st.integers(1, 400), st.integers(1, 450))
def test_band_starts_match_velk_everywhere(n, m, delta):
    np.testing.assert_array_equal(band_starts(n, m, delta), velk_centers(n, m, delta))


def test_time_map_takes_the_mean_second_frame_of_each_first_frame():
    path = np.array([(0, 0), (0, 1), (1, 2), (2, 2), (2, 3), (2, 4)])
    tmap = time_map_from_path(path, 3, sample_rate=100, hop_length=2)
    np.testing.assert_allclose(tmap, [[0.0, 0.01], [0.02, 0.04], [0.04, 0.06]])


def test_time_map_needs_every_first_frame_on_the_path():
    with pytest.raises(AlignmentError):
        time_map_from_path(np.array([(0, 0), (2, 1)]), 3, 100, 1)


def features(mfcc, **changes):
    base = dict(mfcc=np.ascontiguousarray(mfcc, dtype=np.float64), sample_rate=AUDIO_RATE,
                hop_length=160, win_length=640, n_fft=1024, n_mels=40, duration=1.0)
    base.update(changes)
    return Features(**base)


@given(st.integers(1, 60), st.integers(1, 60), st.integers(0, 2**32 - 1), st.integers(1, 5))
def test_alignment_of_random_frames_is_consistent_with_velk(n, m, seed, l):
    rng = np.random.default_rng(seed)
    a, b = rng.standard_normal((l, n)), rng.standard_normal((l, m))
    alignment = align_features(features(a), features(b), margin_seconds=0.05)
    delta = margin_to_delta(0.05, 100)
    assert alignment.delta == min(delta, m)
    np.testing.assert_array_equal(alignment.path, velk.compute_best_path(a, b, delta))
    tmap = alignment.time_map
    assert tmap.shape == (n, 2)
    np.testing.assert_allclose(tmap[:, 0], np.arange(n) * 0.01, rtol=1e-15, atol=0)
    assert np.all(np.diff(tmap[:, 1]) >= 0)
    assert tmap[0, 1] >= 0 and tmap[-1, 1] <= (m - 1) * 0.01 + 1e-12
    # Between frames the map is linear, outside it holds its end values.
    middle = (tmap[0, 0] + tmap[-1, 0]) / 2
    assert alignment.map_time(middle) == pytest.approx(np.interp(middle, tmap[:, 0], tmap[:, 1]))


@pytest.mark.parametrize("change, key", [
    ({"sample_rate": 22050}, "sample_rate"),
    ({"hop_length": 80}, "hop_length"),
    ({"n_fft": 2048}, "n_fft"),
    ({"win_length": 400}, "win_length"),
    ({"n_mels": 64}, "n_mels"),
    ({"mfcc": np.ones((12, 5))}, "n_mfcc"),
])
def test_features_computed_differently_are_not_aligned(change, key):
    a = features(np.ones((13, 5)))
    b = dataclasses.replace(a, **change)
    with pytest.raises(SettingsError, match=key):
        align_features(a, b)
    with pytest.raises(SettingsError, match=key):
        align_features(b, a)


def test_empty_feature_matrix_is_refused():
    with pytest.raises(AlignmentError):
        align_features(features(np.ones((13, 0))), features(np.ones((13, 4))))


librosa = pytest.importorskip("librosa")


def test_file_with_itself_maps_every_time_to_itself(write_audio):
    path = write_audio("same.wav", chirps(1.5, seed=11))
    alignment = align_files(path, path, margin_seconds=0.3)
    np.testing.assert_array_equal(alignment.time_map[:, 1], alignment.time_map[:, 0])
    assert alignment.frames_a == alignment.frames_b == 151
    assert alignment.delta == 61


def test_inserted_passage_shifts_the_time_map_after_it(write_audio):
    # The second file is the first with half a second of other sound put in
    # at 1.0 s: before it the map is the identity, after it a shift of 0.5 s.
    first = chirps(2.0, seed=1)
    second = np.concatenate([first[:AUDIO_RATE], chirps(0.5, seed=99), first[AUDIO_RATE:]])
    alignment = align_files(write_audio("a.wav", first), write_audio("b.flac", second),
                            margin_seconds=1.0)
    t, found = alignment.time_map[:, 0], alignment.time_map[:, 1]
    before, after = t < 0.9, t > 1.1
    np.testing.assert_allclose(found[before], t[before], atol=0.011)
    np.testing.assert_allclose(found[after], t[after] + 0.5, atol=0.011)
    np.testing.assert_allclose(alignment.map_time([0.5, 1.5]), [0.5, 2.0], atol=0.011)


def test_second_file_at_another_rate_is_resampled_to_the_first(write_audio):
    samples = chirps(1.5, seed=12)
    copy = librosa.resample(samples, orig_sr=AUDIO_RATE, target_sr=22050)
    alignment = align_files(write_audio("a.wav", samples),
                            write_audio("b.ogg", copy, sample_rate=22050), margin_seconds=0.5)
    assert alignment.sample_rate == AUDIO_RATE and alignment.hop_length == 160
    assert abs(alignment.frames_b - alignment.frames_a) <= 1
    error = np.abs(alignment.time_map[:, 1] - alignment.time_map[:, 0])
    assert error.mean() < 0.01 and error.max() <= 0.05


def test_both_files_at_a_chosen_rate(write_audio):
    a = write_audio("a.wav", chirps(1.0, sample_rate=22050, seed=13), sample_rate=22050)
    b = write_audio("b.wav", chirps(1.0, sample_rate=8000, seed=13), sample_rate=8000)
    alignment = align_files(a, b, 0.2, FeatureSettings(sample_rate=AUDIO_RATE))
    assert alignment.sample_rate == AUDIO_RATE and alignment.frames_a == alignment.frames_b == 101


def test_silent_stretch_does_not_poison_the_alignment(write_audio):
    # A pause of zeros in both files: its frames must not turn the costs
    # into NaN, which would throw the path off everywhere after it.
    first = chirps(1.6, seed=14)
    first[6400:11200] = 0.0
    second = np.concatenate([first[:3200], first[3200:6400], np.zeros(1600), first[6400:]])
    alignment = align_files(write_audio("a.wav", first), write_audio("b.wav", second), 0.4)
    t, found = alignment.time_map[:, 0], alignment.time_map[:, 1]
    assert np.isfinite(found).all()
    late = t > 0.8
    np.testing.assert_allclose(found[late], t[late] + 0.1, atol=0.011)


@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize("problem, error", [
    ("missing", AudioFileError),
    ("garbage", AudioFileError),
    ("silent", EmptyAudioError),
    ("empty", EmptyAudioError),
])
def test_a_bad_file_on_either_side_is_named(write_audio, tmp_path, which, problem, error):
    good = write_audio("good.wav", chirps(0.5))
    bad = tmp_path / "bad.wav"
    if problem == "garbage":
        bad.write_bytes(b"\x00" * 100)
    elif problem == "silent":
        write_audio("bad.wav", np.zeros(4000))
    elif problem == "empty":
        write_audio("bad.wav", np.zeros(0))
    files = [good, good]
    files[which] = bad
    with pytest.raises(error, match="bad.wav"):
        align_files(*files, margin_seconds=0.5)


def test_bad_margin_is_refused_before_reading(tmp_path):
    with pytest.raises(SettingsError):
        align_files(tmp_path / "nothing.wav", tmp_path / "nothing.wav", margin_seconds=0)
