"""espeak-ng through its library: the spans it reports and the registry that chooses it."""
from __future__ import annotations

import numpy as np
import pytest

soundfile = pytest.importorskip("soundfile")
pytest.importorskip("espeakng_loader")

from velkalign import SettingsError  # noqa: E402
from velkalign.inputs.synthesis import SYNTHESIZERS, get_synthesizer  # noqa: E402
from velkalign.inputs.synthesis.espeak import BIN, SOUND_LEVEL, EspeakNG  # noqa: E402


@pytest.fixture(scope="module")
def spoken(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("speech") / "speech.wav")
    fragments = ["Héllo wörld, this is a test.", "", "Nine o'clock, 1999 times!"]
    speech = get_synthesizer().synthesize(fragments, path, language="en")
    samples, rate = soundfile.read(path, dtype="int16")
    return fragments, speech, samples, rate


def test_spans_are_where_the_sound_is(spoken):
    fragments, speech, samples, rate = spoken
    assert rate == speech.sample_rate and samples.size / rate == pytest.approx(speech.duration)
    loud = np.abs(samples.astype(np.int32)) > SOUND_LEVEL
    edges = [0.0]
    for span in speech.fragments:
        assert span.begin >= edges[-1]
        edges.append(span.end)
        if span.end == span.begin:
            continue
        first, last = int(round(span.begin * rate)), int(round(span.end * rate))
        # Sound at both edges of the span (within a flag's samples), none
        # outside it up to the neighbouring spans.
        assert loud[first:first + BIN].any() and loud[last - BIN:last].any()
        for word in span.words:
            assert span.begin <= word.begin < word.end <= span.end
        starts = [w.begin for w in span.words]
        assert starts == sorted(starts)
    gaps = [(speech.fragments[0].end, speech.fragments[2].begin)]
    for begin, end in gaps:
        assert not loud[int(begin * rate) + BIN:int(end * rate) - BIN].any()


def test_words_are_the_texts_words_also_beyond_ascii(spoken):
    fragments, speech, _, _ = spoken
    assert [w.text for w in speech.fragments[0].words] == ["Héllo", "wörld", "this", "is", "a",
                                                           "test"]
    # A number read as several words stays one word of the text.
    assert [w.text for w in speech.fragments[2].words] == ["Nine", "o'clock", "1999", "times"]
    assert speech.fragments[1].words == () and speech.fragments[1].begin == speech.fragments[1].end


def test_word_gap_separates_words_in_the_sound(tmp_path):
    path = str(tmp_path / "gap.wav")
    speech = EspeakNG(word_gap_ms=50).synthesize(["one two three four"], path, language="en")
    words = speech.fragments[0].words
    assert all(b.begin - a.end >= 0.04 for a, b in zip(words, words[1:]))


@pytest.mark.parametrize("language, voice, message", [
    ("xx", None, "does not know the language 'xx': velkalign --list-languages"),
    ("en", "nobody", "has no voice 'nobody'"),
])
def test_unknown_languages_and_voices_say_how_to_list_them(language, voice, message):
    with pytest.raises(SettingsError, match=message):
        get_synthesizer().check_language(language, voice)


def test_languages_and_registry():
    engine = get_synthesizer("espeak-ng")
    codes = dict(engine.languages())
    assert {"en", "de", "fr", "es", "en-us"} <= set(codes)
    engine.check_language("de", "f3")  # a variant of any language
    assert list(SYNTHESIZERS) == ["espeak-ng"]
    with pytest.raises(SettingsError, match="unknown synthesizer"):
        get_synthesizer("nothing")


def test_every_word_of_the_text_is_timed_also_where_words_are_read_as_one(tmp_path):
    """espeak-ng reads "tout le monde" as one word: it is timed as one, nothing is lost;
    a language code that is no voice's name ("fr-fr") finds its voice."""
    speech = get_synthesizer().synthesize(["Bonjour tout le monde."], str(tmp_path / "f.wav"),
                                          language="fr-fr", voice="m3")
    assert speech.voice == "roa/fr+m3"
    assert " ".join(w.text for w in speech.fragments[0].words) == "Bonjour tout le monde"


def test_fragments_are_apart_by_the_fragment_pause_alone(tmp_path):
    """The library's own silence at a text's edges varies from call to call: it is
    left out, so the speech of a fragment never depends on what was spoken before."""
    from velkalign.inputs.synthesis.espeak import FRAGMENT_PAUSE

    engine = get_synthesizer()
    for round_ in range(3):
        speech = engine.synthesize(["Hello there my friend.", "Second one here."],
                                   str(tmp_path / f"{round_}.wav"), language="en")
        first, second = speech.fragments
        rate = speech.sample_rate
        assert first.begin == pytest.approx(FRAGMENT_PAUSE, abs=2 / rate)
        assert second.begin - first.end == pytest.approx(FRAGMENT_PAUSE, abs=BIN / rate)
        assert speech.duration - second.end == pytest.approx(FRAGMENT_PAUSE, abs=BIN / rate)
