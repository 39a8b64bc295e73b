"""A small recording with known truth: sentences spoken one by one by espeak-ng
in another accent, variant and rate than the aligner's own speech, with
pauses of known length between them."""
from __future__ import annotations

import os

import numpy as np
import pytest

pytest.importorskip("espeakng_loader")
soundfile = pytest.importorskip("soundfile")

SENTENCES = [
    "The old harbour town woke slowly under a grey sky.",
    "Fishermen carried their nets down to the boats.",
    "A boy ran along the quay with a basket of fresh bread.",
    "Nobody noticed the stranger who stepped off the ferry.",
]
PAUSES = [0.6, 1.2, 0.3, 0.9, 0.5]
RATES = [150, 200, 170, 140]


def speak_recording(path, lines, pauses, rates, language="en-us", voice="m3", noise=0.0):
    """Write the recording and return the truth: (begin, end, [(word begin, end)]) per line."""
    from velkalign.inputs.synthesis.espeak import EspeakNG

    rate = 22050
    pieces = [np.zeros(int(pauses[0] * rate), dtype=np.float32)]
    at = pieces[0].size
    truth = []
    folder = os.path.dirname(path)
    for line, pause, words_per_minute in zip(lines, pauses[1:], rates):
        engine = EspeakNG(word_gap_ms=0, fragment_pause=0.0, rate=words_per_minute)
        speech = engine.synthesize([line], os.path.join(folder, "piece.wav"), language=language,
                                   voice=voice)
        samples, _ = soundfile.read(speech.path, dtype="float32")
        span = speech.fragments[0]
        offset = at / rate
        truth.append((offset + span.begin, offset + span.end,
                      [(offset + w.begin, offset + w.end) for w in span.words]))
        pieces += [samples, np.zeros(int(pause * rate), dtype=np.float32)]
        at += samples.size + pieces[-1].size
    audio = np.concatenate(pieces)
    if noise:
        audio += np.random.default_rng(1).normal(0, noise, audio.size).astype(np.float32)
    soundfile.write(path, audio, rate, subtype="PCM_16")
    return truth


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    """(recording path, transcript path, truth) of the four sentences."""
    folder = tmp_path_factory.mktemp("recording")
    path = str(folder / "talk.wav")
    truth = speak_recording(path, SENTENCES, PAUSES, RATES)
    transcript = folder / "talk.txt"
    transcript.write_text("\n".join(SENTENCES) + "\n", encoding="utf-8")
    return path, str(transcript), truth
