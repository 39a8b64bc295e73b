"""Accuracy and time of the alignment that finds its own band, side by side.

    python benchmarks/multiscale.py            # every case, 1 to 30 minutes
    python benchmarks/multiscale.py --quick    # the 1-minute cases only

Speech is made with espeak-ng (pseudo-words in sentences, seeded) and a copy
is re-timed with sox, piece by piece at known tempo factors (some with a
long pause inserted or removed, one trimmed to a part of the narration), so
the true time map is known: within a piece of the original, time runs
1 / factor as fast in the copy. Both become velkalign's features (100
frames per second, 13 MFCCs), which every contender aligns; the features
are computed once and not timed.

Contenders (each in a child process of its own, pinned to one core, on the
same features):
  multiscale      velkalign's default: the band found by the multiscale
                  alignment (no margin)
  fixed-Ns        velk's fixed band of margin N seconds (velkalign's delta for it),
                  today's default being 1 s; each is checked for the
                  warning that a too-narrow band must give
  full            velk over the whole n x m matrix (delta = m): the exact
                  optimum, where it fits (n * m up to --full-cells)
  mrmsdtw         synctoolbox's memory-restricted multiscale DTW on the same
                  MFCCs as its "chroma" features, normalised to unit length
                  (so its cost of a cell is the cosine distance; no onset
                  features), at their frame rate, with its default settings
  mrmsdtw-open    the same with its memory restriction lifted
                  (threshold_rec 1e8): its default limit on the area between
                  two coarse path points cuts off drifts of seconds
  fastdtw         fastdtw with radius 1 (its default) and scipy's cosine
                  distance as its dist: the same cost of a cell, called from
                  Python for every cell
  linmdtw         linmdtw's exact linear-memory DTW; it only knows the
                  Euclidean distance, so it gets unit-length frames, whose
                  distance is sqrt(2 x cosine distance): not the same cost,
                  so its path is not compared with the optimum cell for cell
Peers come from benchmarks/requirements.txt (linmdtw as said there); the
speech needs espeak-ng and sox (apt-get install espeak-ng sox). Peers that
are not installed are skipped; a peer whose run would exceed
--timeout (estimated from its smaller cases) is skipped with the reason.

The table: alignment seconds (the best of --rounds runs for velk's
contenders, one run for the peers), its ratio to the fixed 1 s band and to
the multiscale alignment measured in the same run, the mean and largest
error against the true map on voiced frames of the first file (frames
whose RMS is within 30 dB of the file's loudest; frames within 0.5 s of a
pause inserted or a cut, or 1.5 s of a trimmed end, have no single right
answer and are left out), the peak resident memory
of the call beyond its inputs, whether the path equals the full DTW's cell
for cell and its total cost relative to the optimum's, and for fixed bands
whether velkalign warns. Results go to --out (JSON and text).
"""
from __future__ import annotations

import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from machine import cpu_model

HERE = Path(__file__).resolve().parent

# name, minutes, pieces as (share of the narration, tempo factor), edits
# An edit ("pause", at share, seconds) inserts silence into the copy at that
# point of the narration; ("cut", at share, seconds) removes that much of the
# narration from the copy; ("trim", start share, end share) keeps only that
# part of the copy.
CASES = [
    ("1min-3pieces", 1, [(1 / 3, 0.8), (1 / 3, 1.3), (1 / 3, 1.1)], []),
    ("1min-3pieces-b", 1, [(0.3, 1.25), (0.4, 0.8), (0.3, 1.2)], []),
    ("1min-4pieces", 1, [(0.25, 0.75), (0.25, 1.0), (0.25, 1.3), (0.25, 0.9)], []),
    ("1min-pause", 1, [(0.5, 0.85), (0.5, 1.15)], [("pause", 0.4, 3.0)]),
    ("1min-cut", 1, [(0.5, 1.2), (0.5, 0.9)], [("cut", 0.6, 2.5)]),
    ("1min-trimmed", 1, [(1.0, 0.9)], [("trim", 0.1, 0.85)]),
    ("5min-drift", 5, [(0.2, 0.9), (0.3, 1.1), (0.2, 0.85), (0.3, 1.15)], []),
    ("10min-drift", 10, [(0.25, 0.95), (0.25, 1.05), (0.25, 0.93), (0.25, 1.08)], []),
    ("30min-drift", 30, [(0.2, 0.98), (0.3, 1.02), (0.2, 0.97), (0.3, 1.03)],
     [("pause", 0.5, 2.0)]),
]
MARGINS = (1.0, 3.0, 6.0)


# ----------------------------------------------------------------- audio

def narration_text(minutes: float, seed: int) -> str:
    """Sentences of seeded pseudo-words, about `minutes` of speech."""
    rng = random.Random(seed)
    onsets = "p b t d k g m n s z f v l r w y h ch sh th".split()
    nuclei = "a e i o u ai ee oo ar or er ou".split()
    words = ["".join(rng.choice(onsets) + rng.choice(nuclei) for _ in range(rng.randint(1, 3)))
             for _ in range(800)]
    # Pseudo-words of about two syllables, with the pauses of the
    # punctuation: espeak-ng speaks some 145 of them a minute.
    target = int(minutes * 145)
    out, count = [], 0
    while count < target:
        length = rng.randint(4, 12)
        out.append(" ".join(rng.choice(words) for _ in range(length)).capitalize()
                   + rng.choice([".", ".", ",", "?"]))
        count += length
    return " ".join(out)


def run(command: list[str]) -> None:
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def seconds_of(path: Path) -> float:
    import soundfile
    info = soundfile.info(str(path))
    return info.frames / info.samplerate


def silent_middles(path: Path) -> np.ndarray:
    """Middles (seconds) of the narration's pauses of 80 ms or more."""
    import soundfile
    samples, rate = soundfile.read(str(path))
    hop = rate // 100
    frames = samples[: samples.size // hop * hop].reshape(-1, hop)
    level = 10 * np.log10(np.mean(frames ** 2, axis=1) + 1e-20)
    quiet = np.concatenate(([False], level < level.max() - 45.0, [False])).astype(np.int8)
    change = np.flatnonzero(np.diff(quiet))
    begins, ends = change[::2], change[1::2]
    keep = ends - begins >= 8
    return (begins[keep] + ends[keep]) / 2.0 * hop / rate


def make_case(case, work: Path, seed: int):
    """The two WAV files of a case and the true map as breakpoints (narration -> copy).

    Pieces are re-timed with sox's tempo effect, which keeps the pitch; the
    copy's time of a piece's end is the length of what sox produced, so the
    breakpoints hold exactly. Pauses are inserted, and cuts begin, in the
    middle of a pause of the narration, where an editor would make them.
    """
    name, minutes, pieces, edits = case
    work.mkdir(parents=True, exist_ok=True)
    text = work / "text.txt"
    text.write_text(narration_text(minutes, seed))
    first = work / "first.wav"
    run(["espeak-ng", "-v", "en", "-s", "165", "-f", str(text), "-w", str(first)])
    total = seconds_of(first)
    bounds = np.concatenate(([0.0], np.cumsum([share for share, _ in pieces]))) * total
    bounds[-1] = total
    middles = silent_middles(first)
    edit_at = {}
    for edit in edits:
        if edit[0] in ("pause", "cut"):
            at = float(middles[np.argmin(np.abs(middles - edit[1] * total))])
            edit_at[round(at, 3)] = edit
    points = sorted(set(np.round(bounds, 3).tolist()) | set(edit_at))
    segments, src, dst = [], [0.0], [0.0]
    for k in range(len(points) - 1):
        start, end = points[k], points[k + 1]
        edit = edit_at.get(start)
        if edit is not None and edit[0] == "cut":
            start = min(end, start + edit[2])
            src.append(start)
            dst.append(dst[-1])  # the cut part of the narration is not in the copy
        if edit is not None and edit[0] == "pause":
            pause = work / f"pause{k}.wav"
            run(["sox", "-n", "-r", "22050", "-c", "1", "-b", "16", str(pause), "trim", "0",
                 str(edit[2])])
            segments.append(pause)
            src.append(start)
            dst.append(dst[-1] + edit[2])
        piece_index = int(np.searchsorted(bounds, (start + end) / 2, side="right")) - 1
        factor = pieces[min(piece_index, len(pieces) - 1)][1]
        piece = work / f"piece{k}.wav"
        run(["sox", str(first), str(piece), "trim", f"{start:.6f}", f"={end:.6f}",
             "tempo", "-s", f"{factor:g}"])
        segments.append(piece)
        src.append(end)
        dst.append(dst[-1] + seconds_of(piece))
    second = work / "second.wav"
    run(["sox", *map(str, segments), str(second)])
    src_a, dst_a = np.array(src), np.array(dst)
    trims = [e for e in edits if e[0] == "trim"]
    if trims:
        _, lo, hi = trims[0]
        t0, t1 = lo * dst_a[-1], hi * dst_a[-1]
        trimmed = work / "second-trimmed.wav"
        run(["sox", str(second), str(trimmed), "trim", f"{t0:.6f}", f"={t1:.6f}"])
        second = trimmed
        dst_a = dst_a - t0  # the true map of the narration's part that is left
    return first, second, (src_a, dst_a), trims


@dataclass
class Prepared:
    name: str
    directory: Path
    n: int
    m: int
    seconds_a: float
    seconds_b: float


def prepare(case, root: Path, seed: int) -> Prepared:
    """Features, truth and voiced frames of a case, written beside its audio."""
    from velkalign import load_pair

    work = root / case[0]
    first, second, (src, dst), trims = make_case(case, work, seed)
    a, b = load_pair(first, second)
    # The same float64 values for every contender (velkalign's own float32
    # features, widened exactly): each gets the layout it computes in.
    np.save(work / "mfcc1.npy", a.mfcc.astype(np.float64))
    np.save(work / "mfcc2.npy", b.mfcc.astype(np.float64))
    times = np.arange(a.frames) / a.frame_rate
    truth = np.interp(times, src, dst)
    # Voiced: frames of the first file whose RMS is within 30 dB of its loudest.
    import soundfile
    samples, rate = soundfile.read(str(first))
    hop = a.hop_length
    padded = np.pad(samples, (hop, hop))
    rms = np.sqrt(np.array([np.mean(padded[f * hop: f * hop + 2 * hop] ** 2)
                            for f in range(a.frames)]) + 1e-20)
    voiced = 20 * np.log10(rms / rms.max()) > -30.0
    # Frames that fall in a part of the narration the copy does not hold
    # (cut out, or trimmed away) have no true counterpart.
    held = np.ones(a.frames, dtype=bool)
    for k in range(len(src) - 1):
        if dst[k + 1] == dst[k] and src[k + 1] > src[k]:
            held &= ~((times >= src[k]) & (times < src[k + 1]))
    held &= (truth >= 0) & (truth <= b.frames / b.frame_rate)
    # DTW must spend an inserted or removed stretch somewhere near its edit,
    # and maps start to start and end to end, squeezing what a trimmed copy
    # lacks into its first and last moments: frames within 0.5 s of an edit,
    # or 1.5 s of a trimmed end, have no single right answer and are not
    # judged (the same rule as the tests').
    for k in range(len(src) - 1):
        if src[k + 1] == src[k] or dst[k + 1] == dst[k]:
            held &= ~((times > src[k] - 0.5) & (times < src[k + 1] + 0.5))
    if trims:
        held &= (truth >= 1.5) & (truth <= b.frames / b.frame_rate - 1.5)
    np.save(work / "truth.npy", truth)
    np.save(work / "voiced.npy", voiced & held)
    meta = dict(n=a.frames, m=b.frames, seconds_a=a.frames / a.frame_rate,
                seconds_b=b.frames / b.frame_rate, n_mels=a.n_mels, frame_rate=a.frame_rate,
                layout=a.layout(), durations=[a.duration, b.duration])
    (work / "meta.json").write_text(json.dumps(meta))
    return Prepared(case[0], work, a.frames, b.frames, meta["seconds_a"], meta["seconds_b"])


# ----------------------------------------------------------- contenders

def child(contender: str, directory: Path, out: Path) -> None:
    """Runs one contender once in this process and writes its path and figures."""
    a = np.load(directory / "mfcc1.npy")
    b = np.load(directory / "mfcc2.npy")
    n, m = a.shape[1], b.shape[1]
    prepare_call = CONTENDERS[contender]
    frame_rate = json.loads((directory / "meta.json").read_text())["frame_rate"]
    call = prepare_call(a, b, frame_rate)  # imports, conversions and warm-ups, untimed
    import gc
    gc.collect()
    base = rss_bytes()
    reset_peak()
    started = time.perf_counter()
    path = call()
    seconds = time.perf_counter() - started
    peak = peak_bytes()
    path = np.asarray(path, dtype=np.int64).reshape(-1, 2)
    np.save(out.with_suffix(".npy"), path)
    out.write_text(json.dumps(dict(seconds=seconds, peak_mb=max(0, peak - base) / 2**20,
                                   n=n, m=m)))


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak() -> None:
    """Restarts the high-water mark of the resident memory (where the kernel allows)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def peak_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _velk_multiscale(a, b, frame_rate):
    from velkalign.alignment.multiscale import align_multiscale
    align_multiscale(a[:, :400], b[:, :400])
    return lambda: align_multiscale(a, b).path


def _velk_fixed(margin):
    def prepare_call(a, b, frame_rate):
        import velk
        from velkalign.alignment.align import margin_to_delta
        delta = margin_to_delta(margin, frame_rate)
        return lambda: velk.compute_best_path(a, b, delta)
    return prepare_call


def _velk_full(a, b, frame_rate):
    import velk
    return lambda: velk.compute_best_path(a, b, b.shape[1])


def _mrmsdtw_with(**options):
    def prepare_call(a, b, frame_rate):
        import warnings
        from synctoolbox.dtw.mrmsdtw import sync_via_mrmsdtw
        warnings.filterwarnings("ignore")
        rate = int(round(frame_rate))

        def call(x, y):
            return sync_via_mrmsdtw(f_chroma1=x, f_chroma2=y, input_feature_rate=rate,
                                    normalize_chroma=True, verbose=False, **options).T
        call(a[:, :3000], b[:, :3000])  # compiles its kernels
        return lambda: call(a, b)
    return prepare_call


def _fastdtw(a, b, frame_rate):
    from fastdtw import fastdtw
    from scipy.spatial.distance import cosine
    x, y = np.ascontiguousarray(a.T), np.ascontiguousarray(b.T)
    return lambda: fastdtw(x, y, radius=1, dist=cosine)[1]


def _linmdtw(a, b, frame_rate):
    import linmdtw
    # float32, as it computes (it would convert them itself, with a warning)
    x = np.ascontiguousarray((a / np.linalg.norm(a, axis=0)).T, dtype=np.float32)
    y = np.ascontiguousarray((b / np.linalg.norm(b, axis=0)).T, dtype=np.float32)
    linmdtw.linmdtw(x[:300], y[:300], do_gpu=False)
    return lambda: linmdtw.linmdtw(x, y, do_gpu=False)[1]


CONTENDERS = {
    "multiscale": _velk_multiscale,
    **{f"fixed-{margin:g}s": _velk_fixed(margin) for margin in MARGINS},
    "full": _velk_full,
    "mrmsdtw": _mrmsdtw_with(),
    "mrmsdtw-open": _mrmsdtw_with(threshold_rec=10**8),
    "fastdtw": _fastdtw,
    "linmdtw": _linmdtw,
}
VELK = ("multiscale", *(f"fixed-{margin:g}s" for margin in MARGINS), "full")
PEERS = {"mrmsdtw": "synctoolbox", "mrmsdtw-open": "synctoolbox", "fastdtw": "fastdtw",
         "linmdtw": "linmdtw"}
# Cells (or frames, for the linear ones) per second each peer manages,
# measured on the smaller cases; None until then.
SCALING = {"mrmsdtw": "frames", "mrmsdtw-open": "frames", "fastdtw": "frames",
           "linmdtw": "cells"}
# Without its memory restriction mrmsdtw's memory grows with n x m (over
# 600 MB for a 1-minute pair): it runs only up to this many cells.
OPEN_MRMSDTW_CELLS = 1e8


def installed(module: str) -> bool:
    import importlib.util
    return importlib.util.find_spec(module) is not None


def run_child(contender: str, prepared: Prepared, core: int, timeout: float, scratch: Path):
    out = scratch / f"{prepared.name}-{contender}.json"
    command = [sys.executable, __file__, "--child", contender, str(prepared.directory), str(out)]
    if shutil.which("taskset"):
        command = ["taskset", "-c", str(core), *command]
    try:
        subprocess.run(command, check=True, timeout=timeout, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:g} s"
    except subprocess.CalledProcessError as error:
        tail = error.stderr.decode(errors="replace").strip().splitlines()[-1:]
        return None, "failed: " + (tail[0] if tail else f"exit {error.returncode}")
    figures = json.loads(out.read_text())
    figures["path"] = np.load(out.with_suffix(".npy"))
    return figures, None


# ------------------------------------------------------------- scoring

def cosine_cost(a, b, path):
    x, y = a[:, path[:, 0]], b[:, path[:, 1]]
    return float(np.sum(1.0 - np.einsum("kp,kp->p", x, y)
                        / (np.linalg.norm(y, axis=0) * np.linalg.norm(x, axis=0))))


def errors_ms(path, truth, voiced, n, frame_rate):
    rows = path[:, 0]
    counts = np.bincount(rows, minlength=n)
    found = np.bincount(rows, weights=path[:, 1].astype(float), minlength=n) / np.maximum(counts, 1)
    error = np.abs(found / frame_rate - truth)[voiced] * 1000.0
    return float(np.mean(error)), float(np.max(error))


def fixed_band_warning(a, b, meta, margin):
    """Whether velkalign warns about this fixed band, as it does for a user."""
    from velkalign import Features, align_features
    layout = meta["layout"]
    features = [Features(mfcc=x, sample_rate=layout["sample_rate"],
                         hop_length=layout["hop_length"], win_length=layout["win_length"],
                         n_fft=layout["n_fft"], n_mels=layout["n_mels"], duration=duration)
                for x, duration in zip((a, b), meta["durations"])]
    alignment = align_features(*features, margin_seconds=margin)
    return any("too narrow" in w for w in alignment.warnings)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=3, metavar=("CONTENDER", "CASE_DIR", "OUT"),
                        help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="the 1-minute cases only")
    parser.add_argument("--cases", help="comma-separated case names")
    parser.add_argument("--rounds", type=int, default=3, help="runs of velk's contenders (3)")
    parser.add_argument("--core", type=int, default=2, help="core to pin the children to (2)")
    parser.add_argument("--timeout", type=float, default=600.0,
                        help="seconds one peer's run may take (600)")
    parser.add_argument("--full-cells", type=float, default=6e8,
                        help="largest n * m for the full DTW (6e8: a 5-minute pair)")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--work", help="keep the audio and features in this folder")
    parser.add_argument("--out", default=str(HERE / "results"), help="results folder")
    args = parser.parse_args()
    if args.child:
        child(args.child[0], Path(args.child[1]), Path(args.child[2]))
        return 0
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            print(f"{tool} is needed to make the speech (apt-get install espeak-ng sox)")
            return 2
    cases = [c for c in CASES if not args.quick or c[1] == 1]
    if args.cases:
        wanted = set(args.cases.split(","))
        cases = [c for c in cases if c[0] in wanted]
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="velk-ms-"))
    scratch = work / "runs"
    scratch.mkdir(parents=True, exist_ok=True)
    peers = {name: installed(module) for name, module in PEERS.items()}
    speed: dict[str, float] = {}
    rows = []
    header = (f"{'case':<16} {'contender':<12} {'seconds':>9} {'/fixed1s':>8} {'/multi':>8} "
              f"{'mean ms':>8} {'max ms':>8} {'peak MB':>8} {'=full':>6} {'cost':>9} "
              f"{'warned':>6}")
    lines = [cpu_model(), header]
    print(lines[0], flush=True)
    print(header, flush=True)
    for case in cases:
        prepared = prepare(case, work, args.seed)
        a = np.load(prepared.directory / "mfcc1.npy")
        b = np.load(prepared.directory / "mfcc2.npy")
        truth = np.load(prepared.directory / "truth.npy")
        voiced = np.load(prepared.directory / "voiced.npy")
        meta = json.loads((prepared.directory / "meta.json").read_text())
        frame_rate = meta["frame_rate"]
        n, m = prepared.n, prepared.m
        velk_names = [c for c in VELK if c != "full" or n * m <= args.full_cells]
        results: dict[str, dict] = {}
        notes: dict[str, str] = {}
        if n * m > args.full_cells:
            notes["full"] = f"skipped: {n} x {m} cells above --full-cells"
        # velk's contenders in rounds, in turns, so a drifting machine slows all alike.
        for _ in range(args.rounds):
            for name in velk_names:
                figures, problem = run_child(name, prepared, args.core, args.timeout * 4, scratch)
                if problem:
                    notes[name] = problem
                    continue
                best = results.get(name)
                if best is None or figures["seconds"] < best["seconds"]:
                    results[name] = figures
        for name, present in peers.items():
            if not present:
                notes[name] = f"skipped: {PEERS[name]} is not installed"
                continue
            if name == "mrmsdtw-open" and n * m > OPEN_MRMSDTW_CELLS:
                notes[name] = (f"skipped: {n} x {m} cells; its memory grows with n x m "
                               "(over 600 MB for a 1-minute pair)")
                continue
            size = n * m if SCALING[name] == "cells" else n + m
            if name in speed and size / speed[name] > args.timeout:
                notes[name] = (f"skipped: about {size / speed[name]:.0f} s expected "
                               f"(from the smaller cases), above --timeout")
                continue
            figures, problem = run_child(name, prepared, args.core, args.timeout, scratch)
            if problem:
                notes[name] = problem
                continue
            results[name] = figures
            speed[name] = min(speed.get(name, float("inf")), size / figures["seconds"])
        optimum = results.get("full")
        optimum_cost = cosine_cost(a, b, optimum["path"]) if optimum else None
        reference = results.get("fixed-1s", {}).get("seconds")
        multi = results.get("multiscale", {}).get("seconds")
        record = dict(case=prepared.name, n=n, m=m, seconds_a=prepared.seconds_a,
                      seconds_b=prepared.seconds_b,
                      max_true_drift_s=float(np.max(np.abs(truth - np.arange(n) / frame_rate
                                                           * (m / n)))),
                      contenders={})
        for name in CONTENDERS:
            if name not in results:
                if name in notes:
                    record["contenders"][name] = dict(note=notes[name])
                    line = f"{prepared.name:<16} {name:<12} {notes[name]}"
                    lines.append(line)
                    print(line, flush=True)
                continue
            figures = results[name]
            path = figures["path"]
            mean_ms, max_ms = errors_ms(path, truth, voiced, n, frame_rate)
            entry = dict(seconds=figures["seconds"], peak_mb=figures["peak_mb"],
                         mean_error_ms=mean_ms, max_error_ms=max_ms)
            if reference:
                entry["ratio_to_fixed_1s"] = figures["seconds"] / reference
            if multi:
                entry["ratio_to_multiscale"] = figures["seconds"] / multi
            if optimum is not None and name != "linmdtw":
                entry["equal_to_full"] = bool(path.shape == optimum["path"].shape
                                              and (path == optimum["path"]).all())
                entry["cost_vs_full"] = cosine_cost(a, b, path) / optimum_cost - 1.0
            if name.startswith("fixed-"):
                margin = float(name[6:-1])
                entry["too_narrow"] = margin < record["max_true_drift_s"]
                entry["warned"] = fixed_band_warning(a, b, meta, margin)
            record["contenders"][name] = entry
            line = (f"{prepared.name:<16} {name:<12} {entry['seconds']:>9.3f} "
                    f"{entry.get('ratio_to_fixed_1s', float('nan')):>8.2f} "
                    f"{entry.get('ratio_to_multiscale', float('nan')):>8.2f} "
                    f"{mean_ms:>8.1f} {max_ms:>8.1f} {entry['peak_mb']:>8.1f} "
                    f"{str(entry.get('equal_to_full', '-')):>6} "
                    f"{entry.get('cost_vs_full', float('nan')):>+9.2%} "
                    f"{str(entry.get('warned', '-')):>6}")
            lines.append(line)
            print(line, flush=True)
        record["max_true_drift_s"] = round(record["max_true_drift_s"], 3)
        rows.append(record)
        lines.append(f"{prepared.name:<16} ({n} x {m} frames, true drift from the "
                     f"proportional diagonal up to {record['max_true_drift_s']:.2f} s)")
        print(lines[-1], flush=True)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    tag = "multiscale-quick" if args.quick else "multiscale"
    command = "python benchmarks/multiscale.py" + (" --quick" if args.quick else "")
    (out / f"{tag}.json").write_text(json.dumps(dict(cpu=cpu_model(), command=command,
                                                     rounds=args.rounds, cases=rows), indent=1))
    (out / f"{tag}.txt").write_text("\n".join([command, *lines]) + "\n")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
