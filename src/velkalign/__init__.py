"""From audio files to an alignment with velk.

    from velkalign import align_files
    alignment = align_files("talk.wav", "talk-tts.flac", margin_seconds=2.0)
    alignment.map_time(12.5)   # where 12.5 s of the first file falls in the second

    from velkalign import align_text
    result = align_text("book.mp3", "book.txt", split="sentences", words=True)
    result.fragments[0].begin   # where the first sentence is spoken, in seconds

Reading audio needs the audio extra (soundfile, soxr, tqdm, threadpoolctl); plotting
needs matplotlib; a transcript the text extra (espeakng-loader, sentencex). velk
itself needs none of them.
"""
from __future__ import annotations

from .alignment.align import (
    DEFAULT_MARGIN_SECONDS,
    Alignment,
    align_features,
    margin_to_delta,
    time_map_from_path,
)
from .alignment.bands import band_starts
from .alignment.text import Fragment, TextAlignment, Word
from .batch import (
    BatchPair,
    BatchResult,
    TextBatchResult,
    align_batch,
    align_text_batch,
    dask_executor,
    read_manifest,
)
from .errors import (
    AlignmentError,
    AudioFileError,
    EmptyAudioError,
    MissingDependencyError,
    OutputError,
    SettingsError,
    TranscriptError,
    VelkAlignError,
    VelkAlignWarning,
)
from .features.mfcc import (
    FeatureSettings,
    Features,
    extract_features,
    features_from_samples,
    frames_to_seconds,
    seconds_to_frames,
)
from .inputs.audio import AudioInfo, audio_info, read_audio
from .inputs.transcripts import Transcript, TranscriptFragment, read_transcript
from .outputs.writing import write_time_map
from .pipeline import align_files, align_text, load_pair



def __getattr__(name: str) -> str:
    # The version is read when asked for: importlib.metadata alone takes
    # some 18 ms, a share of every short run of the command.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    try:
        # The installed distribution's version, which pyproject.toml sets: the one place it is written.
        value = version("velk")
    except PackageNotFoundError:  # imported from a source tree that was never installed
        value = "0+unknown"
    globals()["__version__"] = value
    return value


__all__ = [
    "__version__",
    "DEFAULT_MARGIN_SECONDS",
    "Alignment",
    "AlignmentError",
    "AudioFileError",
    "AudioInfo",
    "BatchPair",
    "BatchResult",
    "EmptyAudioError",
    "FeatureSettings",
    "Features",
    "MissingDependencyError",
    "OutputError",
    "SettingsError",
    "TextAlignment",
    "TextBatchResult",
    "Fragment",
    "Transcript",
    "TranscriptError",
    "TranscriptFragment",
    "Word",
    "VelkAlignError",
    "VelkAlignWarning",
    "align_batch",
    "align_features",
    "align_text",
    "align_text_batch",
    "audio_info",
    "align_files",
    "band_starts",
    "dask_executor",
    "extract_features",
    "features_from_samples",
    "frames_to_seconds",
    "load_pair",
    "margin_to_delta",
    "read_audio",
    "read_manifest",
    "read_transcript",
    "seconds_to_frames",
    "time_map_from_path",
    "write_time_map",
]
