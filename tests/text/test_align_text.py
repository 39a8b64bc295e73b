"""A transcript against a recording with known truth: boundaries, words, scores,
warnings, subtitles re-timed, and batches."""
from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from conftest import SENTENCES, speak_recording

from velkalign import (
    Fragment,
    TextAlignment,
    Transcript,
    TranscriptError,
    align_text,
    align_text_batch,
)


@pytest.fixture(scope="module")
def aligned(recording):
    path, transcript, truth = recording
    return align_text(path, transcript, words=True), truth


def test_sentence_and_word_boundaries_match_the_truth(aligned):
    result, truth = aligned
    assert isinstance(result, TextAlignment) and all(isinstance(f, Fragment)
                                                    for f in result.fragments)
    assert [f.text for f in result.fragments] == SENTENCES
    sentence_errors, word_errors = [], []
    for fragment, (begin, end, words) in zip(result.fragments, truth):
        sentence_errors += [abs(fragment.begin - begin), abs(fragment.end - end)]
        assert len(fragment.words) == len(words)
        for word, (word_begin, word_end) in zip(fragment.words, words):
            word_errors += [abs(word.begin - word_begin), abs(word.end - word_end)]
            assert fragment.begin <= word.begin <= word.end <= fragment.end
    assert max(sentence_errors) < 0.06
    assert np.median(word_errors) < 0.04 and max(word_errors) < 0.2
    assert result.warnings == ()
    assert all(f.score > 0.6 for f in result.fragments)
    assert result.language == "en" and result.synthesizer.startswith("espeak-ng")


def test_subtitles_keep_their_cues_and_get_new_times(recording, tmp_path):
    path, _, truth = recording
    cues = tmp_path / "old.srt"
    cues.write_text("".join(f"{k + 1}\n00:10:0{k},000 --> 00:10:0{k},500\n<i>{line}</i>\n\n"
                            for k, line in enumerate(SENTENCES)), encoding="utf-8")
    result = align_text(path, cues)
    assert result.kind == "srt"
    assert [f.text for f in result.fragments] == [f"<i>{line}</i>" for line in SENTENCES]
    assert [f.identifier for f in result.fragments] == ["1", "2", "3", "4"]
    for fragment, (begin, _, _) in zip(result.fragments, truth):
        assert abs(fragment.begin - begin) < 0.06


def test_the_text_given_as_fragments_or_a_transcript(recording):
    path, _, truth = recording
    by_list = align_text(path, SENTENCES)
    by_transcript = align_text(path, Transcript.from_text(" ".join(SENTENCES), "sentences"))
    # espeak-ng's speech of a text varies by a few milliseconds from call to call.
    assert np.allclose([f.begin for f in by_list.fragments],
                       [f.begin for f in by_transcript.fragments], atol=0.02)
    with pytest.raises(TranscriptError):
        align_text(path, ["", " "])


MORE = [
    "In the afternoon the wind turned and the boats came home early.",
    "That night a light burned in the lighthouse on the northern cliff.",
    "The children stood at their windows and counted the long slow flashes.",
    "In the morning the landlady climbed the hill with a basket of eggs.",
    "She found the door open and the stairs swept clean.",
]


@pytest.fixture(scope="module")
def nine(tmp_path_factory):
    """Nine lines; a recording of all, and one that lacks the fourth and fifth."""
    lines = SENTENCES + MORE
    folder = tmp_path_factory.mktemp("nine")
    rng = np.random.default_rng(5)
    full = str(folder / "full.wav")
    speak_recording(full, lines, rng.uniform(0.2, 1.2, 10), rng.integers(145, 205, 9))
    lacking = str(folder / "lacking.wav")
    speak_recording(lacking, lines[:3] + lines[5:], rng.uniform(0.2, 1.2, 8),
                    rng.integers(145, 205, 7))
    return lines, full, lacking


def test_a_matching_recording_is_not_warned_and_disagreements_are(nine):
    lines, full, lacking = nine
    assert align_text(full, lines).warnings == ()
    missing = align_text(lacking, lines).warnings
    assert len(missing) == 1 and "missing from the recording" in missing[0]
    more = align_text(full, lines[:3] + lines[5:]).warnings
    assert len(more) == 1 and ("more than the text" in more[0]
                               or "that the text does not have" in more[0])
    other = align_text(full, lines[5:] + lines[:5]).warnings
    assert len(other) == 1 and "do not match" in other[0]


def test_batches_of_pairs_in_order_and_a_failing_pair(recording, tmp_path):
    path, transcript, _ = recording
    with ThreadPoolExecutor(max_workers=2) as executor:
        results = align_text_batch([(transcript, path), (tmp_path / "none.txt", path),
                                    (transcript, path)], executor, words=True)
    assert [r.index for r in results] == [0, 1, 2]
    assert results[0].ok and results[2].ok and not results[1].ok
    assert "TranscriptError" in (results[1].error or "")
    assert np.allclose([f.begin for f in results[0].result.fragments],
                       [f.begin for f in results[2].result.fragments], atol=0.02)


def test_batches_in_the_default_process_pool(recording):
    """The work and its options travel to a fresh worker process and back."""
    path, transcript, truth = recording
    results = align_text_batch([(transcript, path)], split="lines", max_workers=1)
    assert results[0].ok, results[0].error
    assert abs(results[0].result.fragments[0].begin - truth[0][0]) < 0.06


def _music(seconds, rate=22050, seed=1):
    """Notes of pure tones, two a second, each fading: sound with no speech in it."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    out = np.zeros_like(t)
    for k in range(int(seconds * 2)):
        on = (t >= k / 2) & (t < k / 2 + 0.6)
        out[on] += 0.2 * np.sin(2 * np.pi * 220 * 2 ** (rng.integers(0, 24) / 12) * t[on]) \
            * np.exp(-3 * (t[on] - k / 2))
    return out.astype(np.float32)


@pytest.mark.parametrize("where", ["before", "after"])
def test_music_the_text_lacks_is_warned_of_and_the_text_still_found(nine, tmp_path, where):
    import soundfile

    lines, full, _ = nine
    speech, rate = soundfile.read(full, dtype="float32")
    parts = [_music(8.0), speech] if where == "before" else [speech, _music(8.0)]
    path = str(tmp_path / "music.wav")
    soundfile.write(path, np.concatenate(parts), rate, subtype="PCM_16")
    plain = align_text(full, lines)
    result = align_text(path, lines)
    assert len(result.warnings) == 1
    assert f"of sound {where} the" in result.warnings[0] and "preface or music" in result.warnings[0]
    shift = 8.0 if where == "before" else 0.0
    assert np.allclose([f.begin for f in result.fragments],
                       [f.begin + shift for f in plain.fragments], atol=0.05)


def _figures(**changes):
    from velkalign.trust.diagnostics import Diagnostics

    base = dict(edge_fraction=0.0, longest_edge_run=0, longest_edge_run_seconds=0.0,
                longest_edge_run_at=0.0, mean_cost=0.1, length_ratio=0.3,
                voiced_fraction_a=0.9, voiced_fraction_b=0.9, max_drift_seconds=1.0,
                match_ratio=0.5, fastest_ratio=1.5, fastest_at=10.0)
    return Diagnostics(**{**base, **changes})


MISSING = ("fragments 3 to 5 seem missing", 9.0, 14.0)


@pytest.mark.parametrize("figures, found, expected", [
    # A matching recording: nothing, though its length differs from the speech's.
    (dict(), [], []),
    # The map runs too fast where fragments are missing: the fragments' words alone.
    (dict(fastest_ratio=6.0, fastest_at=12.0), [MISSING], [MISSING[0]]),
    # Just before the stretch the fragments name: still the same problem.
    (dict(fastest_ratio=6.0, fastest_at=7.5), [MISSING], [MISSING[0]]),
    # Elsewhere, or with no fragment warning, the map's warning is all that says it.
    (dict(fastest_ratio=6.0, fastest_at=40.0), [MISSING], ["probably wrong near 40.00 s",
                                                           MISSING[0]]),
    (dict(fastest_ratio=6.0), [], ["probably wrong near 10.00 s"]),
    # Another text: the text's own words, not the map's mismatch nor its pace.
    (dict(match_ratio=0.97, fastest_ratio=6.0), [], ["the text and the recording do not match"]),
    # A band edge is the map's to tell, beside the fragments'.
    (dict(longest_edge_run=50, longest_edge_run_seconds=0.5), [MISSING],
     ["along the edge of its band", MISSING[0]]),
])
def test_one_warning_per_problem_in_the_fragments_words_where_they_know_more(
        figures, found, expected):
    from velkalign.alignment.text import text_warnings

    warnings = text_warnings(_figures(**figures), "rec.wav", found)
    assert len(warnings) == len(expected)
    assert all(part in warning for part, warning in zip(expected, warnings))
