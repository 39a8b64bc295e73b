"""The pipeline from files to alignments: the stages in the order the data flows.

`align_files` reads two recordings (`velkalign.inputs.audio`), turns them
into MFCC frames (`velkalign.features.mfcc`) and aligns them
(`velkalign.alignment.align`, whose result carries the trust figures and
warnings). `align_text` speaks a transcript (`velkalign.inputs`), makes the
frames of both sides and aligns the speech with the recording
(`velkalign.alignment.text`). Each stage takes what the one before made;
only this module reaches into all of them.
"""
from __future__ import annotations

import os
import tempfile
from collections.abc import Sequence
from dataclasses import replace

from .alignment.align import Alignment, align_features, margin_to_delta
from .alignment.text import TEXT_FEATURES, TextAlignment, align_speech, sounding_frames
from .features.mfcc import FeatureSettings, Features, ProgressCallback, extract_features
from .features.mfcc import normalize_in_place
from .inputs.audio import PathLike, audio_info
from .inputs.synthesis import DEFAULT_SYNTHESIZER, get_synthesizer
from .inputs.synthesis.base import SynthesisProgress
from .inputs.transcripts import Transcript, as_transcript


def load_pair(
    a: PathLike,
    b: PathLike,
    settings: FeatureSettings | None = None,
    progress: ProgressCallback | None = None,
) -> tuple[Features, Features]:
    """Features of two files at one sample rate.

    Without `settings.sample_rate` the first file's rate is used and the
    second file is resampled to it when its own rate differs. Both files'
    headers are checked before either is decoded, so a missing or unreadable
    second file is reported at once.
    """
    settings = settings or FeatureSettings()
    settings.validate()
    info_a = audio_info(a)
    audio_info(b)
    rate = settings.sample_rate or info_a.sample_rate
    settings = replace(settings, sample_rate=rate)
    return extract_features(a, settings, progress), extract_features(b, settings, progress)


def align_files(
    a: PathLike,
    b: PathLike,
    margin_seconds: float | None = None,
    settings: FeatureSettings | None = None,
) -> Alignment:
    """Align two audio files; the time map goes from times in `a` to times in `b`.

    Without `margin_seconds` the band is found by the multiscale alignment.

    Raises AudioFileError (missing or unreadable file), EmptyAudioError (no
    samples or only silence), SettingsError (invalid settings or margin) and
    AlignmentError.
    """
    if margin_seconds is not None:
        margin_to_delta(margin_seconds, 1.0)  # reject a bad margin before any decoding
    features_a, features_b = load_pair(a, b, settings)
    return align_features(features_a, features_b, margin_seconds)


def align_text(
    recording: PathLike,
    text: PathLike | Transcript | Sequence[str],
    *,
    language: str = "en",
    split: str | None = None,
    words: bool = False,
    voice: str | None = None,
    synthesizer: str = DEFAULT_SYNTHESIZER,
    settings: FeatureSettings | None = None,
    progress: ProgressCallback | None = None,
    synthesis_progress: SynthesisProgress | None = None,
) -> TextAlignment:
    """Where each fragment of `text` is spoken in `recording`.

    `text` is a transcript file (plain text cut by `split`: "lines", the
    default, "sentences" or "paragraphs"; or SRT / WebVTT subtitles, whose
    cues are the fragments), a `Transcript`, or a sequence of fragment
    strings. `language` and `voice` are the synthesizer's (espeak-ng's codes
    and voices); with `words` every fragment carries its words' times.

    Raises TranscriptError, AudioFileError, SettingsError (an unknown
    language, voice, split or synthesizer) and AlignmentError.
    """
    engine = get_synthesizer(synthesizer)
    engine.check_language(language, voice)
    transcript = as_transcript(text, split, language)
    info = audio_info(recording)
    settings = settings or TEXT_FEATURES
    settings.validate()
    rate = settings.sample_rate or getattr(engine, "sample_rate", info.sample_rate)
    settings = replace(settings, sample_rate=rate)
    raw = replace(settings, normalization="raw")
    # The raw coefficients are extracted into the top rows of the matrix the
    # normalised ones fill (room for their slopes below), read for the sound,
    # then normalised where they lie: one matrix per side, never two.
    rows = settings.n_mfcc * (2 if settings.normalization.endswith("+deltas") else 1)
    spoken = [fragment.spoken for fragment in transcript.fragments]
    with tempfile.TemporaryDirectory(prefix="velkalign-") as folder:
        speech = engine.synthesize(spoken, os.path.join(folder, "speech.wav"),
                                   language=language, voice=voice, progress=synthesis_progress)
        synthetic = extract_features(speech.path, raw, progress, rows=rows)
    synthetic = replace(synthetic, source=f"<{speech.synthesizer} speech>")
    # Both sides extracted before either is normalised: the room below the
    # coefficients takes no memory until it is written, so the recording's
    # extraction (its mel levels the largest thing in it) runs beside the
    # synthetic speech's raw half only.
    recorded = extract_features(recording, raw, progress, rows=rows)
    sound = sounding_frames(recorded.mfcc, recorded.n_mels)
    synthetic = normalize_in_place(synthetic, settings.normalization)
    recorded = normalize_in_place(recorded, settings.normalization)
    # Handed over: the two feature matrices, most of a long recording's
    # memory, go once the path's costs are read, before the fragments are.
    features = [synthetic, recorded]
    del synthetic, recorded
    return align_speech(transcript, speech, features, sound=sound, settings=settings,
                        words=words)
