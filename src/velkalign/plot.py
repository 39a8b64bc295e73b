"""A PNG of the alignment path drawn over velk's band."""
from __future__ import annotations

import os
from typing import Any

import numpy as np

from .align import Alignment
from .errors import MissingDependencyError
from .features import PathLike


def _figure_tools() -> tuple[Any, Any]:
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:  # pragma: no cover - depends on the install
        raise MissingDependencyError(
            "plotting needs matplotlib: pip install 'velk[plot]'"
        ) from error
    return Figure, FigureCanvasAgg


def plot_alignment(alignment: Alignment, path: PathLike, title: str | None = None) -> None:
    """Write a PNG: time in the first file across, time in the second up.

    The shaded area is the band velk searched (each row's delta frames: the
    fixed band around the dashed proportional diagonal, or the bands the
    multiscale alignment chose), the solid line the path it found.
    """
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
    figure.savefig(os.fspath(path), format="png")
