"""A pause only the recording has, at a fragment boundary: each fragment keeps
to its own side of it (the path may give the pause to a frame at either
fragment's edge)."""
from __future__ import annotations

import os
from dataclasses import replace

import numpy as np
import pytest
from conftest import SENTENCES, speak_recording

from velkalign.features.mfcc import extract_features, normalized
from velkalign.inputs.synthesis.espeak import EspeakNG
from velkalign.alignment.text import TEXT_FEATURES, align_speech, beside_pauses, sounding_frames
from velkalign.inputs.transcripts import as_transcript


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
        return align_speech(as_transcript(SENTENCES, None, "en"), speech, list(features),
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


def path_extents_of(columns):
    """lo and hi of a path given as each synthetic frame's recording frames."""
    return (np.array([c[0] for c in columns], dtype=np.int64),
            np.array([c[-1] for c in columns], dtype=np.int64))


def test_a_pause_goes_to_its_side_only_where_the_synthetic_pause_got_none():
    # Recordings at 100 frames per second; fragments of 1.2 s and 1 s.
    sound = np.ones(300, dtype=bool)
    sound[100:200] = False
    rows = [(0, 119), (120, 219)]
    # No synthetic pause between the fragments; the path gives the recording's
    # pause (frames 100-199) to the first fragment's frame 109 and carries its
    # last ten frames into the second fragment's first sound (200-219).
    crossing = [[k * 99 // 108] for k in range(109)] + [list(range(100, 200))] + \
        [[200 + 2 * k, 201 + 2 * k] for k in range(10)] + \
        [[220 + (k * 80) // 100] for k in range(100)]
    lo, hi = path_extents_of(crossing)
    assert beside_pauses(rows, lo, hi, sound, 100.0) == [(0.0, 1.0), (2.0, 2.99)]
    # A synthetic pause between the fragments that took the recording's
    # pause: the boundaries stay where the path puts them.
    paused = [[k * 99 // 119] for k in range(120)] + \
        [list(range(100 + 5 * j, 105 + 5 * j)) for j in range(20)] + [[200 + k] for k in range(100)]
    lo, hi = path_extents_of(paused)
    assert beside_pauses([(0, 119), (140, 239)], lo, hi, sound, 100.0) == \
        [(0.0, 0.99), (2.0, 2.99)]
    # A hesitation (frames 60-159) inside the first fragment, 0.6 s before its
    # end, paired with one of its frames: no boundary moves.
    sound = np.ones(300, dtype=bool)
    sound[60:160] = False
    inside = [[k] for k in range(60)] + [list(range(60, 160))] + \
        [[160 + k] for k in range(59)] + [[219 + (k * 80) // 100] for k in range(100)]
    lo, hi = path_extents_of(inside)
    assert beside_pauses(rows, lo, hi, sound, 100.0) == [(0.0, 2.18), (2.19, 2.98)]
