"""A pause only the recording has, at a fragment boundary: each fragment keeps
to its own side of it (the path may give the pause to a frame at either
fragment's edge)."""
from __future__ import annotations

import os
from dataclasses import replace

import numpy as np
import pytest
from conftest import SENTENCES, speak_recording

from velkalign.features import extract_features, normalized
from velkalign.synthesis.espeak import EspeakNG
from velkalign.text import TEXT_FEATURES, align_speech, sounding_frames
from velkalign.transcripts import as_transcript


@pytest.fixture(scope="module")
def unpaused(tmp_path_factory):
    """The recording's pauses (0.9 to 1.4 s) against synthetic speech with no pause
    between fragments, so that every pause is one only the recording has."""
    folder = str(tmp_path_factory.mktemp("pauses"))
    path = os.path.join(folder, "talk.wav")
    truth = speak_recording(path, SENTENCES, [0.5, 1.2, 0.9, 1.4, 0.5], [160, 190, 150, 170])
    engine = EspeakNG(fragment_pause=0.0)
    settings = replace(TEXT_FEATURES, sample_rate=engine.sample_rate)
    raw = replace(settings, normalization="raw")
    speech = engine.synthesize(
        SENTENCES, os.path.join(folder, "speech.wav"), language="en")
    synthetic = extract_features(speech.path, raw)
    recorded = extract_features(path, raw)
    sound = sounding_frames(recorded.mfcc, recorded.n_mels)
    features = (normalized(synthetic, settings.normalization),
                normalized(recorded, settings.normalization))

    def align(reading=None):
        return align_speech(as_transcript(SENTENCES, None, "en"), speech, *features,
                            sound=sound, settings=settings, words=True, reading=reading)
    return align, truth


def boundary_errors(result, truth):
    return np.array([[abs(f.begin - b), abs(f.end - e)]
                     for f, (b, e, _) in zip(result.fragments, truth)])


def test_each_fragment_keeps_to_its_side_of_a_pause_only_the_recording_has(unpaused):
    align, truth = unpaused
    # Reading the boundary where the edge frame's run ends puts some boundary
    # on the far side of a pause.
    assert boundary_errors(align("runs"), truth).max() > 0.5
    result = align()
    errors = boundary_errors(result, truth)
    assert errors.max() < 0.1, errors
    for fragment in result.fragments:
        assert all(fragment.begin <= w.begin <= w.end <= fragment.end for w in fragment.words)
