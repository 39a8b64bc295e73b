"""A picture of the alignment path drawn over velk's band.

The image format follows the file's extension (`PLOT_FORMATS`); an
extension outside that table is refused rather than guessed.
"""
from __future__ import annotations

import importlib.util
import os
from typing import IO, Any, Union

import numpy as np

from ..alignment.align import Alignment
from ..errors import MissingDependencyError, SettingsError
from ..inputs.audio import PathLike

# Extension -> matplotlib's format name (raster formats past PNG go through
# Pillow, which matplotlib depends on).
PLOT_FORMATS = {
    "png": "png", "jpg": "jpg", "jpeg": "jpg", "tif": "tif", "tiff": "tif", "webp": "webp",
    "pdf": "pdf", "svg": "svg", "eps": "eps", "ps": "ps",
}


def plot_format(path: PathLike) -> str:
    """The image format a plot written to `path` gets, from its extension."""
    extension = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    if extension not in PLOT_FORMATS:
        shown = f"'.{extension}'" if extension else "no extension"
        raise SettingsError(
            f"{os.fspath(path)}: {shown} is not an image format velkalign can write; "
            f"use one of {', '.join('.' + e for e in PLOT_FORMATS)}"
        )
    return PLOT_FORMATS[extension]


def check_plotting() -> None:
    """Raise MissingDependencyError unless matplotlib can be imported (without importing it)."""
    if importlib.util.find_spec("matplotlib") is None:
        raise MissingDependencyError("plotting needs matplotlib: pip install 'velk[plot]'")


def _figure_tools() -> tuple[Any, Any]:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:  # pragma: no cover - depends on the install
        raise MissingDependencyError(
            "plotting needs matplotlib: pip install 'velk[plot]'"
        ) from error
    return Figure, FigureCanvasAgg


def plot_alignment(
    alignment: Alignment,
    path: Union[PathLike, IO[bytes]],
    title: str | None = None,
    format: str | None = None,
) -> None:
    """Draw the alignment: time in the first file across, time in the second up.

    `path` is a file name, whose extension gives the format, or a binary
    stream, for which `format` (a value of `PLOT_FORMATS`) must be given.

    The shaded area is the band velk searched (each row's delta frames: the
    fixed band around the dashed proportional diagonal, or the bands the
    multiscale alignment chose), the solid line the path it found.
    """
    if format is None:
        if not isinstance(path, (str, os.PathLike)):
            raise SettingsError("give the format of a plot written to a stream")
        format = plot_format(path)
    Figure, FigureCanvasAgg = _figure_tools()
    step = alignment.hop_length / alignment.sample_rate
    rows = np.arange(alignment.frames_a)
    bands = alignment.bands()
    figure = Figure(figsize=(7, 6), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.fill_between(
        rows * step,
        bands[:, 0] * step,
        bands[:, 1] * step,
        color="tab:blue",
        alpha=0.15,
        linewidth=0,
        label=f"band ({alignment.delta} frames)",
    )
    axes.plot(
        [0, (alignment.frames_a - 1) * step],
        [0, (alignment.frames_b - 1) * step],
        color="grey",
        linestyle="--",
        linewidth=0.8,
        label="proportional",
    )
    axes.plot(
        alignment.path[:, 0] * step,
        alignment.path[:, 1] * step,
        color="tab:red",
        linewidth=1.2,
        label="path",
    )
    axes.set_xlabel(f"time in {os.path.basename(alignment.source_a)} (s)")
    axes.set_ylabel(f"time in {os.path.basename(alignment.source_b)} (s)")
    axes.set_xlim(0, max(alignment.frames_a - 1, 1) * step)
    axes.set_ylim(0, max(alignment.frames_b - 1, 1) * step)
    if title is None:
        title = (f"alignment, margin {alignment.margin_seconds:g} s"
                 if alignment.margin_seconds is not None else "alignment, multiscale band")
    axes.set_title(title)
    axes.legend(loc="upper left")
    target = os.fspath(path) if isinstance(path, (str, os.PathLike)) else path
    figure.savefig(target, format=format)
