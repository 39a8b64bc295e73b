"""The outputs of a text alignment, chosen by name or by the output's extension.

Every format is one module here holding a `FORMAT`, an instance of
`velkalign.outputs.formats.base.TextFormat` with its name, its extensions and its
writer; adding one is that module and one line in `MODULES`.
"""
from __future__ import annotations

import importlib
import os

from ...errors import SettingsError
from .base import TextFormat

MODULES = (
    "srt",
    "vtt",
    "json",
    "csv",
    "textgrid",
    "html",
)

FORMATS: dict[str, TextFormat] = {}
EXTENSIONS: dict[str, str] = {}
"""Extension (lower case, with its dot) -> format name."""
for _module in MODULES:
    _format: TextFormat = importlib.import_module(f"{__name__}.{_module}").FORMAT
    FORMATS[_format.name] = _format
    for _extension in _format.extensions:
        EXTENSIONS[_extension] = _format.name

DEFAULT_FORMAT = "json"
"""Written to standard output when neither a format nor an output file says otherwise."""


def format_for(name: str | None, output: str | None) -> TextFormat:
    """The format named, else the one of the output's extension, else JSON."""
    if name is not None:
        try:
            return FORMATS[name]
        except KeyError:
            raise SettingsError(f"unknown format {name!r}, expected one of "
                                f"{', '.join(FORMATS)}") from None
    if output is None or output == "-":
        return FORMATS[DEFAULT_FORMAT]
    extension = os.path.splitext(output)[1].lower()
    if extension not in EXTENSIONS:
        known = ", ".join(sorted(EXTENSIONS))
        raise SettingsError(f"{output}: no format has the extension {extension or '(none)'!r} "
                            f"({known}); give --format")
    return FORMATS[EXTENSIONS[extension]]


__all__ = ["DEFAULT_FORMAT", "EXTENSIONS", "FORMATS", "MODULES", "TextFormat", "format_for"]
