"""Side-by-side timing of velk, its plain scalar build and other DTW packages.

    python benchmarks/bench.py            # every case (several minutes)
    python benchmarks/bench.py --quick    # a smoke run of a few seconds

Cases run from short calls (n = 100, delta = 10, and n = 500, delta = 50,
timed as runs of many calls in one child) to an hour of audio at 25 frames a
second. Every table is headed by the processor's /proc/cpuinfo model line.

Every contender runs in a child process of its own, pinned to one core, on
the same seeded MFCC inputs (13 coefficients; the second wave is a
time-stretched noisy copy of the first). Each one runs several times, in
rounds: every contender's child runs once per round, in turns, so that a
machine whose speed drifts slows all of them alike. The
table gives the fastest and the median run, nanoseconds per band cell
(n * delta, the work velk does), the ratio of every entry's time to velk's
one-shot call measured in the same run, and the peak resident memory of the
call beyond its inputs (and, for velk's one-shot call, beyond the returned
list as well), read from the child's own high-water mark.

Contenders:
  velk           compute_best_path, and each stage call chained
  velk-scalar    the same calls on the plain scalar build of the core
                 (VELK_SCALAR_ONLY), built by this script into its results
                 folder: the reference for every optimisation, the
                 straightforward build of the loops
  velk-scalar-variant
                 the same calls on velk with its plain loops forced
                 (VELK_VARIANT=scalar)
  variant-*      the core's stages under each variant, forced through the
                 core test library (VELK_TEST_HOOKS), on raw buffers: the
                 cost kernel, the accumulation, the one-shot pass that keeps
                 the matrix ("fused") and, where the one-shot call keeps
                 moves instead, that pass ("pass"); each case ends with
                 their table, the fastest variant of every stage marked
                 and the variant this processor gets automatically named
  dtaidistance   its C windowed warping path over unit-normalised frames
                 (frames as rows; on unit vectors the squared Euclidean
                 distance is twice the cosine distance, so the work per cell
                 is the same), with a window that covers velk's band
  librosa        sequence.dtw with the cosine metric and a band
  tslearn        dtw_path with a Sakoe-Chiba radius of delta / 2
Peers that are not installed, or whose full n x m matrices would not fit in
the memory budget, are skipped with the reason. Install them with
    pip install -r benchmarks/requirements.txt

Figures go to bench-results/ (JSON, CSV and a PNG of time against n * delta).
"""
from __future__ import annotations

import argparse
import csv
import hashlib
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
L = 13

FULL_CASES = [
    # (name, n, m, delta, contenders[, calls]): a case with calls times
    # each run as that many calls in a row and gives the time of one, for
    # calls too short to time alone (aligning sentence by sentence makes
    # many such calls).
    ("100", 100, 100, 10, "all", 200),
    ("500", 500, 500, 50, "all", 20),
    ("2k", 2_000, 2_000, 200, "all"),
    ("20k", 20_000, 20_000, 2_000, "all"),
    ("30k-45k", 30_000, 45_000, 2_000, "all"),
    ("hour", 90_000, 90_000, 1_500, "velk+dtaidistance"),
]
QUICK_CASES = [
    ("quick-short", 100, 100, 10, "all", 20),
    ("quick-a", 600, 600, 60, "all"),
    ("quick-b", 1_500, 2_200, 150, "all"),
]
PEERS = ("dtaidistance", "librosa", "tslearn")


# ---------------------------------------------------------------------------
# Inputs and measurements inside a child


def make_inputs(n, m, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    mfcc1 = rng.standard_normal((L, n))
    # The second wave replays the first at a slowly varying speed.
    t = np.linspace(0.0, 1.0, m)
    warp = t + 0.02 * np.sin(2 * np.pi * 3 * t)
    source = np.clip(np.round(warp * (n - 1)), 0, n - 1).astype(np.int64)
    mfcc2 = mfcc1[:, source] + 0.1 * rng.standard_normal((L, m))
    return np.ascontiguousarray(mfcc1), np.ascontiguousarray(mfcc2)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    """Restart the high-water mark; False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measure(call, reps, calls=1):
    """Times of reps runs of calls calls each, per call; peak memory beyond
    the state before the first call, and beyond what the last call's result
    still holds after it."""
    import gc

    times, peaks = [], []
    for _ in range(reps):
        gc.collect()
        before = rss_bytes()
        reset_peak()
        start = time.perf_counter()
        for _ in range(calls - 1):
            call()
        result = call()
        elapsed = (time.perf_counter() - start) / calls
        peak = peak_bytes()
        held = max(0, rss_bytes() - before)
        del result
        times.append(elapsed)
        peaks.append((max(0, peak - before), held))
    beyond = max(p for p, _ in peaks)
    beyond_result = max(p - h for p, h in peaks)
    return {"times": times, "peak_beyond_inputs": beyond,
            "peak_beyond_inputs_and_result": beyond_result}


def child_velk(job):
    if job.get("module_dir"):
        sys.path.insert(0, job["module_dir"])
    import velk

    if job.get("module_dir"):
        assert Path(velk.__file__).parent == Path(job["module_dir"]), velk.__file__
    mfcc1, mfcc2 = make_inputs(job["n"], job["m"])
    delta, reps, calls = job["delta"], job["reps"], job["calls"]
    out = {"module": velk.__file__}
    out["one-shot"] = measure(lambda: velk.compute_best_path(mfcc1, mfcc2, delta), reps, calls)

    stage_times = {"cost": [], "accumulate": [], "path": [], "chained": []}
    chain_peak = 0
    for _ in range(reps):
        before = rss_bytes()
        reset_peak()
        spent = [0.0, 0.0, 0.0]
        for _ in range(calls):
            t0 = time.perf_counter()
            cost, centers = velk.compute_cost_matrix_step(mfcc1, mfcc2, delta)
            t1 = time.perf_counter()
            acc = velk.compute_accumulated_cost_matrix_step(cost, centers)
            t2 = time.perf_counter()
            path = velk.compute_best_path_step(acc, centers)
            t3 = time.perf_counter()
            spent[0] += t1 - t0
            spent[1] += t2 - t1
            spent[2] += t3 - t2
            del cost, centers, acc, path
        chain_peak = max(chain_peak, peak_bytes() - before)
        stage_times["cost"].append(spent[0] / calls)
        stage_times["accumulate"].append(spent[1] / calls)
        stage_times["path"].append(spent[2] / calls)
        stage_times["chained"].append(sum(spent) / calls)
    out["stages"] = stage_times
    out["chained_peak_beyond_inputs"] = chain_peak
    # What a fresh n x delta matrix of doubles costs before anything is
    # computed in it: NumPy's allocation and one write per 4 KiB page, so
    # the kernel provides and zeroes every page. Each stage call returns
    # such a matrix; the scalar build's children measure the same.
    import numpy as np

    def fresh_matrix():
        matrix = np.empty((job["n"], delta))
        matrix.reshape(-1)[::512] = 0.0
        return None

    out["fresh"] = measure(fresh_matrix, reps, calls)["times"]
    return out


def child_variants(job):
    """The core's stages on raw buffers under every variant the processor has."""
    import ctypes

    import numpy as np

    lib = ctypes.CDLL(job["core_library"])
    dp, up = ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_uint32)
    mfcc1, mfcc2 = make_inputs(job["n"], job["m"])
    n, m, delta, reps, calls = job["n"], job["m"], job["delta"], job["reps"], job["calls"]
    cost = np.ones((n, delta))   # touched once here: these figures leave
    acc = np.ones((n, delta))    # page faults out, unlike the module calls
    centers = np.zeros(n, dtype=np.uint32)
    a, b = mfcc1.ctypes.data_as(dp), mfcc2.ctypes.data_as(dp)
    c, s, o = cost.ctypes.data_as(dp), centers.ctypes.data_as(up), acc.ctypes.data_as(dp)
    packed = np.zeros((n, (delta + 3) // 4), dtype=np.uint8)
    pk = packed.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))
    moves_pay = lib.velk_testing_moves_pay(n, delta) != 0
    results = {}
    lib.velk_testing_force_variant.argtypes = [ctypes.c_char_p]
    lib.velk_testing_variant_name.restype = ctypes.c_char_p
    names = []
    while (name := lib.velk_testing_variant_name(len(names))) is not None:
        names.append(name.decode())
    for name in names:
        if lib.velk_testing_force_variant(name.encode()) != 0:
            continue
        times = {"cost": [], "accumulate": [], "fused": [], "pass": []}
        for _ in range(reps):
            t0 = time.perf_counter()
            for _ in range(calls):
                lib._compute_cost_matrix(a, b, delta, c, s, n, m, L)
            t1 = time.perf_counter()
            for _ in range(calls):
                lib._compute_accumulated_cost_matrix(c, s, n, delta, o)
            t2 = time.perf_counter()
            for _ in range(calls):
                lib._velk_cost_and_accumulate(a, b, delta, c, s, n, m, L)
            t3 = time.perf_counter()
            times["cost"].append((t1 - t0) / calls)
            times["accumulate"].append((t2 - t1) / calls)
            times["fused"].append((t3 - t2) / calls)
            if moves_pay:
                t4 = time.perf_counter()
                for _ in range(calls):
                    lib.velk_testing_cost_accumulate_packed_moves(a, b, delta, pk, s, n, m, L)
                times["pass"].append((time.perf_counter() - t4) / calls)
        if not moves_pay:
            del times["pass"]
        results[name] = times
    lib.velk_testing_force_variant(None)
    if hasattr(lib, "velk_testing_automatic_variant"):
        lib.velk_testing_automatic_variant.restype = ctypes.c_char_p
        results["automatic"] = lib.velk_testing_automatic_variant().decode()
    return results


def unit_rows(mfcc):
    import numpy as np

    return np.ascontiguousarray((mfcc / np.linalg.norm(mfcc, axis=0)).T)


def child_peer(job):
    mfcc1, mfcc2 = make_inputs(job["n"], job["m"])
    n, m, delta, reps, calls = job["n"], job["m"], job["delta"], job["reps"], job["calls"]
    peer = job["peer"]
    if peer == "dtaidistance":
        from dtaidistance import dtw_ndim

        s1, s2 = unit_rows(mfcc1), unit_rows(mfcc2)
        window = delta // 2 + 1
        call = lambda: dtw_ndim.warping_path(s1, s2, window=window, use_c=True)  # noqa: E731
    elif peer == "librosa":
        import librosa

        band_rad = (delta / 2) / min(n, m)
        # Compiles its kernels outside the timed calls.
        librosa.sequence.dtw(X=mfcc1[:, :50], Y=mfcc2[:, :50], metric="cosine",
                             global_constraints=True, band_rad=0.2)
        call = lambda: librosa.sequence.dtw(  # noqa: E731
            X=mfcc1, Y=mfcc2, metric="cosine", global_constraints=True, band_rad=band_rad)
    elif peer == "tslearn":
        from tslearn.metrics import dtw_path

        s1, s2 = unit_rows(mfcc1), unit_rows(mfcc2)
        call = lambda: dtw_path(  # noqa: E731
            s1, s2, global_constraint="sakoe_chiba", sakoe_chiba_radius=delta // 2)
        call_small = lambda: dtw_path(s1[:50], s2[:50], global_constraint="sakoe_chiba",  # noqa: E731
                                      sakoe_chiba_radius=5)
        call_small()  # compiles its kernels outside the timed calls
    else:
        raise ValueError(peer)
    return {"one-shot": measure(call, reps, calls)}


def warm_memory(nbytes):
    """Touch and free nbytes once. On a virtual machine the first touch of
    memory the guest has never used costs far more than a page fault (the
    host backs it then); every contender should meet the same, ordinary
    fresh pages, whoever happens to run first."""
    import numpy as np

    block = np.ones(max(1, nbytes // 8))
    del block


def child_main(job):
    try:
        os.sched_setaffinity(0, {job["cpu"]})
    except (AttributeError, OSError):
        pass
    warm_memory(3 * job["n"] * job["delta"] * 8)
    kind = job["kind"]
    if kind == "velk":
        result = child_velk(job)
    elif kind == "variants":
        result = child_variants(job)
    else:
        result = child_peer(job)
    print("RESULT " + json.dumps(result))


# ---------------------------------------------------------------------------
# The parent: builds, children, table, files


def sources_digest():
    h = hashlib.sha256()
    for p in sorted((REPO / "src").rglob("*")) + [REPO / "CMakeLists.txt", REPO / "pyproject.toml"]:
        if p.is_file():
            h.update(p.relative_to(REPO).as_posix().encode())
            h.update(p.read_bytes())
    return h.hexdigest()


def cached_build(folder: Path, build, what):
    """Run build() into folder unless the same sources built it last time."""
    stamp = folder / "sources.sha256"
    digest = sources_digest()
    if stamp.exists() and stamp.read_text() == digest:
        return
    print(f"building {what} ...", flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    build()
    stamp.write_text(digest)


def build_scalar_module(out: Path) -> Path:
    target = out / "scalar-velk"

    def build():
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps",
                        "--target", str(target / "module"),
                        "-C", "cmake.define.VELK_SCALAR_ONLY=ON",
                        "-C", f"build-dir={target / 'build'}", str(REPO)], check=True)

    cached_build(target, build, "the plain scalar build of velk")
    return target / "module"


def build_core_library(out: Path) -> Path | None:
    cmake = shutil.which("cmake")
    if cmake is None:
        return None
    target = out / "core-testing"

    def build():
        configure = [cmake, "-S", str(REPO), "-B", str(target), "-DVELK_TEST_HOOKS=ON",
                     "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([cmake, "--build", str(target), "--target", "velk_core_testing"],
                       check=True, stdout=subprocess.DEVNULL)

    cached_build(target, build, "the core test library")
    return target / "libvelk_core_testing.so"


def run_child(job, timeout):
    env = dict(os.environ)
    # A fixed mmap threshold: every large block is fresh memory from the
    # kernel, as for a new process, and its peak shows in the high-water mark.
    # Not for runs of many short calls: there the fixed threshold also fixes
    # the trim threshold, so the allocator hands every call's matrix back to
    # the kernel and faults it in anew (about 90 us of a 450 us call at
    # n = 500, delta = 50); a program that aligns sentence by sentence keeps
    # the allocator's own adaptive thresholds, which reuse that memory.
    if job.get("calls", 1) == 1:
        env["MALLOC_MMAP_THRESHOLD_"] = str(1 << 20)
    # One core for everyone: no helper threads in NumPy's BLAS or in peers.
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                "NUMBA_NUM_THREADS"):
        env[var] = "1"
    env.update(job.get("env", {}))
    done = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)],
                          capture_output=True, text=True, env=env, timeout=timeout)
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"{job['kind']} {job.get('peer', '')} failed:\n"
                       f"{done.stdout[-2000:]}\n{done.stderr[-4000:]}")


def merge_runs(runs):
    """One result from several children's: times joined, peaks the largest."""
    first = runs[0]
    if isinstance(first, dict):
        return {key: merge_runs([run[key] for run in runs]) for key in first}
    if isinstance(first, list):
        return [value for run in runs for value in run]
    if isinstance(first, (int, float)) and not isinstance(first, bool):
        return max(runs)
    return first


def peer_skip_reason(peer, n, m, budget):
    try:
        __import__(peer)
    except ImportError:
        return "not installed (pip install -r benchmarks/requirements.txt)"
    full = {"librosa": 24, "tslearn": 17}.get(peer)  # bytes per cell of n x m
    if full is not None and n * m * full > budget:
        return f"its full {n} x {m} matrices need ~{n * m * full / 2**30:.0f} GiB"
    return None


def machine():
    info = {"python": sys.version.split()[0], "platform": platform.platform(),
            "cores": os.cpu_count()}
    try:
        cpuinfo = Path("/proc/cpuinfo").read_text()
        for line in cpuinfo.splitlines():
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                info["model_line"] = " ".join(line.split())
                break
        for key in ("vendor_id", "cpu family", "model"):
            found = next((l for l in cpuinfo.splitlines()
                          if l.split(":", 1)[0].strip() == key), None)
            if found is not None:
                info[key.replace(" ", "_")] = found.split(":", 1)[1].strip()
        flags = next(l for l in cpuinfo.splitlines() if l.startswith("flags")).split()
        info["simd"] = [f for f in ("sse2", "avx2", "fma", "avx512f", "avx512dq",
                                    "avx512bw", "avx512vl") if f in flags]
        thp = Path("/sys/kernel/mm/transparent_hugepage/enabled")
        if thp.exists():
            info["transparent_huge_pages"] = thp.read_text().strip()
        mem = Path("/proc/meminfo").read_text().split("\n")[0].split()
        info["memory_gib"] = round(int(mem[1]) / 2**20, 1)
    except (OSError, StopIteration, IndexError):
        pass
    import numpy

    info["numpy"] = numpy.__version__
    return info


def fmt_bytes(b):
    return f"{b / 2**20:8.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="tiny cases, a few seconds")
    ap.add_argument("--reps", type=int, default=None, help="runs per contender and round")
    ap.add_argument("--rounds", type=int, default=None,
                    help="children per contender, run in turns with the others")
    ap.add_argument("--cases", default=None, help="comma-separated case names")
    ap.add_argument("--out", default=str(REPO / "bench-results"), help="results folder")
    ap.add_argument("--cpu", type=int, default=None, help="core to pin the children to")
    ap.add_argument("--memory-budget-gib", type=float, default=8.0,
                    help="skip peers whose full matrices need more")
    ap.add_argument("--no-variants", action="store_true", help="skip the per-variant figures")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child is not None:
        child_main(json.loads(args.child))
        return

    cases = QUICK_CASES if args.quick else FULL_CASES
    if args.cases:
        wanted = set(args.cases.split(","))
        cases = [c for c in cases if c[0] in wanted]
    reps = args.reps or (2 if args.quick else 3)
    rounds = args.rounds or (1 if args.quick else 2)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    cpu = args.cpu
    if cpu is None:
        allowed = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else [0]
        cpu = allowed[len(allowed) // 2]
    budget = args.memory_budget_gib * 2**30

    import velk

    scalar_dir = build_scalar_module(out)
    core_library = None if args.no_variants else build_core_library(out)
    info = machine()
    print(f"machine: {info.get('cpu', '?')} ({info.get('vendor_id', '?')}, family "
          f"{info.get('cpu_family', '?')}, model {info.get('model', '?')}), {info.get('cores')} cores, "
          f"{info.get('memory_gib', '?')} GiB, SIMD {' '.join(info.get('simd', []))}, "
          f"THP {info.get('transparent_huge_pages', '?')}")
    print(f"velk: {velk.__file__}\nscalar build: {scalar_dir}\nchildren pinned to core {cpu}, "
          f"{rounds} round(s) of {reps} runs each, contenders in turns\n")

    report = {"machine": info, "reps": reps, "rounds": rounds, "cases": []}
    for name, n, m, delta, who, *more in cases:
        calls = more[0] if more else 1
        cells = n * delta
        matrix = cells * 8
        # Runs of short calls are cheap: five times the runs, so that the
        # fastest of them has more chances to miss other programs' load.
        case_reps = reps if calls == 1 else 5 * reps
        base = {"n": n, "m": m, "delta": delta, "reps": case_reps, "cpu": cpu, "calls": calls}
        timeout = 3600
        case = {"name": name, "n": n, "m": m, "delta": delta, "cells": cells, "calls": calls,
                "entries": {}, "skipped": {}}
        # Every contender's child, in turns: all of them run once per round,
        # so that a machine whose speed drifts over minutes (a shared virtual
        # machine) slows every contender alike, not whichever ran last.
        jobs = {"velk": {**base, "kind": "velk"},
                "velk-scalar": {**base, "kind": "velk", "module_dir": str(scalar_dir)},
                "velk-scalar-variant": {**base, "kind": "velk",
                                        "env": {"VELK_VARIANT": "scalar"}}}
        if core_library is not None:
            jobs["variants"] = {**base, "kind": "variants", "core_library": str(core_library)}
        for peer in PEERS:
            if who != "all" and peer not in who:
                case["skipped"][peer] = "not run on this case"
                continue
            reason = peer_skip_reason(peer, n, m, budget)
            if reason:
                case["skipped"][peer] = reason
                continue
            jobs[peer] = {**base, "kind": "peer", "peer": peer}
        runs = {key: [] for key in jobs}
        for _ in range(rounds):
            for key, job in jobs.items():
                if key in case["skipped"]:
                    continue
                try:
                    runs[key].append(run_child(job, timeout))
                except (RuntimeError, subprocess.TimeoutExpired) as err:
                    if key not in PEERS:
                        raise
                    case["skipped"][key] = (
                        f"failed: {str(err).strip().splitlines()[-1][:200]}")
        merged = {key: merge_runs(found) for key, found in runs.items()
                  if found and key not in case["skipped"]}
        for label in ("velk", "velk-scalar", "velk-scalar-variant"):
            run = merged[label]
            case["entries"][f"{label} compute_best_path"] = {
                "times": run["one-shot"]["times"],
                "peak": run["one-shot"]["peak_beyond_inputs"],
                "peak_beyond_result": run["one-shot"]["peak_beyond_inputs_and_result"]}
            for stage in ("cost", "accumulate", "path", "chained"):
                entry = {"times": run["stages"][stage]}
                if stage == "chained":
                    entry["peak"] = run["chained_peak_beyond_inputs"]
                case["entries"][f"{label} stages: {stage}"] = entry
            case["entries"][f"{label} child: fresh matrix, page faults alone"] = {
                "times": run["fresh"]}
        automatic = merged.get("variants", {}).pop("automatic", None)
        case["automatic_variant"] = automatic
        for variant, stages in merged.get("variants", {}).items():
            for stage, times in stages.items():
                case["entries"][f"variant-{variant} {stage} (core, touched memory)"] = {
                    "times": times}
        for peer in PEERS:
            if peer in merged:
                case["entries"][peer] = {"times": merged[peer]["one-shot"]["times"],
                                         "peak": merged[peer]["one-shot"]["peak_beyond_inputs"]}
        report["cases"].append(case)

        reference = min(case["entries"]["velk compute_best_path"]["times"])
        print(f"== {name}: n = {n}, m = {m}, delta = {delta}, n*delta = {cells:,} cells, "
              f"matrix {matrix / 2**20:.0f} MiB"
              + (f"; times per call, runs of {calls} calls" if calls > 1 else ""))
        print(f"cpu: {info.get('model_line', '?')}; children pinned to core {cpu}, "
              f"{rounds} round(s) of {case_reps} runs")
        unit = "s" if calls == 1 else "us"
        scale = 1.0 if calls == 1 else 1e6
        print(f"{'contender':52s} {'min ' + unit:>9s} {'median ' + unit:>9s} {'ns/cell':>8s} "
              f"{'x velk':>8s} {'peak MiB':>9s} {'/matrix':>7s}")
        for label, entry in case["entries"].items():
            t = entry["times"]
            best, med = min(t), statistics.median(t)
            entry.update(min=best, median=med, ns_per_cell=best / cells * 1e9,
                         ratio_to_velk=best / reference)
            peak = entry.get("peak_beyond_result", entry.get("peak"))
            peak_s = fmt_bytes(peak) if peak is not None else " " * 8
            per_matrix = f"{peak / matrix:7.2f}" if peak is not None else ""
            print(f"{label:52s} {best * scale:9.4f} {med * scale:9.4f} {entry['ns_per_cell']:8.2f} "
                  f"{entry['ratio_to_velk']:8.2f} {peak_s:>9s} {per_matrix}")
        for peer, reason in case["skipped"].items():
            print(f"{peer:52s} skipped: {reason}")
        ent = case["entries"]
        print_stage_table(case, automatic)
        sc = min(ent["velk-scalar compute_best_path"]["times"])
        sv = min(ent["velk-scalar-variant compute_best_path"]["times"])
        print(f"-> velk one-shot is {sc / reference:.1f}x faster than the scalar build, "
              f"{sv / reference:.1f}x its scalar variant; "
              f"chained stages {min(ent['velk-scalar stages: chained']['times']) / min(ent['velk stages: chained']['times']):.1f}x"
              + (f"; {min(ent['dtaidistance']['times']) / reference:.1f}x faster than dtaidistance"
                 if "dtaidistance" in ent else "") + "\n", flush=True)

    (out / "bench.json").write_text(json.dumps(report, indent=1))
    with open(out / "bench.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["case", "n", "m", "delta", "contender", "min_s", "median_s", "ns_per_cell",
                    "ratio_to_velk", "peak_mib"])
        for case in report["cases"]:
            for label, e in case["entries"].items():
                peak = e.get("peak_beyond_result", e.get("peak"))
                w.writerow([case["name"], case["n"], case["m"], case["delta"], label,
                            f"{e['min']:.6f}", f"{e['median']:.6f}", f"{e['ns_per_cell']:.3f}",
                            f"{e['ratio_to_velk']:.3f}",
                            "" if peak is None else f"{peak / 2**20:.1f}"])
    plot(report, out / "bench.png")
    print(f"figures: {out / 'bench.json'}, {out / 'bench.csv'}, {out / 'bench.png'}")


def print_stage_table(case, automatic):
    """The core's stages per variant, ns per band cell (fastest run), the
    fastest variant of each stage marked with *."""
    stages = ("cost", "accumulate", "fused", "pass")
    table = {}
    for label, entry in case["entries"].items():
        if label.startswith("variant-"):
            variant, stage = label[len("variant-"):].split(" ")[:2]
            table.setdefault(variant, {})[stage] = entry["ns_per_cell"]
    if not table:
        return
    shown = [s for s in stages if any(s in row for row in table.values())]
    fastest = {s: min((row[s], v) for v, row in table.items() if s in row)[1] for s in shown}
    print(f"core stages per variant, ns/cell on touched memory (* fastest); this processor's "
          f"automatic choice: {automatic or '?'}")
    print(f"{'variant':14s}" + "".join(f"{s:>12s}" for s in shown))
    for variant, row in table.items():
        print(f"{variant:14s}" + "".join(
            f"{row[s]:11.3f}{'*' if fastest[s] == variant else ' '}" for s in shown))


def plot(report, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    shown = ["velk compute_best_path", "velk stages: chained", "velk-scalar compute_best_path",
             "velk-scalar stages: chained", *PEERS]
    fig, ax = plt.subplots(figsize=(7.5, 5))
    for label in shown:
        pts = [(c["cells"], c["entries"][label]["min"]) for c in report["cases"]
               if label in c["entries"]]
        if pts:
            xs, ys = zip(*pts)
            ax.plot(xs, ys, marker="o", label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("band cells n * delta")
    ax.set_ylabel("time of one alignment, s (fastest of the runs)")
    cpu = report["machine"].get("cpu", "")
    ax.set_title(f"Banded DTW, 13 coefficients, one core ({cpu})", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


if __name__ == "__main__":
    main()
