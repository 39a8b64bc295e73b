"""Does a second-best path tell a wrong map from a right one?

For repeated text, a map can lock onto the wrong copy of a phrase: then a
path far from the one taken, at nearly the same cost, is the right one. This
measures, on the labelled cases of benchmarks/trust.py, how close the best
path far from velkalign's own comes to it:

    second_best = (least cost of a path through a cell at least FAR seconds
                   from the best path) / (the best path's cost) - 1

computed over the whole matrix (and, in the column "inside", without the
cells within EDGE_SECONDS of its edges) at frames pooled so that it holds at
most CELLS cells (velk's step entries, forward and on the turned matrix: the
least cost through each cell is the sum of the two less its own cost). A
small value means an alternative far away costs nearly the same.

Each case is measured on velkalign's default features and on the raw
coefficients (`--normalization raw`), under which several maps are wrong;
each map is labelled right or wrong by its error at the sentence starts (a
map wrong by more than 0.5 s is wrong), and the existing warnings are shown
beside the figure.

    python benchmarks/second_best.py --core 11 [--work DIR] [--skip-long]
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import velk

sys.path.insert(0, str(Path(__file__).parent))
import trust  # noqa: E402

from velkalign import FeatureSettings  # noqa: E402
from velkalign.alignment.align import align_features  # noqa: E402
from velkalign.pipeline import load_pair  # noqa: E402

CELLS = 4_000_000
FAR_SECONDS = 2.0
EDGE_SECONDS = 5.0


def pooled(mfcc: np.ndarray, factor: int) -> np.ndarray:
    n = mfcc.shape[1] // factor * factor
    out = mfcc[:, :n].astype(np.float64).reshape(mfcc.shape[0], -1, factor).mean(axis=2)
    return np.ascontiguousarray(out)


def accumulated(cost: np.ndarray) -> np.ndarray:
    return velk.compute_accumulated_cost_matrix_step(cost, np.zeros(cost.shape[0], np.uint32))


def second_best(a: np.ndarray, b: np.ndarray, frame_rate: float) -> tuple[float, float]:
    n, m = a.shape[1], b.shape[1]
    factor = max(1, int(np.ceil(np.sqrt(n * m / CELLS))))
    pa, pb = pooled(a, factor), pooled(b, factor)
    cost, _ = velk.compute_cost_matrix_step(pa, pb, pb.shape[1])
    forward = accumulated(cost)
    path = np.asarray(velk.compute_best_path_step(forward, np.zeros(cost.shape[0], np.uint32)))
    backward = accumulated(np.ascontiguousarray(cost[::-1, ::-1]))[::-1, ::-1]
    through = forward + backward - cost
    best = float(forward[-1, -1])
    rows = cost.shape[0]
    lo = np.full(rows, np.iinfo(np.int64).max)
    hi = np.full(rows, -1)
    np.minimum.at(lo, path[:, 0], path[:, 1])
    np.maximum.at(hi, path[:, 0], path[:, 1])
    far = max(1, round(FAR_SECONDS * frame_rate / factor))
    columns = np.arange(cost.shape[1])[None, :]
    distance = np.maximum(lo[:, None] - columns, columns - hi[:, None])
    mask = distance >= far
    figures = []
    for edge_seconds in (0.0, EDGE_SECONDS):
        # Cells near the matrix's edges left out too: there every path costs
        # much the same whatever it pairs (leads, tails, silences).
        edge = round(edge_seconds * frame_rate / factor)
        inner = mask.copy()
        inner[:edge], inner[rows - edge:] = False, False
        inner[:, :edge], inner[:, cost.shape[1] - edge:] = False, False
        figures.append(float(np.min(through[inner])) / best - 1.0 if inner.any() else np.nan)
    return figures[0], figures[1]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", type=Path, default=Path(tempfile.gettempdir()) / "velk-trust")
    parser.add_argument("--core", type=int, default=None)
    parser.add_argument("--skip-long", action="store_true")
    args = parser.parse_args()
    if args.core is not None:
        os.sched_setaffinity(0, {args.core})
    builder = trust.Builder(args.work, 1)
    cases = trust.build_cases(builder, args.skip_long, False)
    print(f"{'case':<20} {'features':<15} {'max ms':>8}  {'label':<6} {'second best':>11} "
          f"{'inside':>8}  warned by")
    for case in cases:
        for normalization in ("meanvar+deltas", "raw"):
            settings = FeatureSettings(normalization=normalization)
            fa, fb = load_pair(case.first, case.second, settings)
            alignment = align_features(fa, fb)
            shared = sorted(set(case.starts_a) & set(case.starts_b))
            if case.kind == "unrelated":
                label, high = "unrel", "-"
            else:
                ta = np.array([case.starts_a[k] for k in shared])
                tb = np.array([case.starts_b[k] for k in shared])
                error = np.abs(alignment.map_time(ta) - tb) * 1000
                label = "wrong" if error.max() > 500 else "right"
                high = f"{error.max():.0f}"
            figure, inside = second_best(fa.mfcc, fb.mfcc, fa.frame_rate)
            said = "; ".join(w.split(":")[0][:40] for w in alignment.warnings) or "-"
            print(f"{case.name:<20} {normalization:<15} {high:>8}  {label:<6} {figure:11.3f} "
                  f"{inside:8.3f}  {said}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
