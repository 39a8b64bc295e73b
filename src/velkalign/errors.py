"""Exceptions raised by velkalign.

Every error the package raises on purpose derives from `VelkAlignError`, so a
caller can catch them all at once; the subclasses tell the kinds apart (the
command-line tool maps each to its own exit code).
"""
from __future__ import annotations


class VelkAlignError(Exception):
    """Base class of the errors raised by velkalign."""


class AudioFileError(VelkAlignError):
    """An audio file is missing, unreadable or in a format that cannot be decoded."""


class EmptyAudioError(AudioFileError):
    """An audio file holds no samples, or only silence: there is nothing to align."""


class OutputError(VelkAlignError):
    """An output file cannot be written: no such folder, no permission, no space, an I/O error."""


class SettingsError(VelkAlignError, ValueError):
    """Feature or alignment settings are invalid, or two feature sets do not match."""


class AlignmentError(VelkAlignError):
    """The alignment itself failed (velk refused the matrices)."""


class MissingDependencyError(VelkAlignError, ImportError):
    """An optional dependency (the audio or plot extra) is not installed."""


class VelkAlignWarning(UserWarning):
    """Something worth knowing about the input that does not stop the work."""


class TranscriptError(VelkAlignError):
    """A transcript is missing, unreadable, not UTF-8 text, or holds nothing to speak."""
